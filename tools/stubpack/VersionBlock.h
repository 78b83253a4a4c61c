// The version block (VS_VERSIONINFO) as a tree of nodes, and the manifest's
// description element: read from the stub, given the author's values,
// written again. Each node is wLength, wValueLength (UTF-16 units for text,
// bytes otherwise), wType, the key with its NUL, the value and the
// children, each of them starting on 32 bits.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "StubPack.h"

namespace stubpack {

struct VersionNode {
    std::u16string key;
    std::uint16_t type = 0;  // 1: the value is text
    Bytes value;             // the value's bytes; text without its NUL
    std::vector<VersionNode> children;
};

// The block's tree, or none when it is not one: a length outside its parent,
// a key without its end, or a root other than VS_VERSION_INFO with its
// 52-byte VS_FIXEDFILEINFO.
std::optional<VersionNode> ParseVersionBlock(const Bytes& block);
// Refuses a tree of more than 65535 bytes, which no length field can hold.
Bytes WriteVersionBlock(const VersionNode& root);

// The stub's block with the author's values: the numbers into VS_FIXEDFILEINFO
// and the string of the same name, every other string into the table's entry
// of its key (added at the end when the stub has none), in the order the
// stub has. A string the author does not give is left out, so the package
// shows none of the stub's own text; with no string at all, the block has
// no StringFileInfo. The fixed part keeps the stub's numbers unless given.
Bytes ApplyVersionValues(const Bytes& stubBlock, const VersionValues& values);

// The manifest with the text of its description element replaced, escaped
// for XML; every other byte stays. Refuses a manifest without the element,
// and text with a character that XML 1.0 does not allow.
Bytes ReplaceManifestDescription(const Bytes& manifest, const std::string& utf8Text);

}  // namespace stubpack
