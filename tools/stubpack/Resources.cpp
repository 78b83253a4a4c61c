// The resource section written afresh, and the stub's headers that describe
// it and the relocations after it.
#include "Resources.h"

#include <algorithm>
#include <map>

#include "Icon.h"
#include "Text.h"
#include "VersionBlock.h"
#include "package/StubTypes.h"

namespace stubpack {

namespace {

constexpr std::uint32_t kSubdirectoryBit = 0x80000000u;
constexpr std::uint32_t kResourceDirectory = 2, kSecurityDirectory = 4, kRelocationDirectory = 5;
const char* const kAsBuilt = "give the stub as built (Stub32.exe)";

// Windows looks names up by a binary search over the named entries, then
// ids over the rest: named first, each part in ascending order.
bool KeyBefore(const toolcommon::PeResourceKey& a, const toolcommon::PeResourceKey& b) {
    if (bool(a.name) != bool(b.name)) return bool(a.name);
    if (a.name) return *a.name < *b.name;
    return a.id < b.id;
}

std::size_t Align(std::size_t at, std::size_t to) { return (at + to - 1) / to * to; }

std::uint64_t Align64(std::uint64_t at, std::uint32_t to) { return (at + to - 1) / to * to; }

std::uint32_t Align32(std::uint64_t at, std::uint32_t to) { return std::uint32_t(Align64(at, to)); }

void Put32(Bytes& b, std::size_t at, std::uint32_t v) { stub::StoreU32(b.data() + at, v); }

bool PowerOfTwo(std::uint32_t v) { return v && !(v & (v - 1)); }

constexpr std::uint64_t kAddressSpace = 1ull << 32;

// The section's name as its header holds it, for a message.
std::string SectionName(const Bytes& stub, const toolcommon::PeView& pe, std::size_t index) {
    std::string name;
    for (std::size_t k = 0; k < 8; ++k) {
        const std::uint8_t c = stub[pe.sectionTableAt + 40 * index + k];
        if (c == 0) break;
        name += c >= 0x20 && c < 0x7F ? char(c) : '?';
    }
    return name;
}

// Every section's raw bytes lie inside the file and after the headers, and
// no section reaches past 4 GiB of addresses, all reckoned in 64 bits (a
// 32-bit pointer plus a size can wrap to a small number). The rebuild copies
// the stub up to the resources' raw bytes and writes the new values into
// that copy's headers, so resources inside the headers would put those
// writes past its end, and raw bytes outside the file would be copied from
// beyond it. The resource section is held to it even when it claims no raw
// bytes, since the copy starts from its pointer all the same.
void CheckSectionBounds(const Bytes& stub, const toolcommon::PeView& pe, std::size_t resources) {
    const std::uint64_t tableEnd = pe.sectionTableAt + 40ull * pe.sections.size();
    const std::uint64_t headersEnd = std::max<std::uint64_t>(tableEnd, stub::LoadU32(stub.data() + pe.optionalAt + 60));
    for (std::size_t i = 0; i < pe.sections.size(); ++i) {
        const toolcommon::PeSection& s = pe.sections[i];
        const std::string which = "the stub's section " + std::to_string(i + 1) + " of " +
                                  std::to_string(pe.sections.size()) + " (" + SectionName(stub, pe, i) + ")";
        const std::uint64_t rawEnd = std::uint64_t(s.rawPointer) + s.rawSize;
        const bool hasBytes = s.rawSize || i == resources;
        if (hasBytes && s.rawPointer < headersEnd)
            throw Error(which + " starts at byte " + std::to_string(s.rawPointer) + ", inside its headers (bytes 0 to " +
                        std::to_string(headersEnd - 1) + "); " + kAsBuilt);
        if (hasBytes && rawEnd > stub.size())
            throw Error(which + " has " + std::to_string(s.rawSize) + " raw bytes at byte " +
                        std::to_string(s.rawPointer) + ", past the end of the stub's " + std::to_string(stub.size()) +
                        " bytes; " + kAsBuilt);
        if (std::uint64_t(s.virtualAddress) + std::max(s.virtualSize, s.rawSize) > kAddressSpace)
            throw Error(which + " reaches past 4 GiB of addresses; " + kAsBuilt);
    }
}

}  // namespace

Bytes WriteResourceTree(std::vector<toolcommon::PeResourceItem> items, std::uint32_t sectionRva) {
    std::stable_sort(items.begin(), items.end(), [](const toolcommon::PeResourceItem& a, const toolcommon::PeResourceItem& b) {
        if (!(a.type == b.type)) return KeyBefore(a.type, b.type);
        if (!(a.name == b.name)) return KeyBefore(a.name, b.name);
        return a.language < b.language;
    });
    // The tree's shape: types, the names of each type, the items of each name.
    struct NameNode { toolcommon::PeResourceKey key; std::vector<std::size_t> items; };
    struct TypeNode { toolcommon::PeResourceKey key; std::vector<NameNode> names; };
    std::vector<TypeNode> types;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (types.empty() || !(types.back().key == items[i].type)) types.push_back({items[i].type, {}});
        auto& names = types.back().names;
        if (names.empty() || !(names.back().key == items[i].name)) names.push_back({items[i].name, {}});
        names.back().items.push_back(i);
    }
    auto directorySize = [](std::size_t entries) { return 16 + 8 * entries; };
    auto named = [](const auto& list) {
        return std::size_t(std::count_if(list.begin(), list.end(), [](const auto& n) { return bool(n.key.name); }));
    };

