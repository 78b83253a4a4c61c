/* Prints the caption and text of every message box on the Wine desktop of
 * the prefix it runs in, one box per line as "<caption> <text>", each field
 * the hex digits of its UTF-8 bytes (so any character survives the trip
 * through a pipe). The harness needs it because Wine's +msgbox trace cuts a
 * text after about 290 characters, and X only knows the caption. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

/* The static control that holds a message box's text. */
#define MSGBOX_TEXT_ID 0xFFFF

static void PrintHex(const WCHAR *text, int length)
{
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, NULL, 0, NULL, NULL);
    char *utf8 = malloc(bytes > 0 ? bytes : 1);
    if (!utf8) exit(2);
    WideCharToMultiByte(CP_UTF8, 0, text, length, utf8, bytes, NULL, NULL);
    for (int i = 0; i < bytes; i++) printf("%02x", (unsigned char)utf8[i]);
    if (bytes == 0) putchar('-');
    free(utf8);
}

static void PrintWindowText(HWND window)
{
    int length = window ? GetWindowTextLengthW(window) : 0;
    WCHAR *text = malloc((length + 1) * sizeof(WCHAR));
    if (!text) exit(2);
    length = window ? GetWindowTextW(window, text, length + 1) : 0;
    PrintHex(text, length);
    free(text);
}

static BOOL CALLBACK VisitWindow(HWND window, LPARAM unused)
{
    char className[16];
    (void)unused;
    if (!IsWindowVisible(window)) return TRUE;
    if (!GetClassNameA(window, className, sizeof className)) return TRUE;
    if (lstrcmpA(className, "#32770") != 0) return TRUE;
    PrintWindowText(window);
    putchar(' ');
    PrintWindowText(GetDlgItem(window, MSGBOX_TEXT_ID));
    putchar('\n');
    return TRUE;
}

int main(void)
{
    EnumWindows(VisitWindow, 0);
    fflush(stdout);
    return 0;
}
