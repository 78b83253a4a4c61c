// stubpack: builds package files for the stub (a copy of the stub, the
// 70-byte header, the LZMA-packed installers and the UTF-16LE messages, with
// the locator written at offset 128), including broken ones on purpose, and
// describes existing ones. The logic lives here so that tests can drive it
// without a process; main.cpp only forwards the command line.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "package/StubTypes.h"

namespace stubpack {

using Bytes = std::vector<std::uint8_t>;

// Every refusal: a message for the user, already worded as one.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LzmaSettings {
    std::uint32_t lc = 3;
    std::uint32_t lp = 0;
    std::uint32_t pb = 2;
    std::optional<std::uint32_t> dictionarySize;  // the preset's when unset
    std::uint32_t preset = 6;                     // match finder and effort
    bool endMarker = false;
};

// The five header bytes that describe the settings: (pb * 5 + lp) * 9 + lc,
// then the dictionary size, little-endian.
std::vector<std::uint8_t> LzmaPropertiesBytes(const LzmaSettings& settings);
// Raw LZMA1 data, no header of its own.
Bytes EncodeLzma(const Bytes& data, const LzmaSettings& settings);

// Strict UTF-8 in (a refusal names the byte offset), UTF-16LE out.
std::u16string Utf8ToUtf16(std::string_view text);
Bytes Utf16LeBytes(const std::u16string& text);

// Version names as the --windows option takes them; "all" is every named
// version, "none" the empty set.
std::uint64_t ParseWindowsList(std::string_view list);
std::string WindowsNames(std::uint64_t bits);

// The four version-block strings that the builder fills, and their widths in
// UTF-16 units without the NUL.
struct VersionField {
    const char* key;
    std::size_t width;
};
constexpr VersionField CompanyNameField{"CompanyName", 28};
constexpr VersionField FileDescriptionField{"FileDescription", 37};
constexpr VersionField FileVersionField{"FileVersion", 10};
constexpr VersionField LegalCopyrightField{"LegalCopyright", 38};

// Overwrites the value of every string entry `field.key` of the image's
// version block in place: blank-padded, cut at the width. Returns how many
// entries were filled; refuses when there is none.
std::size_t FillVersionField(Bytes& image, const VersionField& field, std::string_view utf8Text);

// A --set: which field, and its value already checked against the field.
struct FieldOverride {
    std::size_t field;      // index into the field table
    std::uint64_t value;    // integer fields
    Bytes bytes;            // lzmaProps, reserved
};
FieldOverride ParseFieldOverride(std::string_view assignment);  // "NAME=VALUE"
std::vector<std::string> FieldNames();

// --truncate N keeps the first N bytes; --truncate -N cuts N from the end.
struct Truncation {
    bool fromEnd = false;
    std::uint64_t count = 0;
};

struct PackOptions {
    std::uint64_t supportedWindows = 0;
    std::uint16_t win10MinRelease = 0;
    std::uint16_t win10MaxRelease = 65535;
    std::uint8_t elevationMode = 0;
    bool no64Allowed = false;
    std::string bitnessMessage;  // UTF-8
    std::string windowsMessage;  // UTF-8
    bool detached = false;
    std::optional<std::uint32_t> detachedSize;  // implies detached
    LzmaSettings lzma;
    std::optional<std::uint32_t> crcLength;
    std::uint32_t appendGarbage = 0;
    std::vector<std::pair<VersionField, std::string>> versionFields;
    std::optional<Bytes> icon;  // an .ico file: its 32 x 32, 8-bit image replaces the stub's
    std::vector<FieldOverride> setBeforeCrc;
    std::vector<FieldOverride> setAfterCrc;
    std::vector<std::pair<std::uint64_t, unsigned>> flipBits;  // offset, bit
    std::optional<Truncation> truncate;
};

PackOptions DefaultPackOptions();

struct PackageInputs {
    Bytes stub;
    std::optional<Bytes> installer32;
    std::optional<Bytes> installer64;
};

struct Package {
    Bytes file;
    // The records as written (after every --set); the file is the authority
    // after --flip-bit and --truncate.
    stub::PackageLocator locator;
    stub::PackageHeader header;
    // What the builder has to say about the package without refusing it.
    std::vector<std::string> warnings;
};

Package BuildPackage(const PackageInputs& inputs, const PackOptions& options);

// "name = value" lines, one per record field (the names --set takes), and
// what the bytes say about the CRC, the length, the messages and a signature.
std::string DescribePackage(const Bytes& file);

// Writes through a temporary file in the same folder and a rename, so that a
// failure leaves either the old file or none, never a part.
void WriteFileAtomically(const std::string& path, const Bytes& bytes,
                         std::optional<unsigned> mode = std::nullopt);

// The whole program: returns the exit code (0, 1 for a failure, 2 for a
// wrong command line) and writes nothing but the output file on success.
int RunStubPack(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace stubpack
