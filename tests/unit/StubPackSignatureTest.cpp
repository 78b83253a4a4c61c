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


}  // namespace
