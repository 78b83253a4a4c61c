// The post-link step of Stub32.exe. GNU ld writes the PE headers right after
// its 64-byte DOS stub, at offset 0x80, and no linker option moves them. The
// package builder needs offsets 128 to 151 for its locator, so this step
// moves the headers (PE signature, COFF header, optional header, section
// table) to offset 256, zero-fills 128 to 255, points e_lfanew at the new
// place and clears the checksum. It refuses, with a nonzero exit code, any
// file it cannot lay out without damage: the exe must never ship unlaid.
//
// Usage: pelayout FILE    (rewrites FILE in place)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kNewHeaderOffset = 256;
constexpr std::uint32_t kLocatorOffset = 128;  // the first byte that must be free
constexpr std::uint32_t kLfanewField = 0x3C;
constexpr std::uint32_t kCoffSize = 20;
constexpr std::uint32_t kSectionSize = 40;
constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint32_t kChecksumField = 64;      // in the optional header
constexpr std::uint32_t kSizeOfHeadersField = 60;  // in the optional header
constexpr std::uint32_t kDirectoryCountField = 92;
constexpr std::uint32_t kDirectoriesField = 96;
constexpr std::uint32_t kCertificateDirectory = 4;

struct Failure {
    std::string why;
};

std::uint32_t Read16(const std::vector<std::uint8_t>& b, std::uint64_t at) {
    if (at + 2 > b.size()) throw Failure{"file ends inside its headers"};
    return b[at] | b[at + 1] << 8;
}

std::uint32_t Read32(const std::vector<std::uint8_t>& b, std::uint64_t at) {
    if (at + 4 > b.size()) throw Failure{"file ends inside its headers"};
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

void Write32(std::vector<std::uint8_t>& b, std::uint64_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

std::string Hex(std::uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
    return text;
}

void LayOut(std::vector<std::uint8_t>& file) {
    if (file.size() < 64 || file[0] != 'M' || file[1] != 'Z') throw Failure{"not an MZ executable"};
    const std::uint32_t oldOffset = Read32(file, kLfanewField);
    // Headers that start past 128 would leave a DOS stub reaching into the
    // locator's bytes; 256 is this step's own output, which it accepts again.
    if ((oldOffset < 64 || oldOffset > kLocatorOffset) && oldOffset != kNewHeaderOffset)
        throw Failure{"PE header at " + Hex(oldOffset) + ", expected 0x40..0x80 or 0x100"};
    if (Read32(file, oldOffset) != 0x00004550) throw Failure{"no PE signature at e_lfanew"};

    const std::uint64_t coff = oldOffset + 4;
    const std::uint32_t sections = Read16(file, coff + 2);
    const std::uint32_t optionalSize = Read16(file, coff + 16);
    const std::uint64_t optional = coff + kCoffSize;
    if (optionalSize < kDirectoriesField || Read16(file, optional) != kPe32Magic)
        throw Failure{"not a PE32 image"};

    const std::uint64_t span = 4 + kCoffSize + optionalSize + std::uint64_t(sections) * kSectionSize;
    const std::uint64_t oldEnd = oldOffset + span;
    const std::uint64_t newEnd = kNewHeaderOffset + span;
    if (oldEnd > file.size()) throw Failure{"file ends inside its section table"};

    // The headers may grow into the space up to SizeOfHeaders and up to the
    // first section's raw data, and no further.
    std::uint64_t limit = Read32(file, optional + kSizeOfHeadersField);
    const std::uint64_t table = optional + optionalSize;
    for (std::uint32_t i = 0; i < sections; ++i) {
        const std::uint64_t s = table + std::uint64_t(i) * kSectionSize;
        const std::uint32_t rawSize = Read32(file, s + 16);
        const std::uint32_t rawPointer = Read32(file, s + 20);
        if (rawSize != 0 && rawPointer != 0) limit = std::min<std::uint64_t>(limit, rawPointer);
    }
    if (newEnd > limit || newEnd > file.size())
        throw Failure{"headers of " + std::to_string(span) + " bytes no longer fit between " +
                      Hex(kNewHeaderOffset) + " and " + Hex(limit) +
                      " (SizeOfHeaders or the first section's data)"};

    const std::uint32_t directories = Read32(file, optional + kDirectoryCountField);
    if (kDirectoriesField + std::uint64_t(directories) * 8 > optionalSize)
        throw Failure{"data directories run past the optional header"};
    for (std::uint32_t i = 0; i < directories; ++i) {
        const std::uint64_t d = optional + kDirectoriesField + std::uint64_t(i) * 8;
        const std::uint32_t address = Read32(file, d);
        const std::uint32_t size = Read32(file, d + 4);
        if (i == kCertificateDirectory && (address != 0 || size != 0))
            throw Failure{"the file is signed; moving its headers would break the signature"};
        // Anything the loader finds by an address inside the header area
        // (bound imports, for one) would move away from under that address.
        if (address != 0 && address < limit)
            throw Failure{"data directory " + std::to_string(i) + " lies in the header area"};
    }
    for (std::uint64_t i = oldEnd; i < newEnd; ++i)
        if (i >= kNewHeaderOffset && file[i] != 0)
            throw Failure{"non-zero bytes after the section table at " + Hex(i)};

    std::memmove(&file[kNewHeaderOffset], &file[oldOffset], span);
    // Everything between the DOS stub and the moved headers, the old header
    // copy included, becomes zero: the locator's bytes and the rest up to 256.
    const std::uint64_t clearFrom = std::min(oldOffset, kLocatorOffset);
    std::fill(file.begin() + clearFrom, file.begin() + kNewHeaderOffset, 0);
    Write32(file, kLfanewField, kNewHeaderOffset);
    // A stale checksum would be wrong for the moved headers, and the package
    // builder changes the file again anyway; Windows checks it only for drivers.
    Write32(file, kNewHeaderOffset + 4 + kCoffSize + kChecksumField, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pelayout FILE\n");
        return 2;
    }
    const std::filesystem::path path = argv[1];
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw Failure{"cannot open for reading"};
        std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
        in.close();
        LayOut(file);

        // Written beside it and renamed over it, so a failure leaves no
        // half-written exe behind.
        std::filesystem::path temporary = path;
        temporary += ".pelayout";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
            if (!out.flush()) throw Failure{"cannot write " + temporary.string()};
        }
        std::filesystem::permissions(temporary, std::filesystem::status(path).permissions());
        std::filesystem::rename(temporary, path);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "pelayout: %s: %s\n", path.c_str(), failure.why.c_str());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pelayout: %s: %s\n", path.c_str(), error.what());
        return 1;
    }
    return 0;
}
