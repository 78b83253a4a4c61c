// stubpack --describe: every record field of a file of any bytes, with what
// the bytes say about the CRC, the length, the messages and a signature, and
// the verdict that its exit code gives: no package, a damaged one, a
// signature that does not hold, or none of these.
#include <algorithm>
#include <cstring>
#include <optional>
#include <iterator>
#include <ostream>
#include <sstream>
#include <vector>

#include "Records.h"
#include "Resources.h"
#include "Signature.h"
#include "StubPack.h"
#include "Text.h"
#include "VersionBlock.h"

namespace stubpack {

namespace {

using stub::PackageHeader;
using stub::PackageLocator;

// The message's text; false when it runs past the end of the file.
bool DescribeText(std::ostream& out, const Bytes& file, const stub::MessageRef& ref, const char* name) {
    std::uint64_t end = std::uint64_t(ref.textOffset) + 2u * ref.textLength;
    out << name << ".text = ";
    if (end > file.size()) {
        out << "# runs past the end of the file\n";
        return false;
    }
    std::u16string units;
    for (std::size_t i = 0; i < ref.textLength; ++i)
        units += char16_t(stub::LoadU16(file.data() + ref.textOffset + 2 * i));
    out << Escaped(toolcommon::Utf8FromUtf16(units)) << "\n";
    return true;
}

// Why bytes 128 to 151 are no locator, when the file's own structure holds
// them: the PE header of a program linked without room for a locator, or
// the Rich header that one linker writes after the DOS stub (from "DanS",
// masked with its key, to "Rich" and the key). The stub's PE header starts
// at 256, and it has no Rich header.
std::optional<std::string> NotALocator(const Bytes& file) {
    if (file.size() < 64 || file[0] != 'M' || file[1] != 'Z') return std::nullopt;
    const std::uint32_t pe = stub::LoadU32(file.data() + 0x3C);
    if (pe < LocatorEnd && std::uint64_t(pe) + 4 <= file.size() && stub::LoadU32(file.data() + pe) == 0x00004550u)
        return "bytes 128 to 151 are part of the PE header at byte " + std::to_string(pe) + ", not a locator";
    const std::size_t end = std::min<std::uint64_t>(pe, file.size());
    for (std::size_t rich = 64; rich + 8 <= end; rich += 4) {
        if (stub::LoadU32(file.data() + rich) != 0x68636952u) continue;  // "Rich"
        const std::uint32_t key = stub::LoadU32(file.data() + rich + 4);
        for (std::size_t start = 64; start < rich; start += 4)
            if ((stub::LoadU32(file.data() + start) ^ key) == 0x536E6144u)  // "DanS"
                if (start < LocatorEnd && rich + 8 > stub::PackageLocatorOffset)
                    return "bytes 128 to 151 are part of the linker's Rich header (bytes " + std::to_string(start) +
                           " to " + std::to_string(rich + 7) + "), not a locator";
        break;
    }
    return std::nullopt;
}

std::string Dotted(const Bytes& fixed, std::size_t at) {
    std::uint32_t high = stub::LoadU32(fixed.data() + at), low = stub::LoadU32(fixed.data() + at + 4);
    return std::to_string(high >> 16) + "." + std::to_string(high & 0xFFFF) + "." + std::to_string(low >> 16) +
           "." + std::to_string(low & 0xFFFF);
}

// What Windows shows of the file: its version block, the images of its
// icon group and its manifest's description, as far as the bytes hold them.
void DescribeResources(std::ostream& out, const Bytes& file) {
    auto pe = toolcommon::ReadPe(file);
    if (!pe || pe->resourceRva == 0) {
        out << "resources = none\n";
        return;
    }
    auto items = toolcommon::ReadResourceTree(file, *pe);
    if (!items) {
        out << "resources =   # the resource tree cannot be read: a part lies outside the file, or its entries "
               "repeat it beyond any program's\n";
        return;
    }
    out << "resources = " << items->size() << "\n";
    auto find = [&](std::uint32_t type, const toolcommon::PeResourceKey& name) -> const toolcommon::PeResourceItem* {
        for (const toolcommon::PeResourceItem& r : *items)
            if (r.type == toolcommon::PeResourceKey{type, std::nullopt} && r.name == name) return &r;
        return nullptr;
    };
    if (const toolcommon::PeResourceItem* block = find(kRtVersion, {1, std::nullopt})) {
        if (auto root = ParseVersionBlock(block->data)) {
            out << "version.fileVersion = " << Dotted(root->value, 8) << "\n";
            out << "version.productVersion = " << Dotted(root->value, 16) << "\n";
            for (const VersionNode& info : root->children)
                for (const VersionNode& table : info.children)
                    for (const VersionNode& entry : table.children) {
                        if (info.key != u"StringFileInfo") continue;
                        std::u16string value;
                        for (std::size_t i = 0; i + 1 < entry.value.size(); i += 2)
                            value += char16_t(stub::LoadU16(entry.value.data() + i));
                        out << "version." << toolcommon::Utf8FromUtf16(entry.key) << " = " << Escaped(toolcommon::Utf8FromUtf16(value))
                            << "\n";
                    }
        } else {
            out << "version =   # the version block cannot be read\n";
        }
    }
    if (const toolcommon::PeResourceItem* group = find(kRtGroupIcon, {0, u"MAINICON"})) {
        const Bytes& g = group->data;
        std::string images;
        std::size_t count = g.size() >= 6 ? stub::LoadU16(g.data() + 4) : 0;
        for (std::size_t i = 0; i < count && 6 + 14 * (i + 1) <= g.size(); ++i) {
            const std::uint8_t* e = g.data() + 6 + 14 * i;
            const toolcommon::PeResourceItem* image = find(kRtIcon, {stub::LoadU16(e + 12), std::nullopt});
            images += (images.empty() ? "" : ", ") + std::to_string(e[0] ? e[0] : 256) + "x" +
                      std::to_string(e[1] ? e[1] : 256) + " " + std::to_string(stub::LoadU16(e + 6)) + "-bit" +
                      (!image ? " (no image)"
                       : image->data.size() >= 4 && image->data[1] == 'P' && image->data[2] == 'N' ? " PNG"
                                                                                                   : "");
        }
        out << "icon = " << (images.empty() ? "none" : images) << "\n";
    }
    if (const toolcommon::PeResourceItem* manifest = find(kRtManifest, {1, std::nullopt})) {
        std::string text(manifest->data.begin(), manifest->data.end());
        std::size_t from = text.find("<description>"), to = text.find("</description>");
        if (from != std::string::npos && to != std::string::npos && to > from)
            out << "manifest.description = " << Escaped(text.substr(from + 13, to - from - 13)) << "\n";
    }
}

}  // namespace

Description Describe(const Bytes& file) {
    Description d;
    std::ostringstream fields;
    // Where the records and the bytes disagree, as a run of the stub would
    // find it before or while it unpacks.
    std::vector<std::string> damage;
    std::optional<std::string> noPackage;
    if (file.size() < LocatorEnd)
        noPackage = "the file is " + std::to_string(file.size()) + " bytes, too short for a locator at offset 128";
    else
        noPackage = NotALocator(file);
    // Bytes that are no locator are not shown as one.
    const bool locatorShown = !noPackage;

    PackageLocator locator{};
    bool headerReadable = false;
    PackageHeader header{};
    if (locatorShown) {
        locator = stub::ParsePackageLocator(file.data() + stub::PackageLocatorOffset);
        if (locator.headerOffset == 0) noPackage = "headerOffset is 0: no package attached";
        headerReadable = locator.headerOffset != 0 &&
                         std::uint64_t(locator.headerOffset) + stub::PackageHeaderSize <= file.size();
        if (headerReadable) header = stub::ParsePackageHeader(file.data() + locator.headerOffset);
    }

    auto note = [&](const FieldInfo& f) -> std::string {
        std::string name = f.name;
        auto damaged = [&](std::string why) {
            damage.push_back(why);
            return why;
        };
        if (name == "headerOffset") {
            if (locator.headerOffset == 0) return "no package attached";
            if (!headerReadable) return damaged("the 70-byte header does not fit in the file");
        } else if (name == "expectedCrc") {
            if (locator.headerOffset == 0) return "";
            std::uint64_t end = std::uint64_t(locator.headerOffset) + locator.crcLength;
            if (locator.crcLength >= OffsetLimit) return damaged("crcLength of 2 GiB or more");
            if (end > file.size()) return damaged("the CRC block runs past the end of the file");
            std::uint32_t actual = BlockCrc(file, locator.headerOffset, locator.crcLength);
            if (actual != locator.expectedCrc) {
                damage.push_back("the block CRC differs");
                return "block CRC " + Hex(actual, 8) + ": differs";
            }
            return "block CRC " + Hex(actual, 8) + ": matches";
        } else if (name == "expectedFileSize") {
            if (locator.headerOffset == 0) return "";
            if (locator.detachedSize) return "not used: detached";
            if (locator.expectedFileSize <= stub::i64(file.size())) return "the file reaches it";
            damage.push_back("the file is shorter than expectedFileSize");
            return "longer than the file";
        } else if (name == "detachedSize") {
            if (!locator.detachedSize) return "not detached";
            if (locator.headerOffset == 0) return "detached";
            if (locator.detachedSize <= file.size()) return "detached; the file reaches it";
            damage.push_back("the file is shorter than detachedSize");
            return "detached; longer than the file";
        }
        if (!headerReadable) return "";
        if (name == "lzmaProps") {
            std::uint8_t b = header.lzmaProperties[0];
            if (b > 224) damage.push_back("lzmaProps byte 0 is above 224");
            return "lc " + std::to_string(b % 9) + ", lp " + std::to_string((b / 9) % 5) + ", pb " +
                   std::to_string(b / 45) + ", dictionary " +
                   std::to_string(stub::LoadU32(header.lzmaProperties + 1)) + (b > 224 ? "; byte 0 above 224" : "");
        }
        if (name == "supportedWindows") return WindowsNames(header.supportedWindows);
        auto variantNote = [&](const stub::InstallerVariant& v, bool is64) -> std::string {
            if (v.dataOffset == 0) return "none";
            if (is64 && v.dataOffset == stub::No64BitAllowed)
                return "none, and the 32-bit installer must not run on 64-bit Windows";
            if (std::uint64_t(v.dataOffset) + v.packedSize > file.size()) {
                damage.push_back(std::string(is64 ? "installer64" : "installer32") +
                                 "'s packed data runs past the end of the file");
                return "the packed data runs past the end of the file";
            }
            return "";
        };
        if (name == "installer32.dataOffset") return variantNote(header.installer32, false);
        if (name == "installer64.dataOffset") return variantNote(header.installer64, true);
        return "";
    };

    for (std::size_t i = 0; locatorShown && i < Fields().size(); ++i) {
        const FieldInfo& f = Fields()[i];
        if (!f.described) continue;
        if (i >= kLocatorFieldCount && !headerReadable) continue;
        fields << f.name << " = ";
        if (f.bytes) {
            fields << HexBytes(f.bytes(locator, header), f.byteCount);
        } else {
            std::uint64_t v = f.get(locator, header);
            if (f.kind == Kind::I64) fields << stub::i64(v);
            else if (f.hex) fields << Hex(v, f.kind == Kind::U64 ? 16 : 8);
            else fields << v;
        }
        std::string n = note(f);
        if (!n.empty()) fields << "  # " << n;
        fields << "\n";
        auto text = [&](const stub::MessageRef& ref, const char* message) {
            if (!DescribeText(fields, file, ref, message))
                damage.push_back(std::string(message) + "'s text runs past the end of the file");
        };
        if (std::string_view(f.name) == "bitnessMessage.textLength") text(header.bitnessMessage, "bitnessMessage");
        if (std::string_view(f.name) == "windowsMessage.textLength") text(header.windowsMessage, "windowsMessage");
    }
    const SignatureInfo signature = ReadSignature(file);

    std::ostringstream out;
    out << "fileLength = " << file.size() << "\n";
    if (noPackage) {
        out << "package = none  # " << *noPackage << "\n";
        d.exitCode = kNoPackage;
    } else if (!damage.empty()) {
        out << "package = damaged  # ";
        for (std::size_t i = 0; i < damage.size(); ++i) out << (i ? "; " : "") << damage[i];
        out << "\n";
        d.exitCode = kDamagedPackage;
    } else {
        out << "package = whole  # the CRC matches, the file reaches its length, every region lies inside it\n";
        if (!SignatureHolds(signature)) d.exitCode = kSignatureFails;
    }
    out << fields.str();
    if (!noPackage && file.size() > stub::PackageFlagsOffset) {
        std::uint8_t flags = file[stub::PackageFlagsOffset];
        out << "flags = " << Hex(flags, 2) << "  # "
            << (flags & stub::PackageFlagExitCodeZero
                    ? "every run ends with exit code 0 (--exit-code-zero)"
                    : "the run ends with the installer's exit code, or that of what failed")
            << "\n";
    }
    out << "signature = " << DescribeSignature(signature) << "\n";
    DescribeResources(out, file);
    d.text = out.str();
    return d;
}

std::string DescribePackage(const Bytes& file) { return Describe(file).text; }

}  // namespace stubpack
