// The benchmarks' installers and their packages: the 64 MiB installer, the
// small one, packed once and kept, the packages and the 7-Zip archive.
#include "BenchInstallers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "BenchFiles.h"
#include "BenchProcesses.h"
#include "BenchSamples.h"
#include "StubPack.h"
#include "package/CRC32.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

stubpack::LzmaSettings BenchLzmaSettings() {
    stubpack::LzmaSettings s;
    s.lc = 3;
    s.lp = 0;
    s.pb = 2;
    s.dictionarySize = kDictionarySize;
    s.preset = 6;
    // xz cannot decode raw LZMA1 without the marker; the stub accepts both.
    s.endMarker = true;
    return s;
}

std::string XzFilter(const stubpack::LzmaSettings& s) {
    return "lc=" + std::to_string(s.lc) + ",lp=" + std::to_string(s.lp) +
           ",pb=" + std::to_string(s.pb) + ",dict=" + std::to_string(*s.dictionarySize);
}

Bytes BuildInstallerBytes(const std::string& probePath) {
    Bytes out;
    out.reserve(kInstallerSize);
    if (FileExists(probePath)) out = ReadWholeFile(probePath);
    for (const char* dir : {"/usr/bin", "/usr/lib/x86_64-linux-gnu"}) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.is_symlink() || !entry.is_regular_file()) continue;
            names.push_back(entry.path());
        }
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            if (out.size() >= kInstallerSize) break;
            std::ifstream in(name, std::ios::binary);
            char magic[4] = {};
            if (!in.read(magic, 4) || std::memcmp(magic, "\x7f" "ELF", 4) != 0) continue;
            in.seekg(0);
            Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            size_t take = std::min<size_t>(file.size(), kInstallerSize - out.size());
            out.insert(out.end(), file.begin(), file.begin() + std::ptrdiff_t(take));
        }
    }
    if (out.size() < kInstallerSize)
        throw std::runtime_error("not enough system binaries for a 64 MiB installer");
    return out;
}

PackedInstaller Pack(Bytes installer) {
    stubpack::PackOptions options = stubpack::DefaultPackOptions();
    options.lzma = BenchLzmaSettings();
    stubpack::PackageInputs inputs;
    inputs.stub = Bytes(kStubArea, 0);
    inputs.installer32 = installer;
    stubpack::Package p = stubpack::BuildPackage(inputs, options);
    PackedInstaller out;
    out.installer = std::move(installer);
    out.package = std::move(p.file);
    out.header = p.header;
    out.xzFilter = XzFilter(options.lzma);
    return out;
}

}  // namespace

namespace {

const char* const kSevenZipModule = "/usr/lib/p7zip/7zCon.sfx";

// A 7-Zip archive being packed by a child process.
struct SevenZipJob {
    pid_t pid = -1;
    std::string work, sfx, key, want;
};

std::string SevenZipKey(const Bytes& installer) {
    u32 crc = stub::ComputeCrc32(installer.data(), stub::i32(installer.size()));
    return "installer crc " + std::to_string(crc) + " dict " + std::to_string(kDictionarySize) +
           " module " + std::to_string(FileExists(kSevenZipModule) ? FileSize(kSevenZipModule) : 0) +
           "\n";
}

bool SevenZipCurrent(const SevenZipJob& job) {
    if (!FileExists(job.sfx) || !FileExists(job.key)) return false;
    Bytes k = ReadWholeFile(job.key);
    return std::string(k.begin(), k.end()) == job.want;
}

SevenZipJob StartSevenZip(const std::string& dir, const Bytes& installer) {
    SevenZipJob job;
    job.sfx = dir + "/setup-7z.sfx";
    job.key = dir + "/setup-7z.key";
    job.work = dir + "/7z-work";
    job.want = SevenZipKey(installer);
    if (!FileExists(kSevenZipModule) || SevenZipCurrent(job)) return job;
    if (CaptureOutput({"7z", "i"}).empty()) return job;
    RemoveTree(job.work);
    MakeDirectories(job.work);
    WriteWholeFile(job.work + "/installer.exe", installer, true);
    ProcessSpec spec;
    spec.argv = {"7z", "a", "-m0=LZMA", "-md=" + std::to_string(kDictionarySize) + "b",
                 std::string("-sfx") + kSevenZipModule, "setup-7z.sfx", "installer.exe"};
    spec.cwd = job.work;
    job.pid = Spawn(spec);
    return job;
}

// The archive's path, or "" when it could not be made.
std::string FinishSevenZip(SevenZipJob& job) {
    if (job.pid >= 0) {
        int code = Reap(job.pid, nullptr);
        job.pid = -1;
        if (code == 0) {
            fs::rename(job.work + "/setup-7z.sfx", job.sfx);
            chmod(job.sfx.c_str(), 0755);
            WriteWholeFile(job.key, Bytes(job.want.begin(), job.want.end()));
        }
        RemoveTree(job.work);
    }
    return SevenZipCurrent(job) ? job.sfx : "";
}

}  // namespace

