// The real answer of the administrator check, in a file of its own: the
// end-to-end tests' second build of the stub links its test double
// (Win32AdminDouble.cpp) in this file's place, since Wine's user is always an
// administrator.
#include "platform/WindowsServices.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace stub {

i32 WindowsServices::CallCheckTokenMembership(Proc fn, Handle token, void* sid, i32* isMember) {
    return reinterpret_cast<BOOL(WINAPI*)(HANDLE, PSID, PBOOL)>(fn)(
        reinterpret_cast<HANDLE>(token), sid, reinterpret_cast<PBOOL>(isMember));
}

}  // namespace stub
