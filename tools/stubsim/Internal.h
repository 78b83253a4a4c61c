// What stubsim's files share among themselves and nobody else: the text
// conversions between the machine's code page and the report's UTF-8, the
// machine built from the options, and the package's records parsed for
// display.
#pragma once

#include <string>

#include "StubSim.h"
#include "package/StubTypes.h"

namespace stubsim {

// The machine speaks its ANSI code page; the user and the report speak UTF-8.
std::string ToAnsi(std::uint32_t codePage, const std::string& utf8);
std::string FromAnsi(std::uint32_t codePage, const std::string& ansi);

std::string Quoted(const std::string& s);
std::string FolderOf(const std::string& path);  // up to and including the last '\'
std::string NameOf(const std::string& path);    // after the last '\'
bool IsFullPath(const std::string& path);       // a drive's or a share's

// Machine.cpp: the facts that go with a version; the version as a line; the
// whole machine as the report's first line; whether the stub's manifest asks
// for UTF-8 as its code page; the simulated machine set up as
// the options say, with the package as the running stub file.
void ApplyVersionFacts(Machine& machine);
std::string VersionText(const Machine& machine);
std::string DescribeMachine(const Machine& machine, bool processUsesUtf8);
bool ManifestAsksForUtf8(const Bytes& file);
void Configure(stub::sim::SimWindows& sim, const Machine& machine, const Bytes& package);

// Run.cpp: what the package says, parsed for display only.
struct Records {
    std::size_t fileSize = 0;
    bool hasLocator = false, locatorZero = false, hasHeader = false;
    stub::PackageLocator locator{};
    stub::PackageHeader header{};
};
Records ReadRecords(const Bytes& file);

}  // namespace stubsim
