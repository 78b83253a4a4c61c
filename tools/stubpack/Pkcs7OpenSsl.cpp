// The PKCS#7 signature of a signed package checked with OpenSSL's libcrypto:
// the signer's certificate is the one the signed data carries, and its chain
// is not judged (no store, PKCS7_NOVERIFY); what is checked is that the
// signed attributes hold the digest of the content and that the signer's key
// signed those attributes.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>

#include <climits>
#include <memory>

#include "Signature.h"

namespace stubpack {

namespace {

// The reason of the first error OpenSSL queued, which it then forgets.
std::string OpenSslReason(const char* otherwise) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    return reason ? std::string("OpenSSL: ") + reason : otherwise;
}

}  // namespace

Pkcs7Check CheckPkcs7Signature(const std::uint8_t* der, std::size_t size, const std::uint8_t* content,
                               std::size_t contentSize) {
    ERR_clear_error();
    if (size > LONG_MAX || contentSize > INT_MAX) return {false, "the signed data is too large to read"};
    const unsigned char* at = der;
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &at, long(size)), PKCS7_free);
    if (!p7) return {false, OpenSslReason("the signed data is no PKCS#7")};
    std::unique_ptr<BIO, decltype(&BIO_free)> data(BIO_new_mem_buf(content, int(contentSize)), BIO_free);
    if (!data) return {false, OpenSslReason("out of memory")};
    // The content is in the signed data as well: PKCS7_verify takes the
    // given bytes, the value without its tag and length that the signature
    // covers, in its place.
    const int verified = PKCS7_verify(p7.get(), nullptr, nullptr, data.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY);
    if (verified != 1) return {false, OpenSslReason("the signature does not match the signer's key")};
    ERR_clear_error();
    return {true, ""};
}

}  // namespace stubpack
