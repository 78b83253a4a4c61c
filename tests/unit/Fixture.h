// Test fixtures: package files built in code, and a simulated machine that
// holds one and runs the stub on it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/StubCore.h"
#include "package/StubTypes.h"
#include "sim/SimWindows.h"

namespace stub::test {

using Bytes = std::vector<u8>;

struct LzmaSettings {
    u32 lc = 3, lp = 0, pb = 2;
    u32 dictionarySize = 1u << 16;
    bool endMarker = false;
};

// Raw LZMA1 data of `data`, with or without an end marker.
Bytes PackLzma(const Bytes& data, const LzmaSettings& settings = {});
// Bytes that compress like a program: PE headers for the machine (i386 or
// x64), then text and repeated runs, seeded.
constexpr u16 kMachineI386 = 0x014C, kMachineX64 = 0x8664;
Bytes SampleInstaller(u32 size, u32 seed = 1, u16 machine = kMachineI386);
// b with those headers over its first 88 bytes (grown to 88 when shorter).
Bytes AsProgram(Bytes b, u16 machine = kMachineI386);
std::u16string Utf16(const std::string& ascii);

struct PackageSpec {
    u32 stubSize = 1024;
    bool with32 = true;
    bool with64 = false;
    bool no64Allowed = false;  // installer64.dataOffset = 0xFFFFFFFF
    Bytes installer32 = SampleInstaller(3000, 32);
    Bytes installer64 = SampleInstaller(4000, 64, kMachineX64);
    u64 supportedWindows = ~u64(0);
    u16 win10MinRelease = 0;
    u16 win10MaxRelease = 0xFFFF;
    u8 elevationMode = 0;
    std::u16string bitnessMessage = u"This installer needs another processor.";
    std::u16string windowsMessage = u"This installer does not run on %USER%.";
    LzmaSettings lzma;
    bool detached = false;
};

struct Package {
    Bytes bytes;
    PackageLocator locator{};
    PackageHeader header{};
    // Writes header and locator back into bytes; with recrc, the CRC too.
    void Store(bool recomputeCrc = true);
};

Package BuildPackage(const PackageSpec& spec = {});

// The default package with one field changed.
template <typename T, typename V>
PackageSpec With(T PackageSpec::*field, V value) {
    PackageSpec spec;
    spec.*field = T(value);
    return spec;
}
template <typename T, typename V>
PackageSpec With(PackageSpec spec, T PackageSpec::*field, V value) {
    spec.*field = T(value);
    return spec;
}

constexpr const char* kStubPath = "C:\\Downloads\\setup.exe";
constexpr const char* kStubFolder = "C:\\Downloads\\";
constexpr const char* kTempFolder = "C:\\Temp\\";
// The copy's own folder as PlacePackage's machine draws its name.
constexpr const char* kCopyFolder = "0000000000000000";
// The copy's path in its own folder in parent (which ends in a backslash).
std::string CopyIn(const std::string& parent, const std::string& name = "setup.exe");

// A machine with the package as the running stub, a temp folder, and the
// given arguments after the quoted program name.
void PlacePackage(sim::SimWindows& machine, const Bytes& package, const std::string& arguments = "");

// The outcome of a whole simulated run.
struct Outcome {
    sim::RunResult result;
    std::vector<sim::MessageBoxRecord> boxes;
};
Outcome RunStubOn(sim::SimWindows& machine);

std::string FatalText(FatalError error);

// The calls the logic made through the seam, the memory calls left out (the
// calls Log() prints, as records); with a name, only the calls of it.
std::vector<const sim::CallRecord*> SeamCalls(const sim::SimWindows& machine);
std::vector<const sim::CallRecord*> SeamCalls(const sim::SimWindows& machine, const std::string& call);

// A run that ends in a box, one for each way there is to one.
struct BoxEnding {
    const char* description;
    PackageSpec spec;
    const char* arguments;
    void (*machine)(sim::SimWindows&);
};
std::vector<BoxEnding> BoxEndings();
// Sets machine up for the ending (its package, arguments and faults) and runs the stub.
Outcome RunBoxEnding(const BoxEnding& ending, sim::SimWindows& machine);

// Runs body with the machine installed and fresh process state.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    sim::SimWindows machine;
};

}  // namespace stub::test
