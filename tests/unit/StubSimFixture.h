// What stubsim's tests share: packages made by stubpack with two small
// installers, a machine of a named version, and the stages of a report.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "StubPack.h"
#include "StubSim.h"

namespace stubsim::test {

using stubsim::Bytes;
using stubsim::Machine;
using stubsim::Report;
using stubsim::Stage;
using stubsim::StageResult;

// The copy's own folder as the simulated machine draws its name, first of
// all its draws.
constexpr const char* kSimCopyFolder = "ABE9A16226B8B128\\";

extern const Bytes kInstaller32;  // a 32-bit program's headers
extern const Bytes kInstaller64;  // a 64-bit program's

struct PackageKind {
    bool with32 = true, with64 = true;
    std::string windows = "all";
    std::uint8_t elevation = 0;
    bool detached = false;
    bool exitCodeZero = false;  // stubpack --exit-code-zero
    std::string windowsMessage = "This setup does not run on %USER%.";
    std::optional<Bytes> stub = std::nullopt;  // the product's manifest in a small PE when unset
};

// The manifest the product is built with.
std::string ProductManifest();
// A PE file with no more than the given manifest as its resource.
Bytes StubWithManifest(const std::string& manifest);

Bytes Pack(const PackageKind& kind = {});
// A stub file with no package attached.
Bytes BareStub();
Machine OnWindows(const std::string& name);
const StageReport& StageOf(const Report& r, Stage s);
// The stage at which the run ended (Start when every stage passed).
Stage FailedStage(const Report& r);

}  // namespace stubsim::test
