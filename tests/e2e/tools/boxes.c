/* A stand-in for the stub in the harness's own tests: shows the message
 * boxes it is told to, one after the other, then exits with the code it is
 * told to.
 *
 *   boxes.exe [-exit N] [-sleep MS] [-crash 1] [CAPTION TEXT]...
 *
 * -crash 1 ends it with a page fault after the boxes, as a crash would.
 *
 * CAPTION and TEXT are the hex digits of their UTF-8 bytes: Wine mangles
 * characters outside ASCII on their way from a Unix command line. A CAPTION
 * of "@self" is the program's own full path, as the stub's is. */
#include <windows.h>
#include <shellapi.h>
#include <stdlib.h>
#include <wchar.h>

static WCHAR *FromHex(const WCHAR *hex)
{
    int bytes = lstrlenW(hex) / 2;
    char *utf8 = malloc(bytes + 1);
    WCHAR *wide = malloc((bytes + 1) * sizeof(WCHAR));
    if (!utf8 || !wide) ExitProcess(255);
    for (int i = 0; i < bytes; i++) {
        WCHAR pair[3] = {hex[2 * i], hex[2 * i + 1], 0};
        utf8[i] = (char)wcstoul(pair, NULL, 16);
    }
    utf8[bytes] = 0;
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, bytes + 1);
    free(utf8);
    return wide;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR line, int show)
{
    int argc = 0;
    WCHAR **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    int exitCode = 0;
    int crash = 0;
    int i = 1;
    (void)instance; (void)previous; (void)line; (void)show;
    if (!argv) return 255;
    for (; i + 1 < argc && argv[i][0] == L'-'; i += 2) {
        if (wcscmp(argv[i], L"-exit") == 0) exitCode = _wtoi(argv[i + 1]);
        else if (wcscmp(argv[i], L"-sleep") == 0) Sleep(_wtoi(argv[i + 1]));
        else if (wcscmp(argv[i], L"-crash") == 0) crash = _wtoi(argv[i + 1]);
    }
    for (; i + 1 < argc; i += 2) {
        WCHAR self[MAX_PATH];
        WCHAR *caption = self;
        if (wcscmp(argv[i], L"@self") == 0) GetModuleFileNameW(NULL, self, MAX_PATH);
        else caption = FromHex(argv[i]);
        WCHAR *text = FromHex(argv[i + 1]);
        MessageBoxW(NULL, text, caption, MB_OK | MB_ICONERROR);
        free(text);
        if (caption != self) free(caption);
    }
    if (crash) *(volatile int *)0 = crash;
    return exitCode;
}
