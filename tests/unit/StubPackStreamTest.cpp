// stubpack's packing as a stream: the CRC joined from its parts, the package
// written to its file as it is made (the bytes BuildPackage makes in memory),
// an installer cut or failing while it is read, and the progress line.
#include "Progress.h"
#include "Records.h"
#include "StubPackFixture.h"
#include "package/CRC32.h"

#include <sys/stat.h>

#include <thread>

namespace stubpack::test {
namespace {

// ---- The CRC of two ranges from the CRC of each ------------------------------------

TEST(StubPackStream, CombinedCrcIsTheCrcOfBothRanges) {
    const Bytes data = RandomPayload(3 << 20, 41);
    // (first range's length, second's): empty ones, single bytes, pieces of
    // the size packing writes and an odd split inside one.
    const std::pair<std::size_t, std::size_t> splits[] = {
        {0, 0}, {0, 1}, {1, 0}, {1, 1}, {70, 1 << 20}, {(1 << 20) + 3, 5}, {12345, (2 << 20) + 999},
    };
    for (auto [a, b] : splits) {
        std::uint32_t first = stub::ComputeCrc32(data.data(), stub::i32(a));
        std::uint32_t second = stub::ComputeCrc32(data.data() + a, stub::i32(b));
        std::uint32_t whole = std::uint32_t(crc32(0, data.data(), unsigned(a + b)));
        EXPECT_EQ(CombineCrc32(first, second, b), whole) << a << " + " << b;
    }
}

TEST(StubPackStream, CombinedCrcOverLongRangesIsZlibs) {
    // Lengths up to and beyond 4 GiB, whose bits all take part: zlib's own
    // combination is the oracle.
    const std::uint64_t lengths[] = {1, 255, 65536, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 0x123456789ull};
    for (std::uint64_t length : lengths)
        EXPECT_EQ(CombineCrc32(0xCBF43926u, 0x1234ABCDu, length),
                  std::uint32_t(crc32_combine64(0xCBF43926u, 0x1234ABCDu, z_off64_t(length))))
            << length;
}

// ---- The package written to its file ------------------------------------------------

class PackToFileTest : public StubPackCommandLine {
protected:
    // The package of the folder's files written by PackToFile, and the
    // progress it reported.
    Bytes Pack(const PackOptions& options, const char* in32, const char* in64,
               std::vector<std::pair<std::uint64_t, std::uint64_t>>* progress = nullptr,
               std::vector<std::string>* warnings = nullptr) {
        PackageSources sources;
        sources.stub = Read("stub.exe");
        if (in32) sources.installer32 = InstallerFile("32-bit installer", Path(in32));
        if (in64) sources.installer64 = InstallerFile("64-bit installer", Path(in64));
        PackToFile(sources, options, Path("out.exe"), std::nullopt,
                   [&](std::uint64_t done, std::uint64_t total) {
                       if (progress) progress->emplace_back(done, total);
                   },
                   [&](const std::string& w) {
                       if (warnings) warnings->push_back(w);
                   });
        return Read("out.exe");
    }
    PackageInputs Inputs(const char* in32, const char* in64) const {
        PackageInputs in{Read("stub.exe"), std::nullopt, std::nullopt};
        if (in32) in.installer32 = Read(in32);
        if (in64) in.installer64 = Read(in64);
        return in;
    }
    // Only the inputs and the output: no temporary file left beside it.
    void ExpectNoTemporaryFile() const {
        for (const std::string& name : Files()) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    }
};

TEST_F(PackToFileTest, WritesTheBytesThatBuildPackageMakes) {
    // Installers of several of packing's pieces, one that packs to little
    // and one that packs to more than itself.
    Write("large32.exe", stub::test::AsProgram(TextPayload((3 << 20) + 77)));
    Write("large64.exe", stub::test::AsProgram(RandomPayload((2 << 20) + 5, 3), stub::test::kMachineX64));
    struct Case {
        const char* what;
        const char *in32, *in64;
        std::function<void(PackOptions&)> set;
    };
    auto set = [](const char* assignment) { return ParseFieldOverride(assignment); };
    const Case cases[] = {
        {"the defaults, two installers", "large32.exe", "large64.exe", [](PackOptions&) {}},
        {"a 32-bit installer alone, no 64 allowed", "setup32.exe", nullptr, [](PackOptions& o) { o.no64Allowed = true; }},
        {"an end marker, other settings", "large32.exe", nullptr,
         [](PackOptions& o) { o.lzma = {0, 2, 0, 1u << 12, 1, true}; }},
        {"garbage of more than one piece", "setup32.exe", "large64.exe",
         [](PackOptions& o) { o.appendGarbage = 200000; }},
        {"a CRC block of its own length", "large32.exe", "setup64.exe", [](PackOptions& o) { o.crcLength = 100; }},
        {"a CRC block from another start, over the locator", "setup32.exe", nullptr,
         [&](PackOptions& o) { o.setBeforeCrc = {set("headerOffset=0"), set("crcLength=300")}; }},
        {"a CRC block past the end", "setup32.exe", nullptr,
         [&](PackOptions& o) { o.setBeforeCrc = {set("crcLength=0x7FFFFFFF")}; }},
        {"a CRC set by hand, records set after it", "setup32.exe", "setup64.exe",
         [&](PackOptions& o) {
             o.setBeforeCrc = {set("expectedCrc=0x12345678")};
             o.setAfterCrc = {set("headerOffset=5"), set("elevationMode=9")};
         }},
        {"bits flipped in the locator and the packed data, cut from the end", "setup32.exe", "large64.exe",
         [](PackOptions& o) {
             o.flipBits = {{129, 0}, {40000, 7}, {40000, 6}};
             o.truncate = Truncation{true, 100000};
         }},
        {"cut to its first bytes", "setup32.exe", nullptr, [](PackOptions& o) { o.truncate = Truncation{false, 1000}; }},
        {"detached", "setup32.exe", nullptr, [](PackOptions& o) { o.detached = true; }},
    };
    for (const Case& c : cases) {
        PackOptions options = Options();
        c.set(options);
        Package expected = BuildPackage(Inputs(c.in32, c.in64), options);
        std::vector<std::string> warnings;
        Bytes written = Pack(options, c.in32, c.in64, nullptr, &warnings);
        EXPECT_TRUE(written == expected.file) << c.what << ": " << written.size() << " bytes, not "
                                              << expected.file.size();
        EXPECT_EQ(warnings, expected.warnings) << c.what;
    }
    ExpectNoTemporaryFile();
}

TEST_F(PackToFileTest, ReportsTheBytesReadUpToTheirSum) {
    Write("large32.exe", stub::test::AsProgram(TextPayload((3 << 20) + 77)));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    Pack(Options(), "large32.exe", "setup64.exe", &progress);
    const std::uint64_t total = fs::file_size(dir_ / "large32.exe") + fs::file_size(dir_ / "setup64.exe");
    ASSERT_GE(progress.size(), 4u);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i].second, total);
        if (i) {
            EXPECT_GT(progress[i].first, progress[i - 1].first);
        }
    }
    EXPECT_EQ(progress.back().first, total);
}

