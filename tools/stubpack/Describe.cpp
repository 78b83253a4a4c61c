// stubpack --describe: every record field of a file of any bytes, with what
// the bytes say about the CRC, the length, the messages and a signature.
#include <cstring>
#include <iterator>
#include <ostream>
#include <sstream>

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

void DescribeText(std::ostream& out, const Bytes& file, const stub::MessageRef& ref, const char* name) {
    std::uint64_t end = std::uint64_t(ref.textOffset) + 2u * ref.textLength;
    out << name << ".text = ";
    if (end > file.size()) {
        out << "# runs past the end of the file\n";
        return;
    }
    std::u16string units;
    for (std::size_t i = 0; i < ref.textLength; ++i)
        units += char16_t(stub::LoadU16(file.data() + ref.textOffset + 2 * i));
    out << Escaped(Utf16ToUtf8Lossy(units)) << "\n";
}

std::string Dotted(const Bytes& fixed, std::size_t at) {
    std::uint32_t high = stub::LoadU32(fixed.data() + at), low = stub::LoadU32(fixed.data() + at + 4);
    return std::to_string(high >> 16) + "." + std::to_string(high & 0xFFFF) + "." + std::to_string(low >> 16) +
           "." + std::to_string(low & 0xFFFF);
}

// What Windows shows of the file: its version block, the images of its
// icon group and its manifest's description, as far as the bytes hold them.
void DescribeResources(std::ostream& out, const Bytes& file) {
    auto pe = ReadPe(file);
    if (!pe || pe->resourceRva == 0) {
        out << "resources = none\n";
        return;
    }
    auto items = ReadResourceTree(file, *pe);
    if (!items) {
        out << "resources =   # the resource tree runs outside the file\n";
        return;
    }
    out << "resources = " << items->size() << "\n";
    auto find = [&](std::uint32_t type, const PeResourceKey& name) -> const PeResourceItem* {
        for (const PeResourceItem& r : *items)
            if (r.type == PeResourceKey{type, std::nullopt} && r.name == name) return &r;
        return nullptr;
    };
    if (const PeResourceItem* block = find(kRtVersion, {1, std::nullopt})) {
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
                        out << "version." << Utf16ToUtf8Lossy(entry.key) << " = " << Escaped(Utf16ToUtf8Lossy(value))
                            << "\n";
                    }
        } else {
            out << "version =   # the version block cannot be read\n";
        }
    }
    if (const PeResourceItem* group = find(kRtGroupIcon, {0, u"MAINICON"})) {
        const Bytes& g = group->data;
        std::string images;
        std::size_t count = g.size() >= 6 ? stub::LoadU16(g.data() + 4) : 0;
        for (std::size_t i = 0; i < count && 6 + 14 * (i + 1) <= g.size(); ++i) {
            const std::uint8_t* e = g.data() + 6 + 14 * i;
            const PeResourceItem* image = find(kRtIcon, {stub::LoadU16(e + 12), std::nullopt});
            images += (images.empty() ? "" : ", ") + std::to_string(e[0] ? e[0] : 256) + "x" +
                      std::to_string(e[1] ? e[1] : 256) + " " + std::to_string(stub::LoadU16(e + 6)) + "-bit" +
                      (!image ? " (no image)"
                       : image->data.size() >= 4 && image->data[1] == 'P' && image->data[2] == 'N' ? " PNG"
                                                                                                   : "");
        }
        out << "icon = " << (images.empty() ? "none" : images) << "\n";
    }
    if (const PeResourceItem* manifest = find(kRtManifest, {1, std::nullopt})) {
        std::string text(manifest->data.begin(), manifest->data.end());
        std::size_t from = text.find("<description>"), to = text.find("</description>");
        if (from != std::string::npos && to != std::string::npos && to > from)
            out << "manifest.description = " << Escaped(text.substr(from + 13, to - from - 13)) << "\n";
    }
}

}  // namespace

