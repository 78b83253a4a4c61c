// stubsim's process entry; the program itself is RunStubSim.

#include <iostream>
#include <string>
#include <vector>

#include "StubSim.h"
#include "ToolPlatform.h"
#include "ToolVersion.h"

int ToolMain(const std::vector<std::string>& args) {
    // A version request is answered here and returns 0, so RunStubSim never sees it and no package
    // is simulated.
    if (toolcommon::IsVersionRequest(args)) {
        std::cout << toolcommon::VersionText("stubsim");
        return 0;
    }
    return stubsim::RunStubSim(args, std::cout, std::cerr, toolcommon::ErrorsGoToATerminal());
}
