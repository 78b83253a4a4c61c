// The benchmarks' installers and their packages: the 64 MiB installer and
// the small one (built once and kept under the work folder, since packing
// 64 MiB takes a minute or more), the package files around a stub and the
// 7-Zip archive to weigh them against.
#pragma once

#include <string>

#include "BenchTypes.h"
#include "package/StubTypes.h"

namespace bench {

// 64 MiB and 17 KiB: not a whole number of the unpacked stream's 128 KiB
// steps, as real installers are, and in the first half of a step, where a
// stream that reserved for the size alone would outgrow its reservation.
constexpr u64 kInstallerSize = 64 * MiB + 17 * 1024;
static_assert(kInstallerSize % 131072 != 0 && kInstallerSize % 131072 < 65536);
constexpr u32 kDictionarySize = 8 * 1024 * 1024;  // liblzma's preset 6
// Every stub is padded to this length in front of the same package bytes, so
// that one packed installer serves both stub builds and the simulation. The
// padding is an overlay after the last section: Windows never maps it, and
// the stub reads nothing of its own file but the locator and the package.
constexpr u32 kStubArea = 64 * 1024;

struct PackedInstaller {
    Bytes installer;          // the unpacked bytes
    Bytes package;            // built around a blank stub of kStubArea bytes
    stub::PackageHeader header;
    std::string xzFilter;     // the same settings for xz --lzma1=
    u32 PackedSize() const { return header.installer32.packedSize; }
    Bytes RawLzma() const;    // the packed installer alone
};

// The 64 MiB installer: the probe installer first (when given), then the
// ELF files of /usr/bin and /usr/lib/x86_64-linux-gnu in name order, so
// that it packs like a real program; cut to kInstallerSize. Built and packed once
// and kept in workDir. Says on stdout what it is doing when that takes long.
PackedInstaller LargeInstaller(const std::string& workDir, const std::string& probePath);
// A small installer (the probe alone, or a few KiB) for baseline runs.
PackedInstaller SmallInstaller(const std::string& probePath);

// A package file: the stub padded to kStubArea, the locator copied in, the
// package bytes after it. BadCrc flips one bit of its last byte, which
// the CRC block covers.
enum class PackageKind { Normal, BadCrc };
Bytes MakePackage(const Bytes& stubImage, const PackedInstaller& packed, PackageKind kind);

// A 7-Zip self-extracting archive of the installer, LZMA with the same
// dictionary; built once in workDir. Empty when 7z or its module is missing.
std::string SevenZipArchive(const std::string& workDir, const PackedInstaller& packed);

}  // namespace bench
