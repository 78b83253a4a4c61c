// The contract suite on the real Win32 layer: a console program that the
// end-to-end tests run under Wine. Prints one line per check and a summary.
#include <cstdio>
#include <cstring>

#include "ContractSuite.h"

namespace {
int passed = 0, failed = 0;
void Print(const char* check, bool ok, const char* detail) {
    ok ? ++passed : ++failed;
    std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", check, *detail ? ": " : "", detail);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], stub::contract::kChildSwitch) == 0)
        return int(stub::contract::kChildExitCode);
    char temp[256] = {};
    stub::Os().GetTempPathA(sizeof temp, temp);
    bool wow64 = argc > 1 && std::strcmp(argv[1], "--wow64") == 0;
    stub::contract::Setup setup{temp, wow64};
    stub::contract::RunContractSuite(setup, Print);
    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    return failed ? 1 : 0;
}
