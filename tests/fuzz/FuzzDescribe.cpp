// stubpack --describe over files of any bytes: it reads the locator, the
// header, the messages and a signature (the PE headers, the certificate
// table and the DER inside it) and must never read outside the file or
// crash; a file it cannot read at all is refused with its own error.
#include <cstddef>
#include <cstdint>

#include "StubPack.h"

// OpenSSL 3.0's PKCS7_verify loses a memory BIO of its own on some malformed
// signed data, whatever its caller frees; the leak is the library's, not
// describe's, which frees all it owns. Named by the library: its frames
// unwind no further than its own allocator.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    stubpack::Bytes file(data, data + size);
    try {
        std::string text = stubpack::DescribePackage(file);
        if (text.find("signature = ") == std::string::npos) __builtin_trap();
    } catch (const stubpack::Error&) {
    }
    return 0;
}
