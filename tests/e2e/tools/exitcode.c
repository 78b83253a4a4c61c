/* Starts a program, waits for it and records its whole exit code, which
 * wine itself cuts to the low 8 bits; with --station, on the desktop of a
 * window station of its own, which Wine makes without WSF_VISIBLE, as a
 * service's station is: nobody can see a box there.
 *
 *   exitcode.exe RESULT [--station NAME] [--timeout MS] [--swap MOVED_TO OTHER]
 *                -- PROGRAM [ARGS...]
 *
 * With --swap it wins the race against a starting package for certain: it
 * starts PROGRAM suspended, renames its file to MOVED_TO (Windows lets a
 * running program's file be renamed) and copies OTHER to its name, then lets
 * it run.
 *
 * RESULT gets "station_flags=<hex>" (with --station), "swapped=1" or
 * "swapped=0 <error>" (with --swap), then "exit=<code>", or "timeout" when
 * the program was still running after MS milliseconds (default 30000) and
 * was ended. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char g_commandLine[32768];

static void AppendArgument(const char *arg, int quote)
{
    size_t used = strlen(g_commandLine);
    if (used) g_commandLine[used++] = ' ';
    snprintf(g_commandLine + used, sizeof g_commandLine - used, quote ? "\"%s\"" : "%s", arg);
}

int main(int argc, char **argv)
{
    const char *result, *station = NULL, *movedTo = NULL, *other = NULL;
    const char *program;
    DWORD timeout = 30000, code = 0, flagsNeeded = 0;
    USEROBJECTFLAGS flags = {0};
    char desktop[300];
    STARTUPINFOA startup = {0};
    PROCESS_INFORMATION process = {0};
    FILE *out;
    int i = 2;
    if (argc < 4) return 2;
    result = argv[1];
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        if (strcmp(argv[i], "--station") == 0 && i + 1 < argc) station = argv[++i];
        else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) timeout = strtoul(argv[++i], NULL, 10);
        else if (strcmp(argv[i], "--swap") == 0 && i + 2 < argc) movedTo = argv[++i], other = argv[++i];
        else return 2;
    }
    if (i + 1 >= argc) return 2;
    program = argv[i + 1];
    for (i++; i < argc; i++) AppendArgument(argv[i], strchr(argv[i], ' ') != NULL || !*argv[i]);

    out = fopen(result, "w");
    if (!out) return 3;
    startup.cb = sizeof startup;
    if (station) {
        HWINSTA own = GetProcessWindowStation();
        HWINSTA made = CreateWindowStationA(station, 0, WINSTA_ALL_ACCESS, NULL);
        if (!made || !SetProcessWindowStation(made)) return 4;
        if (!CreateDesktopA("Default", NULL, NULL, 0, GENERIC_ALL, NULL)) return 5;
        SetProcessWindowStation(own);
        GetUserObjectInformationA(made, UOI_FLAGS, &flags, sizeof flags, &flagsNeeded);
        fprintf(out, "station_flags=%lx\n", (unsigned long)flags.dwFlags);
        snprintf(desktop, sizeof desktop, "%s\\Default", station);
        startup.lpDesktop = desktop;
    }
    if (!CreateProcessA(NULL, g_commandLine, NULL, NULL, FALSE, movedTo ? CREATE_SUSPENDED : 0, NULL,
                        NULL, &startup, &process)) {
        fprintf(out, "start_failed=%lu\n", (unsigned long)GetLastError());
        fclose(out);
        return 6;
    }
    if (movedTo) {
        if (MoveFileA(program, movedTo) && CopyFileA(other, program, TRUE))
            fprintf(out, "swapped=1\n");
        else
            fprintf(out, "swapped=0 %lu\n", (unsigned long)GetLastError());
        fflush(out);
        ResumeThread(process.hThread);
    }
    if (WaitForSingleObject(process.hProcess, timeout) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        fprintf(out, "timeout\n");
    } else {
        GetExitCodeProcess(process.hProcess, &code);
        fprintf(out, "exit=%lu\n", (unsigned long)code);
    }
    fclose(out);
    return 0;
}