    // Where everything goes: the directories level by level, the data
    // entries, the names, the data.
    std::size_t at = directorySize(types.size());
    std::vector<std::size_t> typeAt, nameAt;
    for (const TypeNode& t : types) {
        typeAt.push_back(at);
        at += directorySize(t.names.size());
    }
    for (const TypeNode& t : types)
        for (const NameNode& n : t.names) {
            nameAt.push_back(at);
            at += directorySize(n.items.size());
        }
    const std::size_t entriesAt = at;
    at += 16 * items.size();
    std::map<std::u16string, std::size_t> stringAt;
    for (const TypeNode& t : types) {
        if (t.key.name && !stringAt.count(*t.key.name)) stringAt[*t.key.name] = 0;
        for (const NameNode& n : t.names)
            if (n.key.name && !stringAt.count(*n.key.name)) stringAt[*n.key.name] = 0;
    }
    for (auto& [name, place] : stringAt) {
        place = at;
        at += 2 + 2 * name.size();
    }
    std::vector<std::size_t> dataAt;
    for (const toolcommon::PeResourceItem& item : items) {
        at = Align(at, 8);
        dataAt.push_back(at);
        at += item.data.size();
    }
    if (at >= 0x7FFFFFFF) throw Error("the resources come to " + std::to_string(at) + " bytes; the stub holds far fewer");

    Bytes tree(at, 0);
    auto directory = [&](std::size_t where, std::size_t namedCount, std::size_t total) {
        stub::StoreU16(tree.data() + where + 12, std::uint16_t(namedCount));
        stub::StoreU16(tree.data() + where + 14, std::uint16_t(total - namedCount));
    };
    auto entry = [&](std::size_t where, const toolcommon::PeResourceKey& key, std::uint32_t target) {
        Put32(tree, where, key.name ? kSubdirectoryBit | std::uint32_t(stringAt[*key.name]) : key.id);
        Put32(tree, where + 4, target);
    };
    directory(0, named(types), types.size());
    std::size_t nameIndex = 0, itemIndex = 0;
    for (std::size_t t = 0; t < types.size(); ++t) {
        entry(16 + 8 * t, types[t].key, kSubdirectoryBit | std::uint32_t(typeAt[t]));
        directory(typeAt[t], named(types[t].names), types[t].names.size());
        for (std::size_t n = 0; n < types[t].names.size(); ++n, ++nameIndex) {
            const NameNode& name = types[t].names[n];
            entry(typeAt[t] + 16 + 8 * n, name.key, kSubdirectoryBit | std::uint32_t(nameAt[nameIndex]));
            directory(nameAt[nameIndex], 0, name.items.size());
            for (std::size_t k = 0; k < name.items.size(); ++k, ++itemIndex) {
                const toolcommon::PeResourceItem& item = items[name.items[k]];
                const std::size_t dataEntry = entriesAt + 16 * name.items[k];
                entry(nameAt[nameIndex] + 16 + 8 * k, {item.language, std::nullopt}, std::uint32_t(dataEntry));
                Put32(tree, dataEntry, sectionRva + std::uint32_t(dataAt[name.items[k]]));
                Put32(tree, dataEntry + 4, std::uint32_t(item.data.size()));
                Put32(tree, dataEntry + 8, item.codePage);
            }
        }
    }
    for (const auto& [name, place] : stringAt) {
        stub::StoreU16(tree.data() + place, std::uint16_t(name.size()));
        for (std::size_t k = 0; k < name.size(); ++k) stub::StoreU16(tree.data() + place + 2 + 2 * k, name[k]);
    }
    for (std::size_t i = 0; i < items.size(); ++i)
        std::copy(items[i].data.begin(), items[i].data.end(), tree.begin() + std::ptrdiff_t(dataAt[i]));
    return tree;
}

