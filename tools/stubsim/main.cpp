// stubsim's process entry; the program itself is RunStubSim.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "StubSim.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return stubsim::RunStubSim(args, std::cout, std::cerr, isatty(STDERR_FILENO) == 1);
}
