// What both tools say to --version, and where they find the stub they were
// installed with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace toolcommon {

// The project's version, as CMake's project() gives it.
std::string_view ProjectVersion();

// The places a Stub32.exe of the same installation is looked for, in order,
// for a program at `program`: beside it (a build folder, the Windows
// archive), then ../share/stub32/ (an installed prefix).
std::vector<std::filesystem::path> StubCandidates(const std::filesystem::path& program);
// The first of those that exists, for the running program.
std::optional<std::filesystem::path> FindInstalledStub();

// "TOOL VERSION" and the stub's path and SHA-256, or why there is none.
std::string VersionText(std::string_view tool);

bool IsVersionRequest(const std::vector<std::string>& args);

}  // namespace toolcommon
