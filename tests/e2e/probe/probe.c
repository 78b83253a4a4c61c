/* A stand-in installer for the end-to-end tests: it records how it was
 * started, so that a test can see what the stub handed to its installer.
 *
 * Environment (the stub passes its own on to the installer):
 *   PROBE_OUT       file to which one record is appended:
 *                     command_line=<GetCommandLineA>
 *                     current_folder=<GetCurrentDirectoryA>
 *                     module_path=<GetModuleFileNameA>
 *                     command_line_w=<GetCommandLineW>
 *                     current_folder_w=<GetCurrentDirectoryW>
 *                     module_path_w=<GetModuleFileNameW>
 *                     module_size=<the length of that file, decimal>
 *                     module_crc32=<zlib's CRC-32 of that file, 8 hex digits>
 *                   and, when the probe is about to exit, ended=<exit code>
 *   PROBE_EXIT      exit code, decimal (default 0)
 *   PROBE_DELAY_MS  wait this long between the record and the exit
 *   PROBE_LOAD      a DLL to load by its name once recorded, as an installer
 *                   that takes it from the search order does
 *   PROBE_SHOW      if set, also show what was received in a message box
 *                   (for the demo; the box waits for its OK)
 * Values are ANSI bytes, as the probe received them; the _w values are the
 * wide texts in UTF-8, whole whatever the ANSI code page lacks. */
#include <windows.h>

static char g_value[MAX_PATH];
static char g_utf8[3 * 32768 + 1];

/* The whole file's CRC-32, so that a test sees the copy it was started from
 * is the installer byte for byte, however large. */
static DWORD FileCrc32(HANDLE file)
{
    static DWORD table[256];
    DWORD crc = 0xFFFFFFFFu, read, i, k, chunkSize = 1 << 20;
    /* Taken, not static: a zeroed static buffer can be stored in the file. */
    unsigned char *chunk = VirtualAlloc(NULL, chunkSize, MEM_COMMIT, PAGE_READWRITE);
    if (!chunk) return 0;
    if (!table[1])
        for (i = 0; i < 256; i++) {
            DWORD c = i;
            for (k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    while (ReadFile(file, chunk, chunkSize, &read, NULL) && read > 0)
        for (i = 0; i < read; i++) crc = table[(crc ^ chunk[i]) & 0xFF] ^ (crc >> 8);
    VirtualFree(chunk, 0, MEM_RELEASE);
    return crc ^ 0xFFFFFFFFu;
}

static const char *Env(const char *name)
{
    DWORD length = GetEnvironmentVariableA(name, g_value, sizeof g_value);
    return length > 0 && length < sizeof g_value ? g_value : NULL;
}

static unsigned long EnvNumber(const char *name, unsigned long fallback)
{
    const char *text = Env(name);
    unsigned long value = 0;
    if (!text) return fallback;
    for (; *text >= '0' && *text <= '9'; text++) value = value * 10 + (unsigned long)(*text - '0');
    return value;
}

static void Append(HANDLE file, const char *key, const char *value)
{
    DWORD written;
    WriteFile(file, key, lstrlenA(key), &written, NULL);
    WriteFile(file, "=", 1, &written, NULL);
    WriteFile(file, value, lstrlenA(value), &written, NULL);
    WriteFile(file, "\n", 1, &written, NULL);
}

static void AppendWide(HANDLE file, const char *key, const WCHAR *value)
{
    if (WideCharToMultiByte(CP_UTF8, 0, value, -1, g_utf8, sizeof g_utf8, NULL, NULL) <= 0)
        lstrcpyA(g_utf8, "?");
    Append(file, key, g_utf8);
}

static HANDLE OpenRecord(void)
{
    const char *path = Env("PROBE_OUT");
    if (!path) return INVALID_HANDLE_VALUE;
    /* Appending keeps the record of an earlier start: a test sees it if the
     * installer was started twice. */
    return CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR line, int show)
{
    char folder[MAX_PATH + 1];
    char module[MAX_PATH + 1];
    WCHAR folderW[MAX_PATH + 1];
    WCHAR moduleW[MAX_PATH + 1];
    char code[12];
    unsigned long exitCode = EnvNumber("PROBE_EXIT", 0);
    unsigned long delay = EnvNumber("PROBE_DELAY_MS", 0);
    char size[12] = "?";
    char crc[12] = "?";
    HANDLE file;
    (void)instance; (void)previous; (void)line; (void)show;

    if (!GetCurrentDirectoryA(sizeof folder, folder)) lstrcpyA(folder, "?");
    if (!GetModuleFileNameA(NULL, module, sizeof module)) lstrcpyA(module, "?");
    if (!GetCurrentDirectoryW(MAX_PATH + 1, folderW)) lstrcpyW(folderW, L"?");
    if (!GetModuleFileNameW(NULL, moduleW, MAX_PATH + 1)) lstrcpyW(moduleW, L"?");
    /* Tells apart two installers that are copies of the probe with bytes
     * appended (Windows ignores bytes after the last section). */
    file = CreateFileW(moduleW, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_EXISTING, 0, NULL);
    if (file != INVALID_HANDLE_VALUE) {
        wsprintfA(size, "%lu", GetFileSize(file, NULL));
        wsprintfA(crc, "%08lx", FileCrc32(file));
        CloseHandle(file);
    }

    file = OpenRecord();
    if (file != INVALID_HANDLE_VALUE) {
        Append(file, "command_line", GetCommandLineA());
        Append(file, "current_folder", folder);
        Append(file, "module_path", module);
        AppendWide(file, "command_line_w", GetCommandLineW());
        AppendWide(file, "current_folder_w", folderW);
        AppendWide(file, "module_path_w", moduleW);
        Append(file, "module_size", size);
        Append(file, "module_crc32", crc);
        CloseHandle(file);
    }
    if (Env("PROBE_SHOW")) {
        char text[3 * MAX_PATH + 1024];
        wsprintfA(text, "Command line:\n%.1000s\n\nCurrent folder:\n%s\n\nRunning from:\n%s",
                  GetCommandLineA(), folder, module);
        MessageBoxA(NULL, text, "Sample installer", MB_OK | MB_ICONINFORMATION);
    }
    if (Env("PROBE_LOAD")) LoadLibraryA(g_value);
    if (delay) Sleep(delay);

    file = OpenRecord();
    if (file != INVALID_HANDLE_VALUE) {
        wsprintfA(code, "%lu", exitCode);
        Append(file, "ended", code);
        CloseHandle(file);
    }
    return (int)exitCode;
}
