// Functions of DLLs that the stub binds at run time: from the system folder,
// or from the DLLs already loaded with the exe.
#include "core/StubCore.h"

namespace stub {

Proc SystemFunction(const char* library, const char* name) {
    // Room for a system folder of 260 characters of any code page and the
    // short names the callers pass.
    char path[kUtf8PathBufferSize + 16];
    u32 n = Os().GetSystemDirectoryA(path, kUtf8PathBufferSize);
    if (n == 0 || n >= kUtf8PathBufferSize) return 0;
    char* end = path + n;
    *end++ = '\\';
    while ((*end++ = *library++) != 0) {
    }
    Handle module = Os().LoadLibraryA(path);
    return module ? Os().GetProcAddress(module, name) : 0;
}

extern const char kKernel32[] = "kernel32";
extern const char kAdvapi32[] = "advapi32.dll";

Proc LoadedFunction(const char* module, const char* name) {
    Handle m = Os().GetModuleHandleA(module);
    return m ? Os().GetProcAddress(m, name) : 0;
}

}  // namespace stub
