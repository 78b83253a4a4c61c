#include "ToolVersion.h"

#include "Sha256.h"
#include "ToolFiles.h"
#include "ToolPlatform.h"

namespace toolcommon {

namespace fs = std::filesystem;

std::string_view ProjectVersion() { return STUB32_VERSION; }

std::vector<fs::path> StubCandidates(const fs::path& program) {
    fs::path folder = program.parent_path();
    return {folder / "Stub32.exe", folder.parent_path() / "share" / "stub32" / "Stub32.exe"};
}

std::optional<fs::path> FindInstalledStub() {
    std::optional<fs::path> self = RunningProgram();
    if (!self) return std::nullopt;
    std::error_code ec;
    for (const fs::path& candidate : StubCandidates(*self))
        if (fs::is_regular_file(candidate, ec)) return candidate.lexically_normal();
    return std::nullopt;
}

std::string VersionText(std::string_view tool) {
    std::string text = std::string(tool) + " " + std::string(ProjectVersion()) + "\n";
    std::optional<fs::path> stub = FindInstalledStub();
    if (!stub) return text + "stub: none installed beside the program or in ../share/stub32\n";
    Bytes bytes;
    std::string path = Utf8FromPath(*stub);
    if (auto failure = ReadWholeFile(path, bytes))
        return text + "stub: " + path + ": " + failure->action + ": " + failure->reason + "\n";
    return text + "stub: " + path + "\nstub SHA-256: " + Sha256Hex(bytes.data(), bytes.size()) + "\n";
}

bool IsVersionRequest(const std::vector<std::string>& args) {
    return args.size() == 1 && args[0] == "--version";
}

}  // namespace toolcommon
