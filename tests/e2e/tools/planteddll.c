/* A stand-in DLL (mpr.dll, shell32.dll) to plant beside a program: when any
 * process loads it, it appends that process's path to the file named by
 * PLANTED_MARK. A program that takes its DLLs from the system folder only
 * never loads it. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    char mark[MAX_PATH], module[MAX_PATH + 2];
    DWORD length, written;
    HANDLE file;
    (void)instance; (void)reserved;
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    length = GetEnvironmentVariableA("PLANTED_MARK", mark, sizeof mark);
    if (length == 0 || length >= sizeof mark) return TRUE;
    length = GetModuleFileNameA(NULL, module, MAX_PATH);
    if (length >= MAX_PATH) length = 0;
    module[length++] = '\n';
    file = CreateFileA(mark, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return TRUE;
    WriteFile(file, module, length, &written, NULL);
    CloseHandle(file);
    return TRUE;
}
