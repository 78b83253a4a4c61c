// Shared checks of the fuzz targets.
#include "FuzzSupport.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/StubCore.h"
#include "sim/SimCodePages.h"

namespace stub::fuzz {

void Finding(const char* format, ...) {
    std::fprintf(stderr, "\n==== FINDING: ");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    std::abort();
}

u32 ReadU32(const Bytes& file, u64 offset) {
    u32 v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | (offset + i < file.size() ? file[offset + i] : 0);
    return v;
}

u16 ReadU16(const Bytes& file, u64 offset) {
    return u16((offset < file.size() ? file[offset] : 0) |
               ((offset + 1 < file.size() ? file[offset + 1] : 0) << 8));
}

FileRecords ReadRecords(const Bytes& file) {
    FileRecords r;
    r.headerOffset = ReadU32(file, 128);
    r.crcLength = ReadU32(file, 132);
    r.expectedCrc = ReadU32(file, 136);
    r.expectedFileSize = i64(u64(ReadU32(file, 140)) | (u64(ReadU32(file, 144)) << 32));
    r.detachedSize = ReadU32(file, 148);
    u64 h = r.headerOffset;
    r.headerReadable = h + 70 <= file.size();
    for (int i = 0; i < 5; ++i) r.lzma[i] = h + i < file.size() ? file[h + i] : 0;
    r.installer32 = {ReadU32(file, h + 18), ReadU32(file, h + 22), ReadU32(file, h + 26)};
    r.installer64 = {ReadU32(file, h + 30), ReadU32(file, h + 34), ReadU32(file, h + 38)};
    r.bitnessMessage = {ReadU32(file, h + 58), ReadU16(file, h + 62)};
    r.windowsMessage = {ReadU32(file, h + 64), ReadU16(file, h + 68)};
    return r;
}

namespace {

// One pass: every occurrence of the placeholder outside inserted text.
void Replace(std::u16string& text, std::vector<bool>& inserted, const char16_t* placeholder,
             const std::u16string& with) {
    std::u16string out;
    std::vector<bool> outInserted;
    for (size_t i = 0; i < text.size();) {
        bool match = i + 6 <= text.size();
        for (size_t k = 0; match && k < 6; ++k)
            match = text[i + k] == placeholder[k] && !inserted[i + k];
        if (match) {
            out += with;
            outInserted.insert(outInserted.end(), with.size(), true);
            i += 6;
        } else {
            out += text[i];
            outInserted.push_back(inserted[i]);
            ++i;
        }
    }
    text = std::move(out);
    inserted = std::move(outInserted);
}

}  // namespace

int FixedTextIndex(const std::string& text) {
    for (int i = 0; i < 4; ++i)
        if (text == FatalErrorText(FatalError(i))) return i;
    return -1;
}

bool PackageMessageText(const Bytes& file, const FileRecords::Message& message,
                        const std::string& replacement, u32 codePage, std::string& text) {
    if (message.textLength == 0) {
        text.clear();
        return true;
    }
    u64 end = u64(message.textOffset) + 2u * message.textLength;
    if (message.textOffset >= 0x80000000u || end > file.size()) return false;
    std::u16string units;
    for (u32 i = 0; i < message.textLength; ++i)
        units += char16_t(ReadU16(file, u64(message.textOffset) + 2u * i));
    if (!replacement.empty()) {
        std::u16string with;
        sim::codepages::Decode(codePage, reinterpret_cast<const u8*>(replacement.data()),
                               replacement.size(), false, with);
        std::vector<bool> inserted(units.size(), false);
        Replace(units, inserted, u"%USER%", with);
        Replace(units, inserted, u"%user%", with);
    }
    std::string ansi;
    bool usedDefault = false;
    // The stub converts with flags 0: Windows' best fit before the default character.
    sim::codepages::Encode(codePage, reinterpret_cast<const u16*>(units.data()), units.size(),
                           '?', ansi, usedDefault, true);
    ansi = ansi.substr(0, ansi.find('\0'));
    // The box reads the ANSI text back through the same code page.
    std::u16string shown;
    sim::codepages::Decode(codePage, reinterpret_cast<const u8*>(ansi.data()), ansi.size(), false,
                           shown);
    text = sim::codepages::ToUtf8(shown);
    return true;
}

}  // namespace stub::fuzz
