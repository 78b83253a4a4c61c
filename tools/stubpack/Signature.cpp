// Reading a package's signature: the certificate table, the digest that the
// signed content holds (a walk of the DER encoding, every length checked),
// and the digest of the file computed again.
#include "Signature.h"

#include <algorithm>
#include <cstring>

#include "package/StubTypes.h"

namespace stubpack {

namespace {

// ---- SHA-256 (FIPS 180-4) -----------------------------------------------------

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void Compress(std::uint32_t state[8], const std::uint8_t block[64]) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = std::uint32_t(block[4 * i]) << 24 | std::uint32_t(block[4 * i + 1]) << 16 |
               std::uint32_t(block[4 * i + 2]) << 8 | block[4 * i + 3];
    for (int i = 16; i < 64; ++i) {
        std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        std::uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a; state[1] += b; state[2] += c; state[3] += d;
    state[4] += e; state[5] += f; state[6] += g; state[7] += h;
}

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
// (the indirect-data content of a signed code file) holds.
struct SignedDigest {
    Der algorithm;
    Der digest;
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
    return SignedDigest{*algorithm, *digest};
}

constexpr std::uint16_t kCertificateRevision = 0x0200, kPkcsSignedData = 0x0002;

}  // namespace

Bytes Sha256(const std::vector<ByteRange>& ranges) {
    std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::uint8_t block[64];
    std::size_t filled = 0;
    std::uint64_t total = 0;
    auto feed = [&](const std::uint8_t* p, std::size_t n) {
        while (n) {
            std::size_t take = std::min(n, sizeof block - filled);
            std::memcpy(block + filled, p, take);
            filled += take;
            p += take;
            n -= take;
            if (filled == sizeof block) {
                Compress(state, block);
                filled = 0;
            }
        }
    };
    for (const ByteRange& r : ranges) {
        feed(r.data, r.size);
        total += r.size;
    }
    std::uint8_t pad[72] = {0x80};
    std::size_t padLength = (filled < 56 ? 56 : 120) - filled;
    std::uint64_t bits = total * 8;
    for (int k = 0; k < 8; ++k) pad[padLength + k] = std::uint8_t(bits >> (56 - 8 * k));
    feed(pad, padLength + 8);
    Bytes out(32);
    for (int k = 0; k < 32; ++k) out[k] = std::uint8_t(state[k / 4] >> (24 - 8 * (k % 4)));
    return out;
}

SignatureInfo ReadSignature(const Bytes& file) {
    SignatureInfo info;
    auto pe = ReadPe(file);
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
    return info;
}

std::string DescribeSignature(const SignatureInfo& s) {
    if (!s.present) return "none";
    std::string text = std::to_string(s.size) + " bytes at " + std::to_string(s.offset) + "  # ";
    if (!s.unchanged) text += "present; " + s.problem;
    else
        text += "present, " + s.digestName + " digest " +
                (*s.unchanged ? "matches: not changed after signing"
                              : "differs: the file was changed after signing");
    if (s.trailing) text += "; " + std::to_string(s.trailing) + " bytes after the certificate table";
    return text;
}

}  // namespace stubpack