// An installer whose reads fail after some of its bytes, as a disk that
// goes bad under it would.
class FailingSource : public InstallerSource {
public:
    FailingSource(Bytes bytes, std::uint64_t failAt) : bytes_(std::move(bytes)), failAt_(failAt) {}
    std::uint64_t Size() const override { return bytes_.size(); }
    void Read(std::uint64_t offset, std::uint8_t* to, std::size_t length) override {
        if (offset + length > failAt_) throw Error("cannot read 32-bit installer \"bad.exe\": Input/output error");
        std::memcpy(to, bytes_.data() + offset, length);
    }

private:
    Bytes bytes_;
    std::uint64_t failAt_;
};

TEST_F(PackToFileTest, AnInstallerCutOrFailingWhilePackedEndsInOneLineAndLeavesNoOutput) {
    const Bytes installer = stub::test::AsProgram(TextPayload((3 << 20) + 77));
    struct Case {
        const char* what;
        std::function<std::unique_ptr<InstallerSource>()> source;
        const char* said;  // what the line holds
    };
    const Case cases[] = {
        {"cut after it was opened",
         [&] {
             Write("cut.exe", installer);
             auto source = InstallerFile("32-bit installer", Path("cut.exe"));
             fs::resize_file(dir_ / "cut.exe", (1 << 20) + 10);
             return source;
         },
         "ends at byte 1048586, though it had 3145805 when packing began: it was cut or changed meanwhile"},
        {"cut to nothing",
         [&] {
             Write("cut.exe", installer);
             auto source = InstallerFile("32-bit installer", Path("cut.exe"));
             fs::resize_file(dir_ / "cut.exe", 0);
             return source;
         },
         "ends at byte 0,"},
        {"grown after it was opened",
         [&] {
             Write("grown.exe", installer);
             auto source = InstallerFile("32-bit installer", Path("grown.exe"));
             std::ofstream(dir_ / "grown.exe", std::ios::binary | std::ios::app) << "more";
             return source;
         },
         "has more than the 3145805 bytes it had when packing began"},
        {"failing to read midway",
         [&] { return std::make_unique<FailingSource>(installer, 2 << 20); },
         "cannot read 32-bit installer \"bad.exe\": Input/output error"},
    };
    for (const Case& c : cases) {
        Write("out.exe", Bytes{'o', 'l', 'd'});
        PackageSources sources;
        sources.stub = Read("stub.exe");
        sources.installer32 = c.source();
        try {
            PackToFile(sources, Options(), Path("out.exe"), std::nullopt, nullptr, nullptr);
            ADD_FAILURE() << c.what << ": packed";
        } catch (const Error& e) {
            std::string line = e.what();
            EXPECT_NE(line.find(c.said), std::string::npos) << c.what << ": " << line;
            EXPECT_EQ(line.find('\n'), std::string::npos) << c.what << ": " << line;
        }
        EXPECT_EQ(Read("out.exe"), (Bytes{'o', 'l', 'd'})) << c.what;
        ExpectNoTemporaryFile();
    }
}

