// stubpack: the digest that tells whether a signed package was changed.
#include "StubPackFixture.h"

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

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

// The indirect data of a signed program, holding its digest, as the
// signature's content: the DER of the whole element.
Bytes IndirectData(const Bytes& digest, const Bytes& algorithm) {
    const Bytes digestInfo = Der(0x30, Cat({Der(0x30, Cat({Der(0x06, algorithm), Der(0x05, {})})), Der(0x04, digest)}));
    return Der(0x30, Cat({Der(0x30, {}), digestInfo}));
}

const Bytes kIndirectDataOid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04};

// A certificate table of the signed data, after its 8-byte head.
Bytes CertificateTableOf(const Bytes& contentInfo) {
    Bytes table(8);
    Put32At(table, 0, std::uint32_t(8 + contentInfo.size()));
    table[5] = 0x02;  // revision 2.0
    table[6] = 0x02;  // PKCS #7 signed data
    table.insert(table.end(), contentInfo.begin(), contentInfo.end());
    return table;
}

// A certificate table as far as the reader looks into it: signed data whose
// content is the indirect data of a signed program, holding its digest, and
// no signer.
Bytes CertificateTable(const Bytes& digest, const Bytes& algorithm) {
    const Bytes content = Der(0x30, Cat({Der(0x06, kIndirectDataOid), Der(0xA0, IndirectData(digest, algorithm))}));
    const Bytes signedData = Der(0x30, Cat({Der(0x02, {1}), Der(0x31, {}), content}));
    const Bytes contentInfo = Der(0x30, Cat({Der(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02}),
                                              Der(0xA0, signedData)}));
    return CertificateTableOf(contentInfo);
}

// A throwaway key and a self-signed certificate of it, made once.
struct Signer {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    Signer() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Throwaway signer"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
    }
    ~Signer() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// The certificate table a signing tool writes: PKCS#7 signed data whose
// signer signed the attributes that hold the digest of the indirect data's
// value (without its tag and length), the indirect data itself its content.
Bytes SignedTable(const Bytes& digest, const Bytes& algorithm, const Signer& signer) {
    const Bytes indirect = IndirectData(digest, algorithm);
    const std::size_t head = indirect[1] < 0x80 ? 2 : 2 + (indirect[1] & 0x7F);
    PKCS7* p7 = PKCS7_new();
    PKCS7_set_type(p7, NID_pkcs7_signed);
    PKCS7_SIGNER_INFO* si = PKCS7_add_signature(p7, signer.cert, signer.key, EVP_sha256());
    ASN1_OBJECT* type = OBJ_txt2obj("1.3.6.1.4.1.311.2.1.4", 1);
    PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, type);
    PKCS7_add_certificate(p7, signer.cert);
    PKCS7_content_new(p7, NID_pkcs7_data);
    BIO* bio = PKCS7_dataInit(p7, nullptr);
    BIO_write(bio, indirect.data() + head, int(indirect.size() - head));
    EXPECT_EQ(PKCS7_dataFinal(p7, bio), 1) << "the test's signing";
    BIO_free_all(bio);
    // The content, given as data to sign, becomes the indirect data.
    PKCS7* content = PKCS7_new();
    content->type = OBJ_txt2obj("1.3.6.1.4.1.311.2.1.4", 1);
    content->d.other = ASN1_TYPE_new();
    ASN1_STRING* sequence = ASN1_STRING_new();
    ASN1_STRING_set(sequence, indirect.data(), int(indirect.size()));
    ASN1_TYPE_set(content->d.other, V_ASN1_SEQUENCE, sequence);
    PKCS7_set_content(p7, content);
    unsigned char* der = nullptr;
    const int length = i2d_PKCS7(p7, &der);
    Bytes contentInfo(der, der + std::max(length, 0));
    OPENSSL_free(der);
    PKCS7_free(p7);
    return CertificateTableOf(contentInfo);
}

