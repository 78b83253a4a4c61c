// What stubsim's tests share.
#include "StubSimFixture.h"

#include <fstream>

#include "Fixture.h"

namespace stubsim::test {

namespace {

// Builds what stubsim's tests feed in and read out. A stub, either handed in or a small PE with
// the product's manifest, goes to stubpack together with two made-up installers, and the finished
// package is what a test simulates on a machine of a named version. The two stage lookups then
// read the report that comes back. The installers' bytes follow from a size and a seed, so each
// build gives the same bytes and a test can compare an unpacked installer with the constant it
// came from.
Bytes Filled(std::size_t size, std::uint8_t seed, std::uint16_t machine) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = std::uint8_t((i * seed) >> 3);
    return stub::test::AsProgram(b, machine);
}

void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
    // Lowest byte first, as PE fields are stored: 0x100 is written as 00 01 00 00.
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

}  // namespace

std::string ProductManifest() {
    std::ifstream in(STUB_SOURCE_ROOT "/res/Stub32.manifest", std::ios::binary);
    EXPECT_TRUE(in) << "res/Stub32.manifest";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The headers a PE32 reader walks to the manifest: "MZ", the PE header at
// 0x100 (the locator's bytes 128 to 151 stay free), one .rsrc section whose
// tree holds type 24, id 1, language 0x409.
Bytes StubWithManifest(const std::string& manifest) {
    constexpr std::size_t pe = 0x100, optional = pe + 24, table = optional + 224, raw = 0x400;
    constexpr std::uint32_t rva = 0x1000, data = 0x58;
    const std::size_t size = data + manifest.size();
    // The section's bytes are rounded up to the file alignment of 0x200. A manifest of 1000 bytes
    // gives a size of 1088, which becomes 1536, and a file of 2560 bytes.
    Bytes b(raw + (size + 0x1FF) / 0x200 * 0x200, 0);
    b[0] = 'M', b[1] = 'Z';
    Put32(b, 0x3C, pe);
    b[pe] = 'P', b[pe + 1] = 'E';
    b[pe + 4] = 0x4C, b[pe + 5] = 0x01;  // i386
    b[pe + 6] = 1;                       // one section
    b[pe + 20] = 224;                    // the optional header's size
    b[optional] = 0x0B, b[optional + 1] = 0x01;
    Put32(b, optional + 32, 0x1000);  // section alignment
    Put32(b, optional + 36, 0x200);   // file alignment
    Put32(b, optional + 56, rva + 0x1000);  // the image's size
    Put32(b, optional + 60, raw);     // the headers' size
    Put32(b, optional + 92, 16);  // data directories
    // Data directories take eight bytes each, so offset 16 is the third one, the resource
    // directory.
    Put32(b, optional + 96 + 16, rva);
    Put32(b, optional + 96 + 20, std::uint32_t(size));
    std::copy_n(".rsrc", 5, b.begin() + table);
    Put32(b, table + 8, std::uint32_t(size));
    Put32(b, table + 12, rva);
    Put32(b, table + 16, std::uint32_t(b.size() - raw));
    Put32(b, table + 20, raw);
    // Three directories of one id entry each, then the data entry.
    const std::uint32_t entries[3][2] = {{24, 0x80000018u}, {1, 0x80000030u}, {0x409, 0x48}};
    // A directory header of 16 bytes and one entry of 8 make 0x18 per level, which puts the data
    // entry at 0x48. The high bit marks an offset that leads to another directory; the last level
    // leaves it clear.
    for (std::size_t level = 0; level < 3; ++level) {
        std::size_t at = raw + 0x18 * level;
        b[at + 14] = 1;
        Put32(b, at + 16, entries[level][0]);
        Put32(b, at + 20, entries[level][1]);
    }
    // The data entry holds an address in the loaded image, 0x1058, not an offset in the section.
    Put32(b, raw + 0x48, rva + data);
    Put32(b, raw + 0x4C, std::uint32_t(manifest.size()));
    std::copy(manifest.begin(), manifest.end(), b.begin() + raw + data);
    return b;
}

// Built when the program starts, so tables in other source files should call Pack from a function,
// not while they are being initialised.
const Bytes kInstaller32 = Filled(3000, 7, stub::test::kMachineI386);
const Bytes kInstaller64 = Filled(4000, 11, stub::test::kMachineX64);

Bytes Pack(const PackageKind& kind) {
    stubpack::PackageInputs in;
    in.stub = kind.stub ? *kind.stub : StubWithManifest(ProductManifest());
    if (kind.with32) in.installer32 = kInstaller32;
    if (kind.with64) in.installer64 = kInstaller64;
    stubpack::PackOptions o = stubpack::DefaultPackOptions();
    o.supportedWindows = stubpack::ParseWindowsList(kind.windows);
    o.elevationMode = kind.elevation;
    o.detached = kind.detached;
    o.exitCodeZero = kind.exitCodeZero;
    o.windowsMessage = kind.windowsMessage;
    o.bitnessMessage = "Needs another processor.";
    return stubpack::BuildPackage(in, o).file;
}

Bytes BareStub() { return Bytes(4096, 0); }

Machine OnWindows(const std::string& name) {
    Machine m;
    EXPECT_TRUE(stubsim::SetWindows(m, name)) << name;
    return m;
}

const StageReport& StageOf(const Report& r, Stage s) {
    for (const auto& sr : r.stages)
        if (sr.stage == s) return sr;
    // Static, because the caller gets a reference that must outlive this call.
    static StageReport none{Stage::Start, {}, {}};
    ADD_FAILURE() << "no stage " << stubsim::StageName(s);
    return none;
}

Stage FailedStage(const Report& r) {
    for (const auto& sr : r.stages)
        if (sr.result == StageResult::Failed) return sr.stage;
    return Stage::Start;
}

}  // namespace stubsim::test
