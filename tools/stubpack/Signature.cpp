// Reading a package's signature: the certificate table, the digest that the
// signed content holds (a walk of the DER encoding, every length checked),
// the digest of the file computed again, and the PKCS#7 signature over the
// content checked by the build's own means.
#include "Signature.h"

#include <algorithm>
#include <cstring>

#include "package/StubTypes.h"

namespace stubpack {

namespace {

// ---- DER ------------------------------------------------------------------------

struct Der {
    std::uint8_t tag = 0;
    const std::uint8_t* body = nullptr;
    std::size_t length = 0;
};

// The element at the start of [at, end), definite lengths only.
std::optional<Der> ReadDer(const std::uint8_t*& at, const std::uint8_t* end) {
    if (end - at < 2) return std::nullopt;
    Der d;
    d.tag = at[0];
    std::size_t length = at[1];
    const std::uint8_t* p = at + 2;
    if (length & 0x80) {
        std::size_t bytes = length & 0x7F;
        if (bytes == 0 || bytes > 4 || std::size_t(end - p) < bytes) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | *p++;
    }
    if (std::size_t(end - p) < length) return std::nullopt;
    d.body = p;
    d.length = length;
    at = p + length;
    return d;
}

// The first element inside d, which must carry the tag.
std::optional<Der> Inside(const std::optional<Der>& d, std::uint8_t tag) {
    if (!d) return std::nullopt;
    const std::uint8_t* p = d->body;
    auto first = ReadDer(p, d->body + d->length);
    if (!first || first->tag != tag) return std::nullopt;
    return first;
}

bool IsOid(const Der& d, std::initializer_list<std::uint8_t> oid) {
    return d.tag == 0x06 && d.length == oid.size() && std::memcmp(d.body, oid.begin(), oid.size()) == 0;
}

constexpr std::uint8_t kSequence = 0x30, kExplicit0 = 0xA0, kOctets = 0x04;

// The digest algorithm's identifier and the digest that the signed content
// (the indirect-data content of a signed code file) holds, and that content,
// whose value the PKCS#7 signature covers.
struct SignedDigest {
    Der algorithm;
    Der digest;
    Der content;
};

std::optional<SignedDigest> ReadSignedDigest(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* p = data;
    auto contentInfo = ReadDer(p, data + size);
    if (!contentInfo || contentInfo->tag != kSequence) return std::nullopt;
    const std::uint8_t* q = contentInfo->body;
    const std::uint8_t* qEnd = q + contentInfo->length;
    auto type = ReadDer(q, qEnd);  // signed data
    if (!type || !IsOid(*type, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02})) return std::nullopt;
    auto signedData = Inside(ReadDer(q, qEnd), kSequence);
    if (!signedData) return std::nullopt;
    const std::uint8_t* r = signedData->body;
    const std::uint8_t* rEnd = r + signedData->length;
    ReadDer(r, rEnd);  // version
    ReadDer(r, rEnd);  // digest algorithms
    auto content = ReadDer(r, rEnd);
    if (!content || content->tag != kSequence) return std::nullopt;
    const std::uint8_t* c = content->body;
    const std::uint8_t* cEnd = c + content->length;
    auto contentType = ReadDer(c, cEnd);  // indirect data
    if (!contentType || !IsOid(*contentType, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04}))
        return std::nullopt;
    auto indirect = Inside(ReadDer(c, cEnd), kSequence);
    if (!indirect) return std::nullopt;
    const std::uint8_t* i = indirect->body;
    const std::uint8_t* iEnd = i + indirect->length;
    ReadDer(i, iEnd);  // what is signed: a PE image
    auto digestInfo = ReadDer(i, iEnd);
    if (!digestInfo || digestInfo->tag != kSequence) return std::nullopt;
    const std::uint8_t* g = digestInfo->body;
    const std::uint8_t* gEnd = g + digestInfo->length;
    auto algorithm = Inside(ReadDer(g, gEnd), 0x06);
    auto digest = ReadDer(g, gEnd);
    if (!algorithm || !digest || digest->tag != kOctets) return std::nullopt;
    return SignedDigest{*algorithm, *digest, *indirect};
}