// Each row's signature line, and the exit code --describe ends with. In a
// line, "(OpenSSL: *)" stands for whatever reason OpenSSL gives.
TEST(StubPackSignature, DescribeTellsASignedFileFromOneChangedAfterSigning) {
    const Bytes sha256 = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
    const Bytes sha1 = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
    const std::size_t checksum = kOptionalAt + 64, entry = kOptionalAt + 96 + 8 * 4;
    const Signer signer;
    // The digest a signing tool computes: all but the checksum and the
    // table's own entry, up to the table.
    auto digestOf = [&](const Bytes& f, std::size_t end) {
        return stubpack::Sha256({{f.data(), checksum},
                                 {f.data() + checksum + 4, entry - checksum - 4},
                                 {f.data() + entry + 8, end - entry - 8}});
    };
    // The package signed as a signing tool does it, the table after the last
    // byte; or with the table of signed data that has no signer.
    auto sign = [&](Bytes f, const Bytes& algorithm, bool withSigner = true) {
        const std::size_t offset = f.size();
        const Bytes digest = digestOf(f, offset);
        const Bytes table = withSigner ? SignedTable(digest, algorithm, signer) : CertificateTable(digest, algorithm);
        Put32At(f, entry, std::uint32_t(offset));
        Put32At(f, entry + 4, std::uint32_t(table.size()));
        f.insert(f.end(), table.begin(), table.end());
        return f;
    };
    const Bytes package = Build(PeInputs(), Options()).file;
    const Bytes signed256 = sign(package, sha256), signed1 = sign(package, sha1);
    const Bytes unsignedTable = sign(package, sha256, false);
    auto at = [&](const Bytes& f) {
        return std::to_string(f.size() - package.size()) + " bytes at " + std::to_string(package.size()) + "  # present";
    };
    const std::string verifies =
        ", SHA-256 digest matches and its PKCS#7 signature verifies: not changed after signing; the certificate "
        "chain is not checked (osslsigncode verify, signtool verify)";
    const std::string fails = ", SHA-256 digest matches, but its PKCS#7 signature does not verify (OpenSSL: *): "
                              "the digest is not the one the signer signed";
    // A byte of the stub's code changed, outside the CRC block, and the
    // digest in the signed content written anew for it.
    Bytes forged = signed256;
    forged[0x500] ^= 1;
    const Bytes oldDigest = digestOf(signed256, package.size()), newDigest = digestOf(forged, package.size());
    auto digestAt = std::search(forged.begin() + std::ptrdiff_t(package.size()), forged.end(), oldDigest.begin(),
                                oldDigest.end());
    ASSERT_NE(digestAt, forged.end());
    std::copy(newDigest.begin(), newDigest.end(), digestAt);
    // The content's other bytes: the indirect data's first element, a
    // SEQUENCE, made a SET.
    Bytes contentChanged = signed256;
    contentChanged[std::size_t(digestAt - forged.begin()) - 21] ^= 0x30 ^ 0x31;
    struct Row {
        const char* what;
        Bytes file;
        std::string says;
        int code;
    } rows[] = {
        {"not signed", package, "none", 0},
        {"signed", signed256, at(signed256) + verifies, 0},
        {"the checksum set after signing", signed256, at(signed256) + verifies, 0},
        {"a byte of the package changed", signed256,
         at(signed256) + ", SHA-256 digest differs: the file was changed after signing", stubpack::kDamagedPackage},
        {"a byte of the stub's code changed", signed256,
         at(signed256) + ", SHA-256 digest differs: the file was changed after signing", stubpack::kSignatureFails},
        {"bytes after the table", signed256, at(signed256) + verifies + "; 3 bytes after the certificate table", 0},
        {"signed with SHA-1", signed1, at(signed1) + "; only SHA-256 digests are checked", stubpack::kSignatureFails},
        {"a table of another revision", signed256, at(signed256) + "; the certificate table holds no signed data",
         stubpack::kSignatureFails},
        {"a table at offset 0", package,
         "16 bytes at 0  # present; the certificate table holds no signed data; " + std::to_string(package.size() - 16) +
             " bytes after the certificate table",
         stubpack::kSignatureFails},
        {"a byte of the stub's code changed and the digest written anew", forged, at(forged) + fails,
         stubpack::kSignatureFails},
        {"the signed content changed beside the digest", contentChanged, at(contentChanged) + fails,
         stubpack::kSignatureFails},
        {"the signature's last byte changed", signed256, at(signed256) + fails, stubpack::kSignatureFails},
        {"signed data without a signer", unsignedTable, at(unsignedTable) + fails, stubpack::kSignatureFails},
    };
    rows[2].file[checksum] ^= 0x5A;
    rows[3].file[package.size() - 1] ^= 1;
    rows[4].file[0x500] ^= 1;
    rows[5].file.insert(rows[5].file.end(), {1, 2, 3});
    rows[7].file[package.size() + 5] = 0x01;  // revision 1.0
    Put32At(rows[8].file, entry + 4, 16);
    rows[11].file.back() ^= 1;
    for (const Row& r : rows) {
        const std::string said = stubpack::DescribeSignature(stubpack::ReadSignature(r.file));
        const std::size_t any = r.says.find("(OpenSSL: *)");
        if (any == std::string::npos) {
            EXPECT_EQ(said, r.says) << r.what;
        } else {
            EXPECT_TRUE(said.starts_with(r.says.substr(0, any + 10)) &&
                        said.ends_with(r.says.substr(any + 11)) && said.size() > r.says.size())
                << r.what << ": " << said;
        }
        const stubpack::Description described = stubpack::Describe(r.file);
        EXPECT_EQ(described.exitCode, r.code) << r.what << "\n" << described.text;
        EXPECT_NE(described.text.find("\nsignature = " + said + "\n"), std::string::npos) << r.what;
    }
}

}  // namespace
