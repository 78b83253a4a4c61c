// stubpack --describe: the verdict its exit code gives, that a build can
// trust: no package, a damaged one, or one whose records agree with its
// bytes; and bytes 128 to 151 of a plain program are never shown as a
// locator.
#include "StubPackFixture.h"

namespace {

using namespace stubpack::test;

// A program as one common linker leaves it: the DOS stub, then its Rich
// header from byte 128 ("DanS" and three words of padding, one entry,
// "Rich", each but "Rich" masked with the key), then the PE header at 256.
Bytes WithRichHeader(Bytes program) {
    const std::uint32_t key = 0x8F3A51C7u;
    const std::uint32_t words[] = {0x536E6144u ^ key, key, key, key, 0x00FF0102u ^ key, 7 ^ key, 0x68636952u, key};
    for (std::size_t i = 0; i < 8; ++i) Put32At(program, 128 + 4 * i, words[i]);
    return program;
}

// A package (or other file) whose bytes the row sets, then described through
// the command line: the exit code, and the line that says why.
TEST_F(StubPackCommandLine, DescribeEndsWithTheVerdict) {
    ASSERT_EQ(Run({"--stub", "@stub.exe", "--installer32", "@setup32.exe", "--dict", "64K", "-o", "@good.exe"}), 0)
        << err_;
    const Bytes good = Read("good.exe");
    const std::size_t header = U32(good, kLocator);
    auto changed = [&](std::size_t at, std::uint32_t value) {
        Bytes b = good;
        Put32At(b, at, value);
        return b;
    };
    auto cut = [&](std::size_t keep) { return Bytes(good.begin(), good.begin() + std::ptrdiff_t(keep)); };
    // Regions moved outside the file with the CRC computed again, so that
    // only the region is wrong.
    auto withCrc = [&](Bytes b) {
        Put32At(b, kLocator + 8, ZlibCrc(b, header, U32(b, kLocator + 4)));
        return b;
    };
    Bytes peAt148 = changed(0x3C, 148);
    Put32At(peAt148, 148, 0x00004550u);
    const std::size_t data32 = header + 18, bitness = header + 58;  // installer32.dataOffset, bitnessMessage.textOffset
    struct Row {
        const char* what;
        Bytes file;
        int code;
        std::string line;  // the package line, whole
    } rows[] = {
        {"a whole package", good, 0,
         "package = whole  # the CRC matches, the file reaches its length, every region lies inside it"},
        {"the stub as built", PeStub(), stubpack::kNoPackage, "package = none  # headerOffset is 0: no package attached"},
        {"bytes too few for a locator", Bytes{'M', 'Z', 0, 0, 0}, stubpack::kNoPackage,
         "package = none  # the file is 5 bytes, too short for a locator at offset 128"},
        {"a program whose PE header starts at 64", stub::test::AsProgram(TextPayload(3000)), stubpack::kNoPackage,
         "package = none  # bytes 128 to 151 are part of the PE header at byte 64, not a locator"},
        {"a PE signature at 148, where e_lfanew points", peAt148, stubpack::kNoPackage,
         "package = none  # bytes 128 to 151 are part of the PE header at byte 148, not a locator"},
        {"a program with a Rich header at 128", WithRichHeader(PeStub()), stubpack::kNoPackage,
         "package = none  # bytes 128 to 151 are part of the linker's Rich header (bytes 128 to 159), not a locator"},
        {"a CRC that differs", changed(kLocator + 8, U32(good, kLocator + 8) ^ 1), stubpack::kDamagedPackage,
         "package = damaged  # the block CRC differs"},
        {"the last byte cut off", cut(good.size() - 1), stubpack::kDamagedPackage,
         "package = damaged  # the CRC block runs past the end of the file; the file is shorter than "
         "expectedFileSize; windowsMessage's text runs past the end of the file"},
        {"expectedFileSize one past the file", changed(kLocator + 12, std::uint32_t(good.size() + 1)),
         stubpack::kDamagedPackage, "package = damaged  # the file is shorter than expectedFileSize"},
        {"detachedSize one past the file", changed(kLocator + 20, std::uint32_t(good.size() + 1)),
         stubpack::kDamagedPackage, "package = damaged  # the file is shorter than detachedSize"},
        {"the header cut", cut(header + 69), stubpack::kDamagedPackage,
         "package = damaged  # the 70-byte header does not fit in the file; the CRC block runs past the end of the "
         "file; the file is shorter than expectedFileSize"},
        {"the packed installer past the end, the CRC made to match", withCrc(changed(data32, std::uint32_t(good.size()))),
         stubpack::kDamagedPackage, "package = damaged  # installer32's packed data runs past the end of the file"},
        {"the bitness message past the end, the CRC made to match",
         withCrc(changed(bitness, std::uint32_t(good.size() - 1))), stubpack::kDamagedPackage,
         "package = damaged  # bitnessMessage's text runs past the end of the file"},
    };
    for (const Row& r : rows) {
        Write("described.exe", r.file);
        EXPECT_EQ(Run({"--describe", "@described.exe"}), r.code) << r.what << "\n" << out_;
        EXPECT_EQ(err_, "") << r.what;
        EXPECT_NE(out_.find("\n" + r.line + "\n"), std::string::npos) << r.what << "\n" << out_;
        // The package line comes right after the file's length; a file whose
        // locator bytes are no locator shows none.
        EXPECT_NE(out_.find("\nfileLength = " + std::to_string(r.file.size()) + "\n" + r.line + "\n"),
                  std::string::npos)
            << r.what << "\n" << out_;
        if (r.line.find("not a locator") != std::string::npos || r.file.size() < 152) {
            EXPECT_EQ(out_.find("headerOffset"), std::string::npos) << r.what << "\n" << out_;
        } else {
            EXPECT_NE(out_.find("\nheaderOffset = "), std::string::npos) << r.what << "\n" << out_;
        }
        EXPECT_NE(out_.find("\nsignature = none\n"), std::string::npos) << r.what << "\n" << out_;
    }
}

}  // namespace
