// stubpack: the digest that tells whether a signed package was changed.
#include "StubPackFixture.h"

#include "Signature.h"

namespace {

using namespace stubpack::test;

TEST(StubPackSignature, Sha256GivesThePublishedDigests) {
    auto hex = [](const Bytes& b) {
        std::string s;
        for (std::uint8_t x : b) s += "0123456789abcdef"[x >> 4], s += "0123456789abcdef"[x & 15];
        return s;
    };
    auto of = [](std::string_view text) {
        return stubpack::Sha256({{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}});
    };
    EXPECT_EQ(hex(of("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    const Bytes data = RandomPayload(1000, 3);
    EXPECT_EQ(stubpack::Sha256({{data.data(), 1000}}),
              stubpack::Sha256({{data.data(), 63}, {data.data() + 63, 0}, {data.data() + 63, 937}}))
        << "ranges are one stream";
}

// ---- The certificate table ------------------------------------------------------

Bytes Der(std::uint8_t tag, const Bytes& body) {
    Bytes b = {tag};
    if (body.size() < 0x80) {
        b.push_back(std::uint8_t(body.size()));
    } else {
        b.insert(b.end(), {0x82, std::uint8_t(body.size() >> 8), std::uint8_t(body.size())});
    }
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// A certificate table as far as the reader looks into it: signed data whose
// content is the indirect data of a signed program, holding its digest.
Bytes CertificateTable(const Bytes& digest, const Bytes& algorithm) {
    const Bytes digestInfo = Der(0x30, Cat({Der(0x30, Cat({Der(0x06, algorithm), Der(0x05, {})})), Der(0x04, digest)}));
    const Bytes indirect = Der(0x30, Cat({Der(0x30, {}), digestInfo}));
    const Bytes content = Der(0x30, Cat({Der(0x06, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04}),
                                          Der(0xA0, indirect)}));
    const Bytes signedData = Der(0x30, Cat({Der(0x02, {1}), Der(0x31, {}), content}));
    const Bytes contentInfo = Der(0x30, Cat({Der(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02}),
                                              Der(0xA0, signedData)}));
    Bytes table(8);
    Put32At(table, 0, std::uint32_t(8 + contentInfo.size()));
    table[5] = 0x02;  // revision 2.0
    table[6] = 0x02;  // PKCS #7 signed data
    table.insert(table.end(), contentInfo.begin(), contentInfo.end());
    return table;
}

TEST(StubPackSignature, DescribeTellsASignedFileFromOneChangedAfterSigning) {
    const Bytes sha256 = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
    const Bytes sha1 = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
    const std::size_t checksum = kOptionalAt + 64, entry = kOptionalAt + 96 + 8 * 4;
    // The package signed as a signing tool does it: the digest of all but the
    // checksum and the table's own entry, the table after the last byte.
    auto sign = [&](Bytes f, const Bytes& algorithm) {
        const std::size_t offset = f.size();
        const Bytes digest = stubpack::Sha256({{f.data(), checksum},
                                               {f.data() + checksum + 4, entry - checksum - 4},
                                               {f.data() + entry + 8, offset - entry - 8}});
        const Bytes table = CertificateTable(digest, algorithm);
        Put32At(f, entry, std::uint32_t(offset));
        Put32At(f, entry + 4, std::uint32_t(table.size()));
        f.insert(f.end(), table.begin(), table.end());
        return f;
    };
    const Bytes package = Build(PeInputs(), Options()).file;
    const Bytes signed256 = sign(package, sha256), signed1 = sign(package, sha1);
    auto at = [&](const Bytes& f) {
        return std::to_string(f.size() - package.size()) + " bytes at " + std::to_string(package.size()) + "  # present";
    };
    struct Row {
        const char* what;
        Bytes file;
        std::string says;
    } rows[] = {
        {"not signed", package, "none"},
        {"signed", signed256, at(signed256) + ", SHA-256 digest matches: not changed after signing"},
        {"the checksum set after signing", signed256, at(signed256) + ", SHA-256 digest matches: not changed after signing"},
        {"a byte of the package changed", signed256, at(signed256) + ", SHA-256 digest differs: the file was changed after signing"},
        {"bytes after the table", signed256,
         at(signed256) + ", SHA-256 digest matches: not changed after signing; 3 bytes after the certificate table"},
        {"signed with SHA-1", signed1, at(signed1) + "; only SHA-256 digests are checked"},
        {"a table of another revision", signed256, at(signed256) + "; the certificate table holds no signed data"},
        {"a table at offset 0", package,
         "16 bytes at 0  # present; the certificate table holds no signed data; " + std::to_string(package.size() - 16) +
             " bytes after the certificate table"},
    };
    rows[2].file[checksum] ^= 0x5A;
    rows[3].file[package.size() - 1] ^= 1;
    rows[4].file.insert(rows[4].file.end(), {1, 2, 3});
    rows[6].file[package.size() + 5] = 0x01;  // revision 1.0
    Put32At(rows[7].file, entry + 4, 16);
    for (const Row& r : rows)
        EXPECT_EQ(stubpack::DescribeSignature(stubpack::ReadSignature(r.file)), r.says) << r.what;
}

}  // namespace