Bytes PackedInstaller::RawLzma() const {
    const stub::InstallerVariant& v = header.installer32;
    return Bytes(package.begin() + v.dataOffset, package.begin() + v.dataOffset + v.packedSize);
}

PackedInstaller LargeInstaller(const std::string& workDir, const std::string& probePath) {
    std::string dir = workDir + "/data";
    MakeDirectories(dir);
    Bytes installer = BuildInstallerBytes(probePath);
    u32 crc = stub::ComputeCrc32(installer.data(), stub::i32(installer.size()));
    stubpack::LzmaSettings s = BenchLzmaSettings();
    std::string key = "installer crc " + std::to_string(crc) + " size " +
                      std::to_string(installer.size()) + " lzma " + XzFilter(s) + " preset " +
                      std::to_string(s.preset) + " end-marker " + std::to_string(s.endMarker) +
                      " stub-area " + std::to_string(kStubArea) + "\n";
    std::string keyPath = dir + "/package.key", packagePath = dir + "/package.bin";
    std::string installerPath = dir + "/installer.exe";
    if (!FileExists(installerPath) || ReadWholeFile(installerPath) != installer)
        WriteWholeFile(installerPath, installer, true);

    if (FileExists(keyPath) && FileExists(packagePath)) {
        Bytes k = ReadWholeFile(keyPath);
        Bytes package = std::string(k.begin(), k.end()) == key ? ReadWholeFile(packagePath) : Bytes();
        // A package kept from an older layout of the records is packed anew.
        if (package.size() > kStubArea + stub::PackageHeaderSize) {
            stub::PackageLocator l =
                stub::ParsePackageLocator(package.data() + stub::PackageLocatorOffset);
            bool fits = l.expectedFileSize == stub::i64(package.size()) &&
                        u64(l.headerOffset) + l.crcLength <= package.size() &&
                        l.crcLength >= stub::PackageHeaderSize;
            if (fits && stub::ComputeCrc32(package.data() + l.headerOffset, stub::i32(l.crcLength)) ==
                            l.expectedCrc) {
                PackedInstaller out;
                out.header = stub::ParsePackageHeader(package.data() + l.headerOffset);
                const stub::InstallerVariant& v = out.header.installer32;
                if (v.unpackedSize == installer.size() &&
                    u64(v.dataOffset) + v.packedSize <= package.size()) {
                    out.installer = std::move(installer);
                    out.package = std::move(package);
                    out.xzFilter = XzFilter(s);
                    return out;
                }
            }
        }
    }
    std::printf("packing the 64 MiB installer with liblzma (once; kept in %s) ...\n", dir.c_str());
    std::fflush(stdout);
    double t = Now();
    // The 7-Zip archive of the same installer packs meanwhile on other cores.
    SevenZipJob sevenZip = StartSevenZip(dir, installer);
    PackedInstaller out = Pack(std::move(installer));
    FinishSevenZip(sevenZip);
    std::printf("  packed in %.0f s\n", Now() - t);
    WriteWholeFile(packagePath, out.package);
    WriteWholeFile(keyPath, Bytes(key.begin(), key.end()));
    return out;
}

PackedInstaller SmallInstaller(const std::string& probePath) {
    Bytes installer;
    if (FileExists(probePath)) {
        installer = ReadWholeFile(probePath);
    } else {
        installer.resize(16384);
        for (size_t i = 0; i < installer.size(); ++i) installer[i] = std::uint8_t(i * 7 / 5);
    }
    return Pack(std::move(installer));
}

Bytes MakePackage(const Bytes& stubImage, const PackedInstaller& packed, PackageKind kind) {
    if (stubImage.size() > kStubArea) throw std::runtime_error("the stub is larger than 64 KiB");
    Bytes file = stubImage;
    file.resize(kStubArea, 0);
    std::memcpy(file.data() + stub::PackageLocatorOffset,
                packed.package.data() + stub::PackageLocatorOffset, stub::PackageLocatorSize);
    file.insert(file.end(), packed.package.begin() + kStubArea, packed.package.end());
    if (kind == PackageKind::BadCrc) {
        // The CRC block runs to the end, so the whole block is read and
        // checked before the run ends.
        file.back() ^= 0x01;
    }
    return file;
}

std::string SevenZipArchive(const std::string& workDir, const PackedInstaller& packed) {
    std::string dir = workDir + "/data";
    MakeDirectories(dir);
    SevenZipJob job = StartSevenZip(dir, packed.installer);
    if (job.pid >= 0) {
        std::printf("packing the 7-Zip archive (once; kept in %s) ...\n", dir.c_str());
        std::fflush(stdout);
    }
    return FinishSevenZip(job);
}

}  // namespace bench
