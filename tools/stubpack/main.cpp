// stubpack's process entry; the program itself is RunStubPack.
#include <iostream>
#include <string>
#include <vector>

#include "StubPack.h"
#include "ToolFiles.h"
#include "ToolPlatform.h"
#include "ToolVersion.h"

namespace {

// A package is built from the stub installed with the tool unless the
// command line names one.
bool WantsInstalledStub(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a == "--stub" || a.starts_with("--stub=") || a == "--describe" || a.starts_with("--describe=") ||
            a == "-h" || a == "--help")
            return false;
    return !args.empty();
}

}  // namespace

int ToolMain(const std::vector<std::string>& args) {
    if (toolcommon::IsVersionRequest(args)) {
        std::cout << toolcommon::VersionText("stubpack");
        return 0;
    }
    std::vector<std::string> full = args;
    if (WantsInstalledStub(args))
        if (auto stub = toolcommon::FindInstalledStub())
            full.insert(full.begin(), {"--stub", toolcommon::Utf8FromPath(*stub)});
    return stubpack::RunStubPack(full, std::cout, std::cerr, toolcommon::ErrorsGoToATerminal());
}
