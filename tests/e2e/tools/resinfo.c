/* Prints what Windows itself reads of a program's resources, one fact a
 * line, for the tests to compare with what was packed:
 *
 *   fixed <file MS> <file LS> <product MS> <product LS> <flags mask> <flags> <os> <type>
 *   translation <language> <code page>
 *   string <key> <value>                (GetFileVersionInfoW/VerQueryValueW)
 *   icon <asked> <id> <width> <height> <bytes>
 *                                         (LookupIconIdFromDirectoryEx picks the
 *                                          image, LoadImageW loads it at that size)
 *
 * Values and bytes are hex digits (a string's of its UTF-8), so any
 * character survives the trip through a file. A missing string prints "-".
 * Usage: resinfo.exe PROGRAM [SIZE ...] */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

static void PrintHexBytes(const unsigned char *bytes, DWORD count)
{
    for (DWORD i = 0; i < count; i++) printf("%02x", bytes[i]);
    if (count == 0) putchar('-');
}

static void PrintHexText(const WCHAR *text)
{
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    char *utf8 = malloc(bytes > 0 ? bytes : 1);
    if (!utf8) exit(2);
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, bytes, NULL, NULL);
    PrintHexBytes((const unsigned char *)utf8, bytes > 1 ? (DWORD)bytes - 1 : 0);
    free(utf8);
}

static void PrintVersion(const WCHAR *path)
{
    static const WCHAR *keys[] = {L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName",
                                  L"LegalCopyright", L"LegalTrademarks", L"OriginalFilename",
                                  L"ProductName", L"ProductVersion", L"Comments"};
    DWORD ignored = 0, size = GetFileVersionInfoSizeW(path, &ignored);
    void *block = size ? malloc(size) : NULL;
    if (!block || !GetFileVersionInfoW(path, 0, size, block)) {
        printf("noversion %lu\n", GetLastError());
        return;
    }
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT length = 0;
    if (VerQueryValueW(block, L"\\", (void **)&fixed, &length) && fixed && length >= sizeof *fixed)
        printf("fixed %08lx %08lx %08lx %08lx %08lx %08lx %08lx %08lx\n", fixed->dwFileVersionMS,
               fixed->dwFileVersionLS, fixed->dwProductVersionMS, fixed->dwProductVersionLS,
               fixed->dwFileFlagsMask, fixed->dwFileFlags, fixed->dwFileOS, fixed->dwFileType);
    WORD *translation = NULL;
    if (VerQueryValueW(block, L"\\VarFileInfo\\Translation", (void **)&translation, &length) && length >= 4)
        printf("translation %04x %04x\n", translation[0], translation[1]);
    for (size_t i = 0; i < sizeof keys / sizeof keys[0]; i++) {
        WCHAR query[128];
        WCHAR *value = NULL;
        swprintf(query, 128, L"\\StringFileInfo\\040904E4\\%ls", keys[i]);
        printf("string ");
        PrintHexText(keys[i]);
        putchar(' ');
        if (VerQueryValueW(block, query, (void **)&value, &length) && value) PrintHexText(value);
        else putchar('-');
        putchar('\n');
    }
    free(block);
}

static void PrintIcon(HMODULE module, int side)
{
    HRSRC group = FindResourceW(module, L"MAINICON", (LPCWSTR)RT_GROUP_ICON);
    HGLOBAL groupData = group ? LoadResource(module, group) : NULL;
    int id = groupData ? LookupIconIdFromDirectoryEx(LockResource(groupData), TRUE, side, side, LR_DEFAULTCOLOR) : 0;
    HICON icon = LoadImageW(module, L"MAINICON", IMAGE_ICON, side, side, 0);
    ICONINFO info;
    BITMAP bitmap = {0};
    if (icon && GetIconInfo(icon, &info)) {
        /* A colour icon's colour bitmap has the icon's size; a monochrome
         * one has only the mask, twice as high. */
        GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
        if (!info.hbmColor) bitmap.bmHeight /= 2;
        if (info.hbmColor) DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
    }
    printf("icon %d %d %ld %ld ", side, id, bitmap.bmWidth, bitmap.bmHeight);
    HRSRC image = id ? FindResourceW(module, MAKEINTRESOURCEW(id), (LPCWSTR)RT_ICON) : NULL;
    HGLOBAL imageData = image ? LoadResource(module, image) : NULL;
    if (imageData) PrintHexBytes(LockResource(imageData), SizeofResource(module, image));
    else putchar('-');
    putchar('\n');
    if (icon) DestroyIcon(icon);
}

int wmain(int argc, WCHAR **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: resinfo PROGRAM [SIZE ...]\n");
        return 2;
    }
    PrintVersion(argv[1]);
    HMODULE module = LoadLibraryExW(argv[1], NULL, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) {
        printf("noload %lu\n", GetLastError());
        return 1;
    }
    for (int i = 2; i < argc; i++) PrintIcon(module, _wtoi(argv[i]));
    FreeLibrary(module);
    return 0;
}
