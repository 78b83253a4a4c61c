// What stubsim's tests share.
#include "StubSimFixture.h"

#include "Fixture.h"

namespace stubsim::test {

namespace {

Bytes Filled(std::size_t size, std::uint8_t seed, std::uint16_t machine) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = std::uint8_t((i * seed) >> 3);
    return stub::test::AsProgram(b, machine);
}

}  // namespace

const Bytes kInstaller32 = Filled(3000, 7, stub::test::kMachineI386);
const Bytes kInstaller64 = Filled(4000, 11, stub::test::kMachineX64);

Bytes Pack(const PackageKind& kind) {
    stubpack::PackageInputs in;
    in.stub = Bytes(1024, 0);
    in.stub[0] = 'M';
    in.stub[1] = 'Z';
    if (kind.with32) in.installer32 = kInstaller32;
    if (kind.with64) in.installer64 = kInstaller64;
    stubpack::PackOptions o = stubpack::DefaultPackOptions();
    o.supportedWindows = stubpack::ParseWindowsList(kind.windows);
    o.elevationMode = kind.elevation;
    o.detached = kind.detached;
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