Bytes ReplaceResources(const Bytes& stub, const std::vector<toolcommon::PeResourceItem>& items) {
    auto pe = toolcommon::ReadPe(stub);
    if (!pe || pe->resourceRva == 0) throw Error(std::string("the stub has no resources; ") + kAsBuilt);
    if (!PowerOfTwo(pe->fileAlignment) || !PowerOfTwo(pe->sectionAlignment) ||
        pe->fileAlignment > pe->sectionAlignment)
        throw Error(std::string("the stub's section alignment cannot be read; ") + kAsBuilt);
    const auto& sections = pe->sections;
    std::size_t r = 0;
    while (r < sections.size() && sections[r].virtualAddress != pe->resourceRva) ++r;
    if (r == sections.size())
        throw Error(std::string("the stub's resources do not start a section; ") + kAsBuilt);
    CheckSectionBounds(stub, *pe, r);

    auto directory = [&](std::uint32_t index) -> std::optional<std::size_t> {
        if (index >= pe->directoryCount) return std::nullopt;
        return pe->optionalAt + 96 + 8 * std::size_t(index);
    };
    auto relocationsAt = directory(kRelocationDirectory);
    std::uint32_t relocationRva = relocationsAt ? stub::LoadU32(stub.data() + *relocationsAt) : 0;
    // Only the relocations may follow the resources: nothing else may hold an
    // address that the move would change.
    const bool relocationsLast = r + 2 == sections.size() && relocationRva != 0 &&
                                 sections[r + 1].virtualAddress == relocationRva &&
                                 sections[r + 1].rawPointer >= std::uint64_t(sections[r].rawPointer) + sections[r].rawSize;
    if (r + 1 != sections.size() && !relocationsLast)
        throw Error(std::string("the stub's resource section is followed by sections other than its "
                                "relocations; ") + kAsBuilt);
    if (auto security = directory(kSecurityDirectory);
        security && (stub::LoadU32(stub.data() + *security) || stub::LoadU32(stub.data() + *security + 4)))
        throw Error("the stub is signed, and packing would break its signature; pack the unsigned stub, "
                    "then sign the package");
    for (std::uint32_t d = 0; d < pe->directoryCount; ++d) {
        if (d == kResourceDirectory || d == kRelocationDirectory || d == kSecurityDirectory) continue;
        if (stub::LoadU32(stub.data() + *directory(d)) >= pe->resourceRva)
            throw Error("the stub's data directory " + std::to_string(d) + " lies after its resources; " +
                        kAsBuilt);
    }
    const toolcommon::PeSection& last = sections.back();
    if (std::uint64_t(last.rawPointer) + last.rawSize != stub.size())
        throw Error("the stub has bytes after its last section (a package, or a signature?); " +
                    std::string(kAsBuilt));

    const toolcommon::PeSection& old = sections[r];
    Bytes tree = WriteResourceTree(items, old.virtualAddress);
    // The image's end with the new resources, and the relocations moved
    // after them, in 64 bits: the headers take it only below 4 GiB.
    std::uint64_t imageEnd = std::uint64_t(old.virtualAddress) + tree.size();
    if (relocationsLast) imageEnd = Align64(imageEnd, pe->sectionAlignment) + sections[r + 1].virtualSize;
    if (Align64(imageEnd, pe->sectionAlignment) >= kAddressSpace)
        throw Error("the stub's resources, " + std::to_string(tree.size()) + " bytes at address " +
                    Hex(old.virtualAddress, 8) + ", would reach past 4 GiB of addresses; " + kAsBuilt);
    const std::uint32_t rawSize = Align32(tree.size(), pe->fileAlignment);
    Bytes out(stub.begin(), stub.begin() + std::ptrdiff_t(old.rawPointer));
    out.insert(out.end(), tree.begin(), tree.end());
    out.resize(std::size_t(old.rawPointer) + rawSize, 0);

    const std::size_t header = pe->sectionTableAt + 40 * r;
    Put32(out, header + 8, std::uint32_t(tree.size()));
    Put32(out, header + 16, rawSize);
    std::uint32_t end = old.virtualAddress + std::uint32_t(tree.size());
    if (relocationsLast) {
        const toolcommon::PeSection& relocations = sections[r + 1];
        const std::uint32_t rva = Align32(end, pe->sectionAlignment);
        const std::uint32_t raw = old.rawPointer + rawSize;
        out.insert(out.end(), stub.begin() + std::ptrdiff_t(relocations.rawPointer),
                   stub.begin() + std::ptrdiff_t(relocations.rawPointer + relocations.rawSize));
        Put32(out, header + 40 + 12, rva);
        Put32(out, header + 40 + 20, raw);
        Put32(out, *relocationsAt, rva);
        end = rva + relocations.virtualSize;
    }
    Put32(out, *directory(kResourceDirectory) + 4, std::uint32_t(tree.size()));
    Put32(out, pe->optionalAt + 56, Align32(end, pe->sectionAlignment));  // SizeOfImage
    const std::uint32_t initialised = stub::LoadU32(stub.data() + pe->optionalAt + 8);
    Put32(out, pe->optionalAt + 8, initialised - old.rawSize + rawSize);
    return out;
}