constexpr std::uint16_t kCertificateRevision = 0x0200, kPkcsSignedData = 0x0002;

}  // namespace

SignatureInfo ReadSignature(const Bytes& file) {
    SignatureInfo info;
    auto pe = toolcommon::ReadPe(file);
    if (!pe || !pe->securityEntryAt) return info;
    const std::size_t entry = *pe->securityEntryAt;
    info.offset = stub::LoadU32(file.data() + entry);
    info.size = stub::LoadU32(file.data() + entry + 4);
    if (info.offset == 0 && info.size == 0) return info;
    info.present = true;
    if (info.offset > file.size() || info.size > file.size() - info.offset || info.size < 8) {
        info.problem = "the certificate table lies outside the file";
        return info;
    }
    info.trailing = file.size() - info.offset - info.size;
    const std::uint8_t* table = file.data() + info.offset;
    std::uint32_t length = stub::LoadU32(table);
    if (length < 8 || length > info.size || stub::LoadU16(table + 4) != kCertificateRevision ||
        stub::LoadU16(table + 6) != kPkcsSignedData) {
        info.problem = "the certificate table holds no signed data";
        return info;
    }
    auto signedDigest = ReadSignedDigest(table + 8, length - 8);
    if (!signedDigest) {
        info.problem = "the signed data holds no digest of the file";
        return info;
    }
    if (!IsOid(signedDigest->algorithm, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01})) {
        info.digestName = "a digest other than SHA-256";
        info.problem = "only SHA-256 digests are checked";
        return info;
    }
    info.digestName = "SHA-256";
    // Everything before the table but the checksum and the table's own entry.
    const std::uint8_t* f = file.data();
    const std::size_t checksum = pe->checksumAt;
    if (entry < checksum + 4 || info.offset < entry + 8) {
        info.problem = "the certificate table overlaps the headers";
        return info;
    }
    Bytes digest = Sha256({{f, checksum},
                           {f + checksum + 4, entry - checksum - 4},
                           {f + entry + 8, info.offset - entry - 8}});
    info.unchanged = signedDigest->digest.length == digest.size() &&
                     std::memcmp(signedDigest->digest.body, digest.data(), digest.size()) == 0;
    // A digest that differs says enough; one that matches is worth as much as
    // the signature over it.
    if (*info.unchanged) {
        Pkcs7Check check = CheckPkcs7Signature(table + 8, length - 8, signedDigest->content.body,
                                               signedDigest->content.length);
        info.verified = check.verified;
        info.problem = check.why;
    }
    return info;
}

bool SignatureHolds(const SignatureInfo& s) {
    return !s.present || (s.unchanged.value_or(false) && s.verified.value_or(true));
}

std::string DescribeSignature(const SignatureInfo& s) {
    if (!s.present) return "none";
    std::string text = std::to_string(s.size) + " bytes at " + std::to_string(s.offset) + "  # ";
    const std::string chain = "the certificate chain is not checked (osslsigncode verify, signtool verify)";
    if (!s.unchanged)
        text += "present; " + s.problem;
    else if (!*s.unchanged)
        text += "present, " + s.digestName + " digest differs: the file was changed after signing";
    else if (!s.verified)
        text += "present, " + s.digestName + " digest matches; its PKCS#7 signature is not verified (" + s.problem +
                "), so a changed file with a digest written anew would read the same; " + chain;
    else if (!*s.verified)
        text += "present, " + s.digestName + " digest matches, but its PKCS#7 signature does not verify (" +
                s.problem + "): the digest is not the one the signer signed";
    else
        text += "present, " + s.digestName + " digest matches and its PKCS#7 signature verifies: not changed "
                "after signing; " + chain;
    if (s.trailing) text += "; " + std::to_string(s.trailing) + " bytes after the certificate table";
    return text;
}

}  // namespace stubpack
