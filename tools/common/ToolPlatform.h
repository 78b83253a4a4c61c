// The few things the host tools need that standard C++ does not give alike
// on every system. ToolPlatformPosix.cpp and ToolPlatformWindows.cpp hold
// the two parts; nothing else in the tools knows which system it runs on.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace toolcommon {

// fopen with a path that may hold any character: Windows' fopen takes the
// ANSI code page.
std::FILE* OpenForReading(const std::filesystem::path& path);
// A file that did not exist, for writing; nullptr with errno EEXIST when it did.
std::FILE* CreateNewFile(const std::filesystem::path& path);
// Whether the file's bytes reached the disk.
bool FlushToDisk(std::FILE* file);
// The permission bits of a finished file, less the user's umask; nothing on
// a system without them.
bool SetMode(std::FILE* file, unsigned mode);
// Whether stderr is a terminal, where a progress line may be drawn.
bool ErrorsGoToATerminal();
// The running program's own file, for the files installed beside it.
std::optional<std::filesystem::path> RunningProgram();

}  // namespace toolcommon

// Each tool defines this instead of main: its command line in UTF-8, without
// the program name. The entry (main, or wmain on Windows) is the platform's.
int ToolMain(const std::vector<std::string>& args);
