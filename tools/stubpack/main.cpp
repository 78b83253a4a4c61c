// stubpack's process entry; the program itself is RunStubPack.
#include <iostream>
#include <string>
#include <vector>

#include "StubPack.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return stubpack::RunStubPack(args, std::cout, std::cerr);
}
