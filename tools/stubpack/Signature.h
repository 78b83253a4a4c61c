// A signed package as --describe sees it. Signing appends a certificate
// table after the last byte and points the PE header's certificate-table
// entry at it; the signature holds a digest of every other byte of the file
// (the checksum and that entry left out), and a PKCS#7 signature over that
// digest made with the key of the certificate it carries. Recomputing the
// digest tells whether the file is the one the digest was written for;
// verifying the PKCS#7 signature tells that the digest is the one the key
// signed, so that nobody changed the file and wrote a digest anew. Whose key
// it is (the certificate chain) is not judged here: that is the signing
// tool's verify.
#pragma once

#include <string>
#include <vector>

#include "PeImage.h"
#include "Sha256.h"

namespace stubpack {

using Bytes = std::vector<std::uint8_t>;

struct SignatureInfo {
    bool present = false;
    std::uint32_t offset = 0, size = 0;  // the certificate table
    std::string digestName;              // "SHA-256", or what the signature names
    std::optional<bool> unchanged;       // the digest matches; unset when it cannot be checked
    std::optional<bool> verified;        // the PKCS#7 signature over it; unset when not checked
    std::string problem;                 // why the digest cannot be checked, or the signature fails
    std::uint64_t trailing = 0;          // bytes after the table, which no signature covers
};

SignatureInfo ReadSignature(const Bytes& file);

// The signature as one --describe note.
std::string DescribeSignature(const SignatureInfo& info);

// No signature, or one whose digest matches and whose PKCS#7 signature
// verifies, or is not checked by this build: what --describe's exit code
// trusts.
bool SignatureHolds(const SignatureInfo& info);

// The PKCS#7 signature of DER signed data over the bytes of its content
// (the value of the content, without its tag and length): whether it
// verifies with the signer's certificate among the data's own, unset where
// this build has no means to check it; why not, when it does not or cannot.
// The certificate chain is not judged. One file per build: OpenSSL's
// libcrypto, or none (the Windows tool).
struct Pkcs7Check {
    std::optional<bool> verified;
    std::string why;
};
Pkcs7Check CheckPkcs7Signature(const std::uint8_t* der, std::size_t size, const std::uint8_t* content,
                               std::size_t contentSize);

// The SHA-256 of the given ranges of bytes, one after the other.
using toolcommon::ByteRange;
using toolcommon::Sha256;

}  // namespace stubpack
