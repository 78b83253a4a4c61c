// The few places of a 32-bit PE file that the tools read: the headers, the
// checksum and the certificate-table entry the package builder writes, the
// sections and the resource tree (stubsim reads the manifest from it). Every
// offset is checked against the file before it is used, since --describe
// reads files of any bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace toolcommon {

using Bytes = std::vector<std::uint8_t>;

struct PeSection {
    std::uint32_t virtualAddress, virtualSize, rawPointer, rawSize;
};

struct PeView {
    std::uint32_t headerAt = 0;          // e_lfanew: the PE signature
    std::uint16_t machine = 0, characteristics = 0, subsystem = 0;
    std::uint32_t sectionAlignment = 0, fileAlignment = 0;
    std::size_t optionalAt = 0;          // file offset of the optional header
    std::size_t sectionTableAt = 0;      // of the first 40-byte section header
    std::uint32_t directoryCount = 0;    // data directories the optional header holds
    std::size_t checksumAt = 0;          // file offset of the optional header's checksum
    std::optional<std::size_t> securityEntryAt;  // of data directory 4 (the certificate table)
    std::uint32_t resourceRva = 0, resourceSize = 0;
    std::vector<PeSection> sections;

    // The file offset of length bytes at rva, when a section's raw data holds them all.
    std::optional<std::size_t> OffsetOf(const Bytes& file, std::uint32_t rva, std::uint32_t length) const;
};

// The view of a PE32 image, or an empty one for anything else.
std::optional<PeView> ReadPe(const Bytes& file);

// One resource's data: type and name are ids, or a name for a named entry;
// the first language is taken.
struct PeResource {
    std::size_t offset = 0;  // in the file
    std::uint32_t size = 0;
};
// One resource of the tree: a key is an id, or a name when name is set.
struct PeResourceKey {
    std::uint32_t id = 0;
    std::optional<std::u16string> name;
    bool operator==(const PeResourceKey&) const = default;
};
struct PeResourceItem {
    PeResourceKey type, name;
    std::uint32_t language = 0, codePage = 0;
    Bytes data;
};
// Every resource of the file in tree order, or none when the tree is not
// whole (an entry, a name or a data block outside the file or the tree),
// holds more than a few thousand resources or directories, which no stub
// has, or names its blocks and names so often that their copies would come
// to more than kMostCopiedPerFileByte times the file's size.
constexpr std::uint64_t kMostCopiedPerFileByte = 4;
std::optional<std::vector<PeResourceItem>> ReadResourceTree(const Bytes& file, const PeView& pe);

std::optional<PeResource> FindResource(const Bytes& file, const PeView& pe, std::uint32_t type,
                                       std::uint32_t id, const std::u16string& name = u"");

}  // namespace toolcommon
