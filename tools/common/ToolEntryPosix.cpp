// The tools' entry on POSIX systems, whose arguments are bytes already.
#include "ToolPlatform.h"

int main(int argc, char** argv) { return ToolMain(std::vector<std::string>(argv + 1, argv + argc)); }
