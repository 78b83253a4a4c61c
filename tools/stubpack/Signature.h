// A signed package as --describe sees it. Signing appends a certificate
// table after the last byte and points the PE header's certificate-table
// entry at it; the signature holds a digest of every other byte of the file
// (the checksum and that entry left out). Recomputing the digest tells
// whether the file was changed after signing. The signature's certificates
// are not judged here: that is the signing tool's verify.
#pragma once

#include <string>

#include "PeImage.h"
#include "Sha256.h"

namespace stubpack {

struct SignatureInfo {
    bool present = false;
    std::uint32_t offset = 0, size = 0;  // the certificate table
    std::string digestName;              // "SHA-256", or what the signature names
    std::optional<bool> unchanged;       // unset when the digest cannot be checked
    std::string problem;                 // why not, when it cannot
    std::uint64_t trailing = 0;          // bytes after the table, which no signature covers
};

SignatureInfo ReadSignature(const Bytes& file);

// The signature as one --describe note.
std::string DescribeSignature(const SignatureInfo& info);

// The SHA-256 of the given ranges of bytes, one after the other.
using toolcommon::ByteRange;
using toolcommon::Sha256;

}  // namespace stubpack
