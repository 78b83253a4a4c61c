// The few things the host tools need that standard C++ does not give alike
// on every system. ToolPlatformPosix.cpp and ToolPlatformWindows.cpp hold
// the two parts; nothing else in the tools knows which system it runs on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace toolcommon {

// fopen with a path that may hold any character: Windows' fopen takes the
// ANSI code page.
std::FILE* OpenForReading(const std::filesystem::path& path);
// A file that did not exist, for writing and reading back; nullptr with
// errno EEXIST when it did.
std::FILE* CreateNewFile(const std::filesystem::path& path);
// Moves the position to `offset` bytes from the start, 2 GiB and beyond too
// (a long is 32 bits on Windows).
bool SeekTo(std::FILE* file, std::uint64_t offset);
// Cuts the file to `size` bytes (its buffer written first).
bool CutTo(std::FILE* file, std::uint64_t size);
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
