// stubpack: builds package files for the stub (a copy of the stub, the
// 70-byte header, the LZMA-packed installers and the UTF-16LE messages, with
// the locator written at offset 128), including broken ones on purpose, and
// describes existing ones. The logic lives here so that tests can drive it
// without a process; main.cpp only forwards the command line.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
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

// The version block's numbers: one to four parts, as --file-version and
// --product-version take them ("2.4.1" is 2.4.1.0); a part above 65535 is
// refused, naming the option.
using VersionNumber = std::array<std::uint16_t, 4>;
VersionNumber ParseVersionNumber(std::string_view option, std::string_view text);

// The author's version strings, by the keys of the version block's string
// table, and the numbers of its VS_FIXEDFILEINFO.
struct VersionValues {
    std::vector<std::pair<std::string, std::string>> strings;  // key, UTF-8 value
    std::optional<VersionNumber> fileVersion, productVersion;
};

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
    bool exitCodeZero = false;  // the flags byte after the locator
    LzmaSettings lzma;
    std::optional<std::uint32_t> crcLength;
    std::uint32_t appendGarbage = 0;
    VersionValues version;
    std::optional<std::string> manifestDescription;  // UTF-8
    std::optional<Bytes> icon;  // an .ico file: all its images become the icon group MAINICON
    // The progress window's caption and line (UTF-8), the resource RT_RCDATA 1;
    // one not given shows the stub's default.
    std::optional<std::string> progressCaption, progressText;
    std::vector<FieldOverride> setBeforeCrc;
    std::vector<FieldOverride> setAfterCrc;
    std::vector<std::pair<std::uint64_t, unsigned>> flipBits;  // offset, bit
    std::optional<Truncation> truncate;
};

PackOptions DefaultPackOptions();

// A message file's bytes as the message (UTF-8): UTF-8 with or without a
// byte-order mark, or UTF-16 with its mark, one line break at the end
// dropped; anything else is refused, naming the option and the path.
std::string MessageOf(const Bytes& bytes, const std::string& option, const std::string& path);

// Refuses an installer of a size that no run could unpack; what names it.
void CheckInstallerSize(const std::string& what, std::uint64_t size);

struct PackageInputs {
    Bytes stub;
    std::optional<Bytes> installer32;
    std::optional<Bytes> installer64;
};

// What the command line lets through on purpose, for tests that need a
// package broken in that way.
struct InputAllowances {
    bool testBuild = false;           // the stub's test build as --stub
    bool uncheckedInstallers = false; // installers that are no program, or for another machine, or none
};

// Refuses inputs from which every run of the package would fail: a --stub
// that is not a stub (not a 32-bit GUI program, bytes 128 to 151 in use, or
// the test build), an installer that is no Windows program or for the wrong
// machine, and no installer at all. Each refusal is one line saying what to
// give instead.
void CheckPackageInputs(const PackageInputs& inputs, const InputAllowances& allowed);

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

// An installer as packing reads it: its size, known before a byte is packed,
// then its bytes. A failure to read, or a file that no longer holds the
// bytes it had (cut while it was packed), is an Error of one line that
// names the file.
class InstallerSource {
public:
    virtual ~InstallerSource() = default;
    virtual std::uint64_t Size() const = 0;
    // Exactly `length` bytes from `offset`, within Size().
    virtual void Read(std::uint64_t offset, std::uint8_t* to, std::size_t length) = 0;
    // Called once the last byte was read: a file that grew meanwhile was changed.
    virtual void CheckEnd() {}
};
// Bytes in memory, which must outlive the source.
std::unique_ptr<InstallerSource> InstallerInMemory(const Bytes& bytes);
// A file read as packing goes; `what` names it in messages ("32-bit
// installer"). One that is no regular file (a pipe) is read whole first.
// An empty one or one of 2 GiB or more is refused before it is read.
std::unique_ptr<InstallerSource> InstallerFile(const std::string& what, const std::string& path);

struct PackageSources {
    Bytes stub;
    std::unique_ptr<InstallerSource> installer32, installer64;
};
// CheckPackageInputs for installers that are streams: only their headers are read.
void CheckPackageSources(const PackageSources& sources, const InputAllowances& allowed);

// Bytes of the installers read so far, of all of them.
using PackProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The package that BuildPackage makes, written to `output` as it is made:
// each installer is read and packed as a stream, the CRC and the sizes are
// taken on the way, so that what is held is the encoder's memory and a few
// buffers, however large the installers. The file is made under a temporary
// name beside `output` and renamed over it at the end; a failure leaves no
// part. The warnings go to `warn` once the package is complete, before the
// rename.
void PackToFile(PackageSources& sources, const PackOptions& options, const std::string& output,
                std::optional<unsigned> mode, const PackProgress& progress,
                const std::function<void(const std::string&)>& warn);

// "name = value" lines, one per record field (the names --set takes), and
// what the bytes say about the CRC, the length, the messages, a signature
// and the resources that Windows shows (version block, icon, manifest).
// The exit code of --describe goes with it: 0 for a package whose records
// agree with its bytes and whose signature, if any, holds as far as this
// build checks it; else the first that applies of kNoPackage (no locator, or
// headerOffset 0), kDamagedPackage (a CRC, a length or a region that the
// bytes do not hold) and kSignatureFails (a digest that differs, a PKCS#7
// signature that does not verify, or a signature that cannot be read).
constexpr int kNoPackage = 3, kDamagedPackage = 4, kSignatureFails = 5;
struct Description {
    std::string text;
    int exitCode = 0;
};
Description Describe(const Bytes& file);
std::string DescribePackage(const Bytes& file);  // Describe's text

// Writes through a temporary file in the same folder and a rename, so that a
// failure leaves either the old file or none, never a part.
void WriteFileAtomically(const std::string& path, const Bytes& bytes,
                         std::optional<unsigned> mode = std::nullopt);

// The whole program: returns the exit code (0, 1 for a failure, 2 for a
// wrong command line, and --describe's own, above) and writes nothing but
// the output file on success. On a terminal (errIsTerminal) packing shows one
// progress line on err, cleared at the end.
int RunStubPack(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                bool errIsTerminal = false);

}  // namespace stubpack
