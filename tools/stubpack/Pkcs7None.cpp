// The Windows tool's PKCS#7 check: none, since it carries no crypto library.
// --describe then says that only the digest was compared.
#include "Signature.h"

namespace stubpack {

Pkcs7Check CheckPkcs7Signature(const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t) {
    return {std::nullopt, "stubpack.exe has no PKCS#7 verifier"};
}

}  // namespace stubpack
