/* Wins the race against a starting package for certain: starts the package
 * suspended, renames its file (Windows lets a running program's file be
 * renamed) and copies another package to its name, then lets it run, waits
 * and records its whole exit code.
 *
 *   swapstart.exe RESULT PACKAGE MOVED_TO OTHER
 *
 * RESULT gets "swapped=1" or "swapped=0 <error>", then "exit=<code>". */
#include <windows.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    STARTUPINFOA startup = {0};
    PROCESS_INFORMATION process = {0};
    char commandLine[MAX_PATH + 3];
    DWORD code = 0;
    FILE *out;
    if (argc != 5) return 2;
    out = fopen(argv[1], "w");
    if (!out) return 3;
    startup.cb = sizeof startup;
    snprintf(commandLine, sizeof commandLine, "\"%s\"", argv[2]);
    if (!CreateProcessA(NULL, commandLine, NULL, NULL, FALSE, CREATE_SUSPENDED, NULL, NULL,
                        &startup, &process)) {
        fprintf(out, "start_failed=%lu\n", (unsigned long)GetLastError());
        fclose(out);
        return 4;
    }
    if (MoveFileA(argv[2], argv[3]) && CopyFileA(argv[4], argv[2], TRUE))
        fprintf(out, "swapped=1\n");
    else
        fprintf(out, "swapped=0 %lu\n", (unsigned long)GetLastError());
    fflush(out);
    ResumeThread(process.hThread);
    if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        fprintf(out, "timeout\n");
    } else {
        GetExitCodeProcess(process.hProcess, &code);
        fprintf(out, "exit=%lu\n", (unsigned long)code);
    }
    fclose(out);
    return 0;
}