TEST_F(PackToFileTest, APackageRefusedAtItsEndLeavesNoOutput) {
    PackOptions options = Options();
    options.flipBits = {{99999999, 0}};
    EXPECT_THROW(Pack(options, "setup32.exe", nullptr), Error);
    EXPECT_FALSE(fs::exists(dir_ / "out.exe"));
    ExpectNoTemporaryFile();
}

TEST_F(PackToFileTest, TheCommandLineReadsThePipeAnInstallerComesThrough) {
    // No size before the end: read whole first, packed as a file is.
    ASSERT_EQ(mkfifo(Path("pipe.exe").c_str(), 0600), 0);
    const Bytes installer = Read("setup32.exe");
    std::thread writer([&] {
        std::ofstream(dir_ / "pipe.exe", std::ios::binary)
            .write(reinterpret_cast<const char*>(installer.data()), std::streamsize(installer.size()));
    });
    int rc = Run({"--stub", "@stub.exe", "--installer32", "@pipe.exe", "--dict", "64K", "-o", "@piped.exe"});
    writer.join();
    ASSERT_EQ(rc, 0) << err_;
    EXPECT_EQ(Run({"--stub", "@stub.exe", "--installer32", "@setup32.exe", "--dict", "64K", "-o", "@out.exe"}), 0);
    EXPECT_EQ(Read("piped.exe"), Read("out.exe"));
}

// ---- The progress line --------------------------------------------------------------

TEST(StubPackProgress, TheLineShowsFromASecondOnAtMostFiveTimesASecondAndIsCleared) {
    double now = 100.0;
    std::ostringstream err;
    {
        PackingLine line(err, [&] { return now; });
        const std::uint64_t total = 10ull << 20;
        // (time after the start, bytes done, what the line adds)
        const struct {
            double at;
            std::uint64_t done;
            const char* shown;
        } steps[] = {
            {0.5, 1 << 20, ""},
            {1.0, 2 << 20, "\rstubpack: packing, 20 % of 10 MiB, about 4 s left\033[K"},
            {1.1, 3 << 20, ""},
            {1.25, 5 << 20, "\rstubpack: packing, 50 % of 10 MiB, about 1 s left\033[K"},
        };
        for (const auto& s : steps) {
            std::size_t before = err.str().size();
            now = 100.0 + s.at;
            line.Packed(s.done, total);
            EXPECT_EQ(err.str().substr(before), s.shown) << s.at;
        }
        line.Finish();
        EXPECT_TRUE(err.str().ends_with("\r\033[K"));
        std::size_t cleared = err.str().size();
        line.Finish();
        EXPECT_EQ(err.str().size(), cleared) << "cleared twice";
    }
    // A packing that ends within its first second shows nothing at all.
    std::ostringstream quiet;
    {
        PackingLine line(quiet, [&] { return now; });
        line.Packed(1, 2);
    }
    EXPECT_EQ(quiet.str(), "");
}

TEST(StubPackProgress, TheTimeLeftFollowsThePaceSoFar) {
    const struct {
        std::uint64_t done, total;
        double elapsed;
        const char* text;
    } rows[] = {
        {0, 512ull << 20, 3, "packing, 0 % of 512 MiB"},
        {128ull << 20, 512ull << 20, 30, "packing, 25 % of 512 MiB, about 2 min left"},
        {511ull << 20, 512ull << 20, 511, "packing, 99 % of 512 MiB, about 1 s left"},
        {512ull << 20, 512ull << 20, 600, "packing, 100 % of 512 MiB"},
    };
    for (const auto& r : rows) EXPECT_EQ(PackingText(r.done, r.total, r.elapsed), r.text) << r.done;
}

}  // namespace
}  // namespace stubpack::test
