// The contract suite of the Windows services on the simulation; the same
// suite runs on the real Win32 layer under Wine (tests/e2e).
#include "../contract/ContractSuite.h"
#include "Fixture.h"

namespace stub::test {
namespace {

void Report(const char* check, bool passed, const char* detail) {
    EXPECT_TRUE(passed) << check << (*detail ? ": " : "") << detail;
}

// A simulated machine shaped as the suite expects of a Windows machine.
void PrepareMachine(sim::SimWindows& m) {
    m.modulePath = "C:\\Tools\\contract.exe";
    m.commandLine = "contract.exe";
    m.AddFile(m.modulePath, AsProgram({}));  // started by the suite: a program the sim runs
    m.installerExitCode = contract::kChildExitCode;
    m.registry["HKLM\\SOFTWARE\\MICROSOFT\\WINDOWS NT\\CURRENTVERSION"][contract::kValueName] = {
        1, Bytes(contract::kValueText, contract::kValueText + 11)};
}

TEST(Contract, SimulationKeepsTheContract) {
    for (bool wow64 : {false, true}) {
        sim::SimWindows m;
        PrepareMachine(m);
        m.isWow64 = wow64;
        // A 32-bit process's address space, as the real layer has one.
        m.addressSpace = sim::SimWindows::AddressSpaceOf(wow64);
        m.heapLimit = sim::SimWindows::LargestBlock;
        sim::Install(&m);
        contract::Setup setup{kTempFolder, wow64};
        EXPECT_EQ(contract::RunContractSuite(setup, Report), 0);
        sim::Install(nullptr);
    }
}

}  // namespace
}  // namespace stub::test