std::string DescribePackage(const Bytes& file) {
    std::ostringstream out;
    out << "fileLength = " << file.size() << "\n";
    if (file.size() < LocatorEnd)
        throw Error("the file is " + std::to_string(file.size()) +
                    " bytes, too short for a locator at offset 128");
    PackageLocator locator = stub::ParsePackageLocator(file.data() + stub::PackageLocatorOffset);
    bool headerReadable = locator.headerOffset != 0 &&
                          std::uint64_t(locator.headerOffset) + stub::PackageHeaderSize <= file.size();
    PackageHeader header{};
    if (headerReadable) header = stub::ParsePackageHeader(file.data() + locator.headerOffset);

    auto note = [&](const FieldInfo& f) -> std::string {
        std::string name = f.name;
        if (name == "headerOffset") {
            if (locator.headerOffset == 0) return "no package attached";
            if (!headerReadable) return "the 70-byte header does not fit in the file";
        } else if (name == "expectedCrc") {
            std::uint64_t end = std::uint64_t(locator.headerOffset) + locator.crcLength;
            if (locator.crcLength >= OffsetLimit) return "crcLength of 2 GiB or more";
            if (end > file.size())
                return "the CRC block runs past the end of the file";
            std::uint32_t actual = BlockCrc(file, locator.headerOffset, locator.crcLength);
            return "block CRC " + Hex(actual, 8) + (actual == locator.expectedCrc ? ": matches" : ": differs");
        } else if (name == "expectedFileSize") {
            if (locator.detachedSize) return "not used: detached";
            return locator.expectedFileSize > stub::i64(file.size()) ? "longer than the file"
                                                                      : "the file reaches it";
        } else if (name == "detachedSize") {
            if (!locator.detachedSize) return "not detached";
            return locator.detachedSize > file.size() ? "detached; longer than the file"
                                                      : "detached; the file reaches it";
        }
        if (!headerReadable) return "";
        if (name == "lzmaProps") {
            std::uint8_t b = header.lzmaProperties[0];
            return "lc " + std::to_string(b % 9) + ", lp " + std::to_string((b / 9) % 5) + ", pb " +
                   std::to_string(b / 45) + ", dictionary " +
                   std::to_string(stub::LoadU32(header.lzmaProperties + 1)) + (b > 224 ? "; byte 0 above 224" : "");
        }
        if (name == "supportedWindows") return WindowsNames(header.supportedWindows);
        auto variantNote = [&](const stub::InstallerVariant& v, bool is64) -> std::string {
            if (v.dataOffset == 0) return "none";
            if (is64 && v.dataOffset == stub::No64BitAllowed)
                return "none, and the 32-bit installer must not run on 64-bit Windows";
            if (std::uint64_t(v.dataOffset) + v.packedSize > file.size())
                return "the packed data runs past the end of the file";
            return "";
        };
        if (name == "installer32.dataOffset") return variantNote(header.installer32, false);
        if (name == "installer64.dataOffset") return variantNote(header.installer64, true);
        return "";
    };

    for (std::size_t i = 0; i < Fields().size(); ++i) {
        const FieldInfo& f = Fields()[i];
        if (!f.described) continue;
        if (i >= kLocatorFieldCount && !headerReadable) continue;
        out << f.name << " = ";
        if (f.bytes) {
            out << HexBytes(f.bytes(locator, header), f.byteCount);
        } else {
            std::uint64_t v = f.get(locator, header);
            if (f.kind == Kind::I64) out << stub::i64(v);
            else if (f.hex) out << Hex(v, f.kind == Kind::U64 ? 16 : 8);
            else out << v;
        }
        std::string n = note(f);
        if (!n.empty()) out << "  # " << n;
        out << "\n";
        if (std::string_view(f.name) == "bitnessMessage.textLength")
            DescribeText(out, file, header.bitnessMessage, "bitnessMessage");
        if (std::string_view(f.name) == "windowsMessage.textLength")
            DescribeText(out, file, header.windowsMessage, "windowsMessage");
    }
    out << "signature = " << DescribeSignature(ReadSignature(file)) << "\n";
    DescribeResources(out, file);
    return out.str();
}

}  // namespace stubpack
