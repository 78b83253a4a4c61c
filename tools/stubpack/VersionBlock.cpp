// Reading and writing the version block, and the manifest's description.
#include "VersionBlock.h"

#include <algorithm>
#include <cstdio>

#include "Text.h"
#include "package/StubTypes.h"

namespace stubpack {

namespace {

constexpr std::size_t kFixedSize = 52;  // VS_FIXEDFILEINFO
constexpr std::uint32_t kFixedSignature = 0xFEEF04BDu;
constexpr int kDeepest = 4;  // root, file info, table, string

std::size_t Align4(std::size_t at) { return (at + 3) & ~std::size_t(3); }

std::optional<VersionNode> ParseNode(const Bytes& b, std::size_t at, std::size_t end, int depth,
                                     std::size_t& length) {
    if (depth > kDeepest || at + 6 > end) return std::nullopt;
    length = stub::LoadU16(b.data() + at);
    std::uint16_t valueLength = stub::LoadU16(b.data() + at + 2);
    VersionNode node;
    node.type = stub::LoadU16(b.data() + at + 4);
    if (length < 6 || length > end - at) return std::nullopt;
    const std::size_t nodeEnd = at + length;
    std::size_t p = at + 6;
    for (;; p += 2) {
        if (p + 2 > nodeEnd) return std::nullopt;
        char16_t c = char16_t(stub::LoadU16(b.data() + p));
        if (c == 0) break;
        node.key += c;
    }
    p = std::min(Align4(p + 2), nodeEnd);
    std::size_t valueBytes = node.type == 1 ? 2u * valueLength : valueLength;
    if (valueBytes > nodeEnd - p) {
        // Some writers count a text's bytes instead of its units.
        if (node.type != 1) return std::nullopt;
        valueBytes = (nodeEnd - p) & ~std::size_t(1);
    }
    node.value.assign(b.begin() + std::ptrdiff_t(p), b.begin() + std::ptrdiff_t(p + valueBytes));
    if (node.type == 1)
        while (node.value.size() >= 2 && node.value[node.value.size() - 1] == 0 &&
               node.value[node.value.size() - 2] == 0)
            node.value.resize(node.value.size() - 2);
    p = Align4(p + valueBytes);
    while (p + 6 <= nodeEnd) {
        std::size_t childLength = 0;
        auto child = ParseNode(b, p, nodeEnd, depth + 1, childLength);
        if (!child) return std::nullopt;
        node.children.push_back(std::move(*child));
        p = Align4(p + childLength);
    }
    return node;
}

void PutU16(Bytes& b, std::uint16_t v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}

void Pad4(Bytes& b) {
    while (b.size() % 4) b.push_back(0);
}

// A node starting on 32 bits; the parent pads before each child, so a
// node's own alignment is the block's.
Bytes WriteNode(const VersionNode& node) {
    Bytes b;
    PutU16(b, 0);
    const bool text = node.type == 1;
    const bool hasValue = !node.value.empty() || (text && node.children.empty());
    // A text's length counts its units and the NUL.
    std::size_t valueLength = text ? (hasValue ? node.value.size() / 2 + 1 : 0) : node.value.size();
    PutU16(b, std::uint16_t(valueLength));
    PutU16(b, node.type);
    for (char16_t c : node.key) PutU16(b, c);
    PutU16(b, 0);
    Pad4(b);
    b.insert(b.end(), node.value.begin(), node.value.end());
    if (text && hasValue) PutU16(b, 0);
    for (const VersionNode& child : node.children) {
        Pad4(b);
        Bytes c = WriteNode(child);
        b.insert(b.end(), c.begin(), c.end());
    }
    if (b.size() > 0xFFFF || valueLength > 0xFFFF)
        throw Error("the version block would be " + std::to_string(b.size()) +
                    " bytes, and it holds at most 65535; shorten the version strings");
    b[0] = std::uint8_t(b.size());
    b[1] = std::uint8_t(b.size() >> 8);
    return b;
}

Bytes BytesOf(const std::u16string& text) { return Utf16LeBytes(text); }

std::u16string Utf16(const std::string& utf8, const std::string& key) {
    try {
        return Utf8ToUtf16(utf8);
    } catch (const Error& e) {
        throw Error("the version string " + key + ": " + e.what());
    }
}

std::string VersionText(const VersionNumber& n, std::size_t parts) {
    std::string text;
    for (std::size_t i = 0; i < parts; ++i) text += (i ? "." : "") + std::to_string(n[i]);
    return text;
}

void SetFixed(Bytes& fixed, std::size_t at, const VersionNumber& n) {
    stub::StoreU32(fixed.data() + at, std::uint32_t(n[0]) << 16 | n[1]);
    stub::StoreU32(fixed.data() + at + 4, std::uint32_t(n[2]) << 16 | n[3]);
}

}  // namespace

VersionNumber ParseVersionNumber(std::string_view option, std::string_view text) {
    VersionNumber n{};
    std::size_t parts = 0;
    std::string_view rest = text;
    const std::string said = std::string(option) + ": " + Quoted(text);
    while (true) {
        std::size_t dot = rest.find('.');
        std::string_view part = rest.substr(0, dot);
        if (parts == 4)
            throw Error(said + " has more than four numbers; give one to four, such as 2.4.10.1234");
        bool digits = !part.empty() && part.size() <= 10 &&
                      std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits)
            throw Error(said + " is not one to four numbers separated by dots, such as 2.4.1");
        std::uint64_t value = *ParseUnsigned(part);
        if (value > 0xFFFF)
            throw Error(said + ": " + std::string(part) +
                        " is above 65535, the largest number a version part holds; Windows would show "
                        "another version");
        n[parts++] = std::uint16_t(value);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return n;
}

std::optional<VersionNode> ParseVersionBlock(const Bytes& block) {
    std::size_t length = 0;
    auto root = ParseNode(block, 0, block.size(), 1, length);
    if (!root || root->key != u"VS_VERSION_INFO" || root->value.size() != kFixedSize ||
        stub::LoadU32(root->value.data()) != kFixedSignature)
        return std::nullopt;
    return root;
}

Bytes WriteVersionBlock(const VersionNode& root) { return WriteNode(root); }

Bytes ApplyVersionValues(const Bytes& stubBlock, const VersionValues& values) {
    auto root = ParseVersionBlock(stubBlock);
    if (!root) throw Error("the stub's version block cannot be read; give the stub as built (Stub32.exe)");
    auto info = std::find_if(root->children.begin(), root->children.end(), [](const VersionNode& n) {
        return n.key == u"StringFileInfo" && !n.children.empty();
    });
    if (info == root->children.end())
        throw Error("the stub's version block has no string table; give the stub as built (Stub32.exe)");
    VersionNode* table = &info->children.front();

    // The stub's own strings name the builder and the stub ("Setup"), not
    // the author's product: each string the author gives takes its key's
    // place in the stub's order, and the others are left out.
    std::vector<VersionNode> stubEntries = std::move(table->children);
    table->children.clear();
    auto set = [&](const std::string& key, const std::u16string& text) {
        std::u16string wideKey = Utf16Key(key.c_str());
        for (VersionNode& entry : table->children)
            if (entry.key == wideKey) {
                entry.value = BytesOf(text);
                return;
            }
        table->children.push_back(VersionNode{wideKey, 1, BytesOf(text), {}});
    };
    auto given = [&](const std::u16string& key) {
        for (const auto& [k, v] : values.strings)
            if (Utf16Key(k.c_str()) == key) return true;
        return (key == u"FileVersion" && values.fileVersion) || (key == u"ProductVersion" && values.productVersion);
    };
    for (VersionNode& entry : stubEntries)
        if (given(entry.key)) table->children.push_back(VersionNode{entry.key, 1, {}, {}});
    // The string is the author's text when given, so "2.4.1" stays "2.4.1".
    auto number = [&](const std::optional<VersionNumber>& n, std::size_t fixedAt, const char* key) {
        if (!n) return;
        SetFixed(root->value, fixedAt, *n);
        for (const auto& [k, v] : values.strings)
            if (k == key) return;
        std::size_t parts = 4;
        while (parts > 1 && (*n)[parts - 1] == 0) --parts;
        set(key, Utf16(VersionText(*n, std::max<std::size_t>(parts, 2)), key));
    };
    for (const auto& [key, value] : values.strings) set(key, Utf16(value, key));
    number(values.fileVersion, 8, "FileVersion");
    number(values.productVersion, 16, "ProductVersion");
    // A table without strings would be written with a value of its own;
    // without it Windows finds no string, as meant.
    if (table->children.empty()) root->children.erase(info);
    return WriteVersionBlock(*root);
}

Bytes ReplaceManifestDescription(const Bytes& manifest, const std::string& utf8Text) {
    std::u16string units;
    try {
        units = Utf8ToUtf16(utf8Text);
    } catch (const Error& e) {
        throw Error(std::string("--manifest-description: ") + e.what());
    }
    // XML 1.0 has no way to write these, not even as a character reference.
    std::size_t character = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t c = units[i];
        ++character;
        if (c >= 0xD800 && c <= 0xDBFF) ++i;  // the pair's other half: the character is allowed
        if ((c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || c == 0xFFFE || c == 0xFFFF) {
            char code[8];
            std::snprintf(code, sizeof code, "U+%04X", unsigned(c));
            throw Error("--manifest-description: character " + std::to_string(character) + " is " + code +
                        ", which XML 1.0 does not allow, so the manifest would not be well-formed; leave it out" +
                        (c < 0x20 ? " (tab, line feed and carriage return are the only control characters "
                                    "allowed)"
                                  : ""));
        }
    }
    const std::string text(manifest.begin(), manifest.end());
    const std::string open = "<description>", close = "</description>";
    std::size_t from = text.find(open);
    std::size_t to = from == std::string::npos ? from : text.find(close, from + open.size());
    if (to == std::string::npos)
        throw Error("--manifest-description: the stub's manifest has no description element; "
                    "give the stub as built (Stub32.exe)");
    std::string escaped;
    for (char c : utf8Text) {
        if (c == '&') escaped += "&amp;";
        else if (c == '<') escaped += "&lt;";
        else if (c == '>') escaped += "&gt;";
        else escaped += c;
    }
    std::string out = text.substr(0, from + open.size()) + escaped + text.substr(to);
    return Bytes(out.begin(), out.end());
}

}  // namespace stubpack
