/* Another process of the same user, racing the stub for its temporary copy:
 * it opens the copy for writing as soon as it can and writes its own program
 * over it, once, so that the stub would start the racer in place of the
 * installer.
 *
 *   racer.exe --race COPY MARK MILLISECONDS
 *     appends "ready" to MARK once it is trying, then tries to open COPY for
 *     writing (sharing everything) until it can or the time is up; once it
 *     could, it writes its own file over COPY's contents and appends "wrote";
 *     it then ends, or at the time limit without a line. COPY may name its
 *     folder "*" (FOLDER\*\NAME): then NAME in every folder in FOLDER.
 *
 * Started in any other way (as the installer, by the stub, with the stub's
 * arguments), it appends "started" to the file that RACER_MARK names: the
 * stub ran the planted program. */
#include <windows.h>
#include <string.h>

static char g_self[MAX_PATH];
static char g_program[1 << 20];

static void AppendLine(const char *path, const char *line)
{
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    DWORD written;
    if (file == INVALID_HANDLE_VALUE) return;
    WriteFile(file, line, lstrlenA(line), &written, NULL);
    WriteFile(file, "\n", 1, &written, NULL);
    CloseHandle(file);
}

static DWORD ReadSelf(void)
{
    DWORD size = 0;
    HANDLE self;
    if (!GetModuleFileNameA(NULL, g_self, sizeof g_self)) return 0;
    self = CreateFileA(g_self, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (self == INVALID_HANDLE_VALUE) return 0;
    if (!ReadFile(self, g_program, sizeof g_program, &size, NULL)) size = 0;
    CloseHandle(self);
    return size;
}

static unsigned long Number(const char *text)
{
    unsigned long value = 0;
    for (; *text >= '0' && *text <= '9'; text++) value = value * 10 + (unsigned long)(*text - '0');
    return value;
}

/* COPY itself, or with "*" for its folder, NAME in the next folder found. */
static HANDLE OpenCopy(const char *copy)
{
    static char pattern[MAX_PATH], path[MAX_PATH];
    const char *star = strstr(copy, "\\*\\");
    WIN32_FIND_DATAA found;
    HANDLE find, file = INVALID_HANDLE_VALUE;
    if (!star)
        return CreateFileA(copy, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    lstrcpynA(pattern, copy, (int)(star - copy) + 3);
    find = FindFirstFileA(pattern, &found);
    if (find == INVALID_HANDLE_VALUE) return file;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || found.cFileName[0] == '.') continue;
        /* wsprintfA knows no "%.*s": the folder part, then the rest. */
        lstrcpynA(path, copy, (int)(star - copy) + 2);
        lstrcatA(path, found.cFileName);
        lstrcatA(path, star + 2);
        file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    } while (file == INVALID_HANDLE_VALUE && FindNextFileA(find, &found));
    FindClose(find);
    return file;
}

static int Race(const char *copy, const char *mark, unsigned long milliseconds)
{
    DWORD size = ReadSelf(), started = GetTickCount(), written = 0;
    if (!size) return 2;
    AppendLine(mark, "ready");
    while (GetTickCount() - started < milliseconds) {
        HANDLE file = OpenCopy(copy);
        if (file == INVALID_HANDLE_VALUE) continue;
        WriteFile(file, g_program, size, &written, NULL);
        SetEndOfFile(file);
        CloseHandle(file);
        AppendLine(mark, written == size ? "wrote" : "write failed");
        return 0;
    }
    return 1;
}

int main(int argc, char **argv)
{
    char mark[MAX_PATH];
    DWORD length;
    if (argc == 5 && lstrcmpA(argv[1], "--race") == 0) return Race(argv[2], argv[3], Number(argv[4]));
    length = GetEnvironmentVariableA("RACER_MARK", mark, sizeof mark);
    if (length > 0 && length < sizeof mark) AppendLine(mark, "started");
    return 0;
}
