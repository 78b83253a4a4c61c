/* Loads the DLL named on its command line the way a program without a
 * restricted DLL search does (LoadLibraryA by name), to show that a DLL
 * planted beside it is taken. */
#include <windows.h>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR line, int show)
{
    (void)instance; (void)previous; (void)show;
    return LoadLibraryA(line) ? 0 : 1;
}
