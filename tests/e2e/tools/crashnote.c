/* The debugger that the test prefixes name for unhandled exceptions
 * (AeDebug): instead of Wine's debugger, whose windows the harness would
 * take for message boxes, it appends one line naming the program that
 * crashed to crashes.log beside itself, and returns, which ends that program.
 *
 *   crashnote.exe PID EVENT        (as Windows starts it: "%ld %ld")
 *
 * The line is "<pid> <path>", the path as the hex digits of its UTF-8 bytes
 * ("-" if it cannot be read). */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

static void AppendLine(const char *line)
{
    char log[MAX_PATH + 16];
    DWORD length = GetModuleFileNameA(NULL, log, MAX_PATH);
    char *slash;
    HANDLE file;
    DWORD written;
    if (length == 0 || length >= MAX_PATH) return;
    slash = strrchr(log, '\\');
    if (!slash) return;
    lstrcpyA(slash + 1, "crashes.log");
    /* Two crashes at once: each line goes in one appending write. */
    file = CreateFileA(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return;
    WriteFile(file, line, lstrlenA(line), &written, NULL);
    CloseHandle(file);
}

int main(int argc, char **argv)
{
    static char line[4 * 32768 + 32];
    WCHAR path[32768];
    DWORD size = sizeof path / sizeof path[0];
    unsigned long pid = argc > 1 ? strtoul(argv[1], NULL, 10) : 0;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    int used = sprintf(line, "%lu ", pid);
    int bytes = 0;
    if (process && QueryFullProcessImageNameW(process, 0, path, &size)) {
        static char utf8[4 * 32768];
        bytes = WideCharToMultiByte(CP_UTF8, 0, path, (int)size, utf8, sizeof utf8, NULL, NULL);
        for (int i = 0; i < bytes; i++) used += sprintf(line + used, "%02x", (unsigned char)utf8[i]);
    }
    if (bytes <= 0) used += sprintf(line + used, "-");
    sprintf(line + used, "\n");
    AppendLine(line);
    if (process) CloseHandle(process);
    return 0;
}
