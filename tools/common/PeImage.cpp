// Reading a PE32 file's headers and resource tree from its bytes, checked at
// every step: a field that points outside the file ends the walk, never the
// program.
#include "PeImage.h"

#include <algorithm>


namespace toolcommon {

namespace {

std::uint16_t Load16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
std::uint32_t Load32(const std::uint8_t* p) { return Load16(p) | std::uint32_t(Load16(p + 2)) << 16; }

constexpr std::size_t kLfanewAt = 0x3C;
constexpr std::size_t kCoffSize = 20;
constexpr std::size_t kSectionSize = 40;
constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint32_t kResourceDirectory = 2, kSecurityDirectory = 4;
constexpr std::uint32_t kSubdirectoryBit = 0x80000000u;

bool Fits(const Bytes& file, std::uint64_t at, std::uint64_t length) {
    return at <= file.size() && length <= file.size() - at;
}

// One level of the resource tree: the entry whose id (or name) matches, or
// the first entry when any will do. Gives the entry's offset field.
std::optional<std::uint32_t> ResourceEntry(const Bytes& file, std::size_t base, std::uint32_t treeSize,
                                           std::uint32_t directory, std::optional<std::uint32_t> id,
                                           const std::u16string& name) {
    if (directory > treeSize || treeSize - directory < 16 || !Fits(file, base + directory, 16))
        return std::nullopt;
    const std::uint8_t* d = file.data() + base + directory;
    std::uint32_t count = std::uint32_t(Load16(d + 12)) + Load16(d + 14);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint64_t at = std::uint64_t(directory) + 16 + 8u * i;
        if (at + 8 > treeSize || !Fits(file, base + at, 8)) return std::nullopt;
        std::uint32_t key = Load32(file.data() + base + at);
        std::uint32_t target = Load32(file.data() + base + at + 4);
        bool match = !id;
        if (id && !name.empty() && (key & kSubdirectoryBit)) {
            std::uint32_t s = key & ~kSubdirectoryBit;
            if (s <= treeSize && treeSize - s >= 2 && Fits(file, base + s, 2)) {
                std::uint16_t length = Load16(file.data() + base + s);
                if (length == name.size() && std::uint64_t(s) + 2 + 2u * length <= treeSize &&
                    Fits(file, base + s + 2, 2u * length)) {
                    match = true;
                    for (std::size_t k = 0; k < length && match; ++k)
                        match = Load16(file.data() + base + s + 2 + 2 * k) == name[k];
                }
            }
        } else if (id && name.empty()) {
            match = key == *id;
        }
        if (match) return target;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::size_t> PeView::OffsetOf(const Bytes& file, std::uint32_t rva, std::uint32_t length) const {
    for (const PeSection& s : sections) {
        if (rva < s.virtualAddress) continue;
        std::uint64_t into = rva - s.virtualAddress;
        if (into + length > s.rawSize) continue;
        std::uint64_t at = std::uint64_t(s.rawPointer) + into;
        if (!Fits(file, at, length)) return std::nullopt;
        return std::size_t(at);
    }
    return std::nullopt;
}

std::optional<PeView> ReadPe(const Bytes& file) {
    if (!Fits(file, 0, 64) || file[0] != 'M' || file[1] != 'Z') return std::nullopt;
    std::uint32_t pe = Load32(file.data() + kLfanewAt);
    if (!Fits(file, pe, 4 + kCoffSize) || Load32(file.data() + pe) != 0x00004550u) return std::nullopt;
    const std::uint8_t* coff = file.data() + pe + 4;
    std::uint16_t sectionCount = Load16(coff + 2);
    std::uint16_t optionalSize = Load16(coff + 16);
    std::size_t optional = pe + 4 + kCoffSize;
    if (optionalSize < 96 || !Fits(file, optional, optionalSize) ||
        Load16(file.data() + optional) != kPe32Magic)
        return std::nullopt;

    PeView view;
    view.headerAt = pe;
    view.machine = Load16(coff);
    view.characteristics = Load16(coff + 18);
    view.optionalAt = optional;
    view.sectionAlignment = Load32(file.data() + optional + 32);
    view.fileAlignment = Load32(file.data() + optional + 36);
    view.subsystem = Load16(file.data() + optional + 68);
    view.checksumAt = optional + 64;
    std::uint32_t directories = Load32(file.data() + optional + 92);
    view.directoryCount = std::uint32_t(std::min<std::uint64_t>(directories, (optionalSize - 96) / 8));
    auto directory = [&](std::uint32_t index) -> std::optional<std::size_t> {
        std::size_t at = optional + 96 + 8 * std::size_t(index);
        if (index >= directories || at + 8 > optional + optionalSize) return std::nullopt;
        return at;
    };
    view.securityEntryAt = directory(kSecurityDirectory);
    if (auto at = directory(kResourceDirectory)) {
        view.resourceRva = Load32(file.data() + *at);
        view.resourceSize = Load32(file.data() + *at + 4);
    }
    std::size_t table = optional + optionalSize;
    view.sectionTableAt = table;
    if (!Fits(file, table, std::uint64_t(sectionCount) * kSectionSize)) return std::nullopt;
    for (std::size_t i = 0; i < sectionCount; ++i) {
        const std::uint8_t* s = file.data() + table + i * kSectionSize;
        view.sections.push_back({Load32(s + 12), Load32(s + 8), Load32(s + 20),
                                 Load32(s + 16)});
    }
    return view;
}

std::optional<PeResource> FindResource(const Bytes& file, const PeView& pe, std::uint32_t type,
                                       std::uint32_t id, const std::u16string& name) {
    auto base = pe.OffsetOf(file, pe.resourceRva, pe.resourceSize);
    if (!base || pe.resourceSize == 0) return std::nullopt;
    auto level = [&](std::uint32_t directory, std::optional<std::uint32_t> key,
                     const std::u16string& keyName, bool wantDirectory) -> std::optional<std::uint32_t> {
        auto target = ResourceEntry(file, *base, pe.resourceSize, directory, key, keyName);
        if (!target || bool(*target & kSubdirectoryBit) != wantDirectory) return std::nullopt;
        return *target & ~kSubdirectoryBit;
    };
    auto names = level(0, type, u"", true);
    if (!names) return std::nullopt;
    auto languages = level(*names, id, name, true);
    if (!languages) return std::nullopt;
    auto entry = level(*languages, std::nullopt, u"", false);
    if (!entry || *entry > pe.resourceSize || pe.resourceSize - *entry < 16 ||
        !Fits(file, *base + *entry, 16))
        return std::nullopt;
    std::uint32_t rva = Load32(file.data() + *base + *entry);
    std::uint32_t size = Load32(file.data() + *base + *entry + 4);
    auto at = pe.OffsetOf(file, rva, size);
    if (!at) return std::nullopt;
    return PeResource{*at, size};
}

std::optional<std::vector<PeResourceItem>> ReadResourceTree(const Bytes& file, const PeView& pe) {
    auto base = pe.OffsetOf(file, pe.resourceRva, pe.resourceSize);
    if (!base || pe.resourceSize < 16) return std::nullopt;
    const std::uint32_t treeSize = pe.resourceSize;
    // A tree whose entries all point at one directory would multiply at
    // every level; a stub has a handful of resources.
    constexpr std::size_t kMostItems = 4096;
    // Entries that all name one data block, or one long name, would multiply
    // the bytes copied out of the file instead (each item holds its type's
    // and its name's names as well as its data): a tree whose blocks do not
    // overlap copies little more than the file once, so more than a few
    // times its size is a tree made to multiply, not a program's.
    const std::uint64_t mostCopied = kMostCopiedPerFileByte * std::uint64_t(file.size());
    std::uint64_t copied = 0;
    auto copy = [&](std::uint64_t bytes) { return (copied += bytes) <= mostCopied; };
    std::vector<PeResourceItem> items;
    std::size_t directoriesRead = 0;
    auto at = [&](std::uint64_t offset, std::uint64_t length) {
        return offset <= treeSize && length <= treeSize - offset && Fits(file, *base + offset, length);
    };
    auto keyOf = [&](std::uint32_t raw) -> std::optional<PeResourceKey> {
        if (!(raw & kSubdirectoryBit)) return PeResourceKey{raw, std::nullopt};
        std::uint32_t s = raw & ~kSubdirectoryBit;
        if (!at(s, 2)) return std::nullopt;
        std::uint16_t length = Load16(file.data() + *base + s);
        if (!at(std::uint64_t(s) + 2, 2u * length) || !copy(2u * length)) return std::nullopt;
        std::u16string name;
        for (std::size_t k = 0; k < length; ++k) name += char16_t(Load16(file.data() + *base + s + 2 + 2 * k));
        return PeResourceKey{0, name};
    };
    // The entries of one directory: (key, target) pairs.
    auto entries = [&](std::uint32_t directory)
        -> std::optional<std::vector<std::pair<PeResourceKey, std::uint32_t>>> {
        if (!at(directory, 16) || ++directoriesRead > kMostItems) return std::nullopt;
        const std::uint8_t* d = file.data() + *base + directory;
        std::uint32_t count = std::uint32_t(Load16(d + 12)) + Load16(d + 14);
        if (!at(std::uint64_t(directory) + 16, 8ull * count)) return std::nullopt;
        std::vector<std::pair<PeResourceKey, std::uint32_t>> list;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint8_t* e = d + 16 + 8 * i;
            auto key = keyOf(Load32(e));
            if (!key) return std::nullopt;
            list.emplace_back(*key, Load32(e + 4));
        }
        return list;
    };
    auto types = entries(0);
    if (!types) return std::nullopt;
    for (const auto& [type, typeTarget] : *types) {
        if (!(typeTarget & kSubdirectoryBit)) return std::nullopt;
        auto names = entries(typeTarget & ~kSubdirectoryBit);
        if (!names) return std::nullopt;
        for (const auto& [name, nameTarget] : *names) {
            if (!(nameTarget & kSubdirectoryBit)) return std::nullopt;
            auto languages = entries(nameTarget & ~kSubdirectoryBit);
            if (!languages) return std::nullopt;
            for (const auto& [language, dataEntry] : *languages) {
                if ((dataEntry & kSubdirectoryBit) || language.name || !at(dataEntry, 16)) return std::nullopt;
                const std::uint8_t* e = file.data() + *base + dataEntry;
                std::uint32_t rva = Load32(e), size = Load32(e + 4);
                auto offset = pe.OffsetOf(file, rva, size);
                auto nameBytes = [](const PeResourceKey& k) { return k.name ? 2 * k.name->size() : 0; };
                if (!offset || items.size() == kMostItems || !copy(size + nameBytes(type) + nameBytes(name)))
                    return std::nullopt;
                items.push_back({type, name, language.id, Load32(e + 8),
                                 Bytes(file.begin() + std::ptrdiff_t(*offset),
                                       file.begin() + std::ptrdiff_t(*offset + size))});
            }
        }
    }
    return items;
}

}  // namespace toolcommon
