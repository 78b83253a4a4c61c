// Whole files and folders for the benchmarks' work folder; a failure to read
// or write throws.
#pragma once

#include <string>

#include "BenchTypes.h"

namespace bench {

Bytes ReadWholeFile(const std::string& path);
// Written beside the target and renamed over it, so that a benchmark that is
// stopped halfway never leaves a short file that a later run would reuse.
void WriteWholeFile(const std::string& path, const Bytes& bytes, bool executable = false);
bool FileExists(const std::string& path);
void MakeDirectories(const std::string& path);
void RemoveTree(const std::string& path);
std::string Absolute(const std::string& path);
u64 FileSize(const std::string& path);

}  // namespace bench