bool ChangesResources(const PackOptions& options) {
    return !options.version.strings.empty() || options.version.fileVersion || options.version.productVersion ||
           options.manifestDescription || options.icon || options.progressCaption || options.progressText;
}

Bytes ProgressTexts(const std::optional<std::string>& caption, const std::optional<std::string>& line) {
    Bytes bytes(stub::kProgressResourceSize, 0);
    auto put = [&](const std::optional<std::string>& text, const char* option, std::size_t field) {
        if (!text) return;
        std::u16string units;
        try {
            units = Utf8ToUtf16(*text);
        } catch (const Error& e) {
            throw Error(std::string(option) + ": " + e.what());
        }
        if (units.size() > stub::kProgressTextLimit)
            throw Error(std::string(option) + ": " + std::to_string(units.size()) +
                        " UTF-16 units, more than the " + std::to_string(stub::kProgressTextLimit) +
                        " that the progress window's one line holds");
        for (std::size_t i = 0; i < units.size(); ++i) {
            if (units[i] < 0x20)
                throw Error(std::string(option) + ": character " + std::to_string(i + 1) +
                            " is a control character; the progress window shows one line");
            bytes[2 * (field + i)] = std::uint8_t(units[i]);
            bytes[2 * (field + i) + 1] = std::uint8_t(units[i] >> 8);
        }
    };
    put(caption, "--progress-caption", 0);
    put(line, "--progress-text", stub::kProgressField);
    return bytes;
}

Bytes RebuildResources(const Bytes& stub, const PackOptions& options) {
    auto pe = toolcommon::ReadPe(stub);
    if (!pe || pe->resourceRva == 0) {
        if (!ChangesResources(options)) return stub;
        throw Error(std::string("the stub has no resources for the version block or the icon; ") + kAsBuilt);
    }
    auto items = toolcommon::ReadResourceTree(stub, *pe);
    if (!items) throw Error(std::string("the stub's resources cannot be read; ") + kAsBuilt);

    auto find = [&](std::uint32_t type) {
        return std::find_if(items->begin(), items->end(), [&](const toolcommon::PeResourceItem& r) {
            return r.type == toolcommon::PeResourceKey{type, std::nullopt} && r.name == toolcommon::PeResourceKey{1, std::nullopt};
        });
    };
    if (auto version = find(kRtVersion); version != items->end())
        version->data = ApplyVersionValues(version->data, options.version);
    else if (!options.version.strings.empty() || options.version.fileVersion || options.version.productVersion)
        throw Error(std::string("the stub has no version block; ") + kAsBuilt);
    if (options.manifestDescription) {
        auto manifest = find(kRtManifest);
        if (manifest == items->end())
            throw Error(std::string("--manifest-description: the stub has no manifest; ") + kAsBuilt);
        manifest->data = ReplaceManifestDescription(manifest->data, *options.manifestDescription);
    }
    if (options.icon) ReplaceIconGroup(*items, *options.icon);
    if (options.progressCaption || options.progressText) {
        PeResourceItem texts{{kRtRcData, std::nullopt}, {stub::kProgressResourceId, std::nullopt}, 1033, 0,
                             ProgressTexts(options.progressCaption, options.progressText)};
        auto old = find(kRtRcData);
        if (old != items->end())
            *old = texts;
        else
            items->push_back(texts);
    }
    return ReplaceResources(stub, *items);
}

}  // namespace stubpack
