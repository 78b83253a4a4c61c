// A test double for the administrator answer, linked into the end-to-end
// tests' second build of the stub in place of Win32TokenMembership.cpp
// (never into Stub32.exe): under Wine every user is an administrator, so the
// shell way of the launch is reachable only with the answer set from outside. STUB_TEST_ADMINISTRATOR
// "1" answers member; anything else, or nothing, answers not a member.
#include "platform/WindowsServices.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace stub {

i32 WindowsServices::CallCheckTokenMembership(Proc fn, Handle, void* sid, i32* isMember) {
    if (!fn || !sid || !isMember) return 0;
    char answer[2] = {};
    DWORD n = GetEnvironmentVariableA("STUB_TEST_ADMINISTRATOR", answer, sizeof answer);
    *isMember = n == 1 && answer[0] == '1';
    return 1;
}

}  // namespace stub
