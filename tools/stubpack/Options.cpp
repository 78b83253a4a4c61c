// stubpack's command line: the options, reading the inputs, and the
// program that ties them to the build and the output.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <set>

#include "Progress.h"
#include "Records.h"
#include "StubPack.h"
#include "ToolFiles.h"
#include "ToolMemory.h"
#include "Text.h"

namespace stubpack {

namespace {

constexpr const char* kUsage = R"(usage:
  stubpack [--stub FILE] [--installer32 FILE] [--installer64 FILE | --no64-allowed]
           [options] -o OUTPUT
  stubpack --describe PACKAGE
  stubpack --version

Without --stub, the Stub32.exe installed with stubpack is used (see --version).

The package goes directly after the last byte of the stub; the locator is
written over bytes 128 to 151 of the stub copy.

Contents:
  --windows LIST            allowed versions, comma-separated: win95 win98 winme
                            nt4 win2000 winxp vista win7 win8 win81 win10 later,
                            all, none (default: all); a set that allows no
                            Windows is refused
  --windows-bits HEX        the 64-bit supportedWindows value itself
  --win10-range MIN-MAX     allowed Windows 10 releases by ReleaseId (default
                            0-65535): 1507 to 2004, and 2009 for 20H2 and every
                            later Windows 10 and every Windows 11
  --elevation N             elevationMode, 0 to 255 (default 0)
  --bitness-message TEXT    UTF-8, stored as UTF-16LE; or --bitness-message-file
  --windows-message TEXT    may hold %USER%; or --windows-message-file FILE
                            A message file is UTF-8 (a byte-order mark is
                            dropped), or UTF-16 with its byte-order mark; one
                            line break at its end is dropped.
  --detached                detached mode: detachedSize = the file's length
  --detached-size N         detached mode with this detachedSize
  --exit-code-zero          every run ends with exit code 0, whatever the
                            installer returned and whatever failed, as packages
                            did before the exit codes: only for callers that
                            take any other code for a broken package. Without
                            it the run ends with the installer's code, or with
                            the code of what failed (the README's table), so
                            that deployment tools can tell what happened

What Windows shows of the package (text of any length, UTF-8; a string not
given is left out, none of the stub's own is shown):
  --file-version N[.N[.N[.N]]]     FileVersion, and the numeric file version
  --product-version N[.N[.N[.N]]]  ProductVersion, and the numeric product
                            version; each number 0 to 65535
  --company TEXT            CompanyName
  --description TEXT        FileDescription
  --internal-name TEXT      InternalName
  --copyright TEXT          LegalCopyright
  --trademarks TEXT         LegalTrademarks
  --original-filename TEXT  OriginalFilename
  --product-name TEXT       ProductName
  --comments TEXT           Comments
  --manifest-description TEXT  the manifest's description element; no control
                            character but tab, line feed and carriage return
  --icon FILE.ico           the package's icon: every image of the .ico (bitmap
                            or PNG, up to 256 x 256) goes into MAINICON
  --progress-caption TEXT   the caption of the window that a run shows when it
                            works for more than a second (default: the
                            package's file name); up to 64 characters
  --progress-text TEXT      the window's one line of text (default "Preparing
                            to install..."); up to 64 characters

Packing (raw LZMA1):
  --lc N --lp N --pb N      literal context, literal position and position bits
                            (default 3, 0, 2)
  --dict SIZE               dictionary size, K/M/G suffixes allowed (default:
                            the preset's, 8M for 6)
  --preset N                liblzma's effort preset 0 to 9 (default 6)
  --end-marker              end the packed data with an end-of-payload marker

Defects on purpose (in this order):
  --test-build-stub         take the stub's test build as --stub
  --unchecked-installers    take any bytes as installers, or none at all
  --append-garbage N        N extra bytes after each installer's LZMA data,
                            counted in packedSize
  --crc-length N            crcLength (default: from the header to the end)
  --set FIELD=VALUE         any record field, before the CRC is computed
                            (a set expectedCrc is kept as given)
  --set-after-crc FIELD=VALUE  the same, after the CRC
  --flip-bit OFFSET:BIT     flip one bit of the finished file
  --truncate N | -N         keep N bytes, or cut N bytes off the end
Fields: headerOffset crcLength expectedCrc expectedFileSize detachedSize
  lzmaProps=HEX10 (the five bytes in file order) lzma0 lzma1 lzma2 lzma3 lzma4
  supportedWindows win10MinRelease win10MaxRelease
  elevationMode installer32.dataOffset installer32.packedSize
  installer32.unpackedSize installer64.* reserved=HEX32
  bitnessMessage.textOffset bitnessMessage.textLength windowsMessage.*
Numbers are decimal or 0x-hexadecimal.

Exit codes: 0 done; 1 failed (one line says why); 2 a wrong command line.
--describe prints what it finds and ends with
  0 a package whose CRC, lengths and regions agree with its bytes, unsigned
    or with a signature that holds: its SHA-256 digest matches the file and
    its PKCS#7 signature verifies with the certificate it carries
    (stubpack.exe for Windows compares the digest only); the certificate
    chain is not checked: osslsigncode verify or signtool verify does
  3 no package: too short for a locator, bytes 128 to 151 hold something
    else (a program's own headers), or headerOffset is 0
  4 a damaged package: a CRC that differs, a file shorter than the locator
    asks, or a header, packed data or message outside the file
  5 a package whose signature does not hold: its digest differs, its PKCS#7
    signature does not verify, or it cannot be read
)";

struct UsageError : Error {
    using Error::Error;
};

struct CommandLine {
    bool help = false;
    std::string windowsGiven;  // the option and its value, as given
    bool win10RangeGiven = false;
    std::optional<std::string> describe;
    std::optional<std::string> stub, installer32, installer64, icon, output;
    std::optional<std::string> bitnessMessageFile, windowsMessageFile;
    bool bitnessMessageGiven = false, windowsMessageGiven = false;
    InputAllowances allowed;
    PackOptions options = DefaultPackOptions();
};

// The version block's strings by their options.
constexpr std::pair<const char*, const char*> kVersionStrings[] = {
    {"--company", "CompanyName"},         {"--description", "FileDescription"},
    {"--internal-name", "InternalName"},  {"--copyright", "LegalCopyright"},
    {"--trademarks", "LegalTrademarks"},  {"--original-filename", "OriginalFilename"},
    {"--product-name", "ProductName"},    {"--comments", "Comments"},
};

std::uint32_t ParseU32(const std::string& what, const std::string& text, std::uint32_t max) {
    return std::uint32_t(ParseNumber(what, text, max));
}

// Every Windows 10 from 20H2 on and every Windows 11 keep ReleaseId at 2009
// (they name themselves in DisplayVersion, which the stub does not read).
constexpr std::uint16_t kLastReleaseId = 2009;
constexpr unsigned kWin10Bit = 10;

// The ReleaseId of a release written by its name, "20H1" or "22H2"; 0 for a
// name of that form that no release has.
std::optional<unsigned> ReleaseIdOfName(const std::string& text) {
    if (text.size() != 4 || (text[2] != 'H' && text[2] != 'h') || !std::isdigit((unsigned char)text[0]) ||
        !std::isdigit((unsigned char)text[1]) || !std::isdigit((unsigned char)text[3]))
        return std::nullopt;
    const unsigned year = unsigned(text[0] - '0') * 10 + unsigned(text[1] - '0'), half = unsigned(text[3] - '0');
    if (half != 1 && half != 2) return 0u;
    if (year == 19) return half == 1 ? 1903u : 1909u;
    if (year == 20) return half == 1 ? 2004u : 2009u;
    return year > 20 ? kLastReleaseId : 0u;
}

// A range written with release names is refused with the numbers meant:
// "22H2" would otherwise read as "not a number", and the author would not
// learn that 22H2 cannot be told from 20H2.
void RefuseReleaseNames(const std::string& low, const std::string& high) {
    auto lowId = ReleaseIdOfName(low), highId = ReleaseIdOfName(high);
    std::string name = lowId ? low : high;
    auto id = lowId ? lowId : highId;
    if (!id) return;
    name[2] = 'H';
    std::string said = "--win10-range: " + Quoted(name) + " is the name of a release, and the range takes the ReleaseId "
                       "that Windows stores: ";
    if (*id == 0) said += "no release of Windows 10 is called " + name;
    else said += name + " stores " + std::to_string(*id);
    said += "; 19H1, 19H2 and 20H1 store 1903, 1909 and 2004, and every Windows 10 from 20H2 on and every "
            "Windows 11 store 2009";
    if (*id == kLastReleaseId && name != "20H2") said += ", so no range tells " + name + " from 20H2";
    if ((!lowId || *lowId) && (!highId || *highId))
        said += "; give --win10-range " + (lowId ? std::to_string(*lowId) : low) + "-" +
                (highId ? std::to_string(*highId) : high);
    throw UsageError(said);
}

// The author's set of allowed Windows, judged as the stub's gate reads it:
// it looks at the named bits alone, so a set without one of them makes a
// package that every Windows refuses.
void CheckAllowedWindows(const CommandLine& cl) {
    const PackOptions& o = cl.options;
    if (o.supportedWindows & AllNamedVersions()) return;
    if (Overrides(o.setBeforeCrc, "supportedWindows") || Overrides(o.setAfterCrc, "supportedWindows")) return;
    const std::string given = cl.windowsGiven.empty() ? "--windows" : cl.windowsGiven;
    throw UsageError(
        given + (o.supportedWindows ? " sets none of the bits the stub reads (0 to 10 and 63)" : " allows no Windows") +
        ", so every Windows would show the Windows message and start nothing; name the versions the installer "
        "runs on, such as --windows winxp,vista,win7,win8,win81,win10,later (a package that every Windows "
        "refuses, for a test, is made with --set supportedWindows=0)");
}

// A Windows 10 range that leaves out ReleaseId 2009 leaves out every current
// Windows 10 and 11: a warning, since a package for old releases alone may
// be meant.
std::vector<std::string> Win10RangeWarnings(const CommandLine& cl) {
    const PackOptions& o = cl.options;
    if (!cl.win10RangeGiven || !(o.supportedWindows >> kWin10Bit & 1)) return {};
    const std::string range = "--win10-range " + std::to_string(o.win10MinRelease) + "-" +
                              std::to_string(o.win10MaxRelease);
    const std::string reported = "every Windows 10 from 20H2 on (21H1, 21H2, 22H2) and every Windows 11 report "
                                 "ReleaseId 2009";
    if (o.win10MinRelease > kLastReleaseId)
        return {range + ": its lowest release lies above 2009, and " + reported +
                " (none reports a higher one), so they would all show the Windows message; give 2009 as the "
                "lowest to let them run"};
    if (o.win10MaxRelease < kLastReleaseId)
        return {range + ": its highest release lies below 2009, and " + reported +
                ", so they would all show the Windows message; give 2009 or more as the highest to let them "
                "run"};
    return {};
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine cl;
    PackOptions& o = cl.options;
    std::set<std::string> seen;
    static const std::set<std::string> kRepeatable = {"--set", "--set-after-crc", "--flip-bit"};

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string option = args[i];
        std::optional<std::string> inlineValue;
        if (option.starts_with("--")) {
            std::size_t equals = option.find('=');
            if (equals != std::string::npos) {
                inlineValue = option.substr(equals + 1);
                option.resize(equals);
            }
        }
        if (!kRepeatable.count(option) && !seen.insert(option).second)
            throw UsageError(option + " is given twice");
        auto value = [&]() -> std::string {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= args.size()) throw UsageError(option + " needs a value");
            return args[++i];
        };
        auto flag = [&] {
            if (inlineValue) throw UsageError(option + " takes no value");
        };
        auto versionKey = [&]() -> const char* {
            for (const auto& [name, key] : kVersionStrings)
                if (option == name) return key;
            return nullptr;
        };

        if (option == "-h" || option == "--help") { flag(); cl.help = true; }
        else if (option == "--describe") cl.describe = value();
        else if (option == "--stub") cl.stub = value();
        else if (option == "--installer32") cl.installer32 = value();
        else if (option == "--installer64") cl.installer64 = value();
        else if (option == "--icon") cl.icon = value();
        else if (option == "-o" || option == "--output") cl.output = value();
        else if (option == "--no64-allowed") { flag(); o.no64Allowed = true; }
        else if (option == "--windows" || option == "--windows-bits") {
            if (!cl.windowsGiven.empty()) throw UsageError("give either --windows or --windows-bits");
            std::string v = value();
            cl.windowsGiven = option + " " + v;
            if (option == "--windows") {
                o.supportedWindows = ParseWindowsList(v);
            } else {
                std::string digits = v.starts_with("0x") || v.starts_with("0X") ? v.substr(2) : v;
                auto bits = ParseUnsigned("0x" + digits);
                if (!bits || digits.size() > 16)
                    throw UsageError("--windows-bits: " + Quoted(v) + " is not up to 16 hexadecimal digits");
                o.supportedWindows = *bits;
            }
        } else if (option == "--win10-range") {
            std::string v = value();
            std::size_t dash = v.find('-');
            if (dash == std::string::npos) throw UsageError("--win10-range: " + Quoted(v) + " is not MIN-MAX");
            RefuseReleaseNames(v.substr(0, dash), v.substr(dash + 1));
            cl.win10RangeGiven = true;
            o.win10MinRelease = std::uint16_t(ParseU32("--win10-range", v.substr(0, dash), 0xFFFF));
            o.win10MaxRelease = std::uint16_t(ParseU32("--win10-range", v.substr(dash + 1), 0xFFFF));
            if (o.win10MinRelease > o.win10MaxRelease)
                throw UsageError("--win10-range: " + Quoted(v) + " has its lowest release above its highest, so no "
                                 "Windows 10 could run the package; give MIN-MAX, such as " +
                                 v.substr(dash + 1) + "-" + v.substr(0, dash));
        } else if (option == "--elevation") {
            o.elevationMode = std::uint8_t(ParseU32(option, value(), 0xFF));
        } else if (option == "--bitness-message") {
            o.bitnessMessage = value();
            cl.bitnessMessageGiven = true;
        } else if (option == "--windows-message") {
            o.windowsMessage = value();
            cl.windowsMessageGiven = true;
        } else if (option == "--bitness-message-file") {
            cl.bitnessMessageFile = value();
        } else if (option == "--windows-message-file") {
            cl.windowsMessageFile = value();
        } else if (option == "--exit-code-zero") {
            flag();
            o.exitCodeZero = true;
        } else if (option == "--detached") {
            flag();
            o.detached = true;
        } else if (option == "--detached-size") {
            o.detachedSize = ParseU32(option, value(), 0xFFFFFFFFu);
        } else if (option == "--lc") {
            o.lzma.lc = ParseU32(option, value(), 8);
        } else if (option == "--lp") {
            o.lzma.lp = ParseU32(option, value(), 4);
        } else if (option == "--pb") {
            o.lzma.pb = ParseU32(option, value(), 4);
        } else if (option == "--dict") {
            o.lzma.dictionarySize = std::uint32_t(ParseSize(option, value(), 0xFFFFFFFFu));
        } else if (option == "--preset") {
            o.lzma.preset = ParseU32(option, value(), 9);
        } else if (option == "--end-marker") {
            flag();
            o.lzma.endMarker = true;
        } else if (option == "--crc-length") {
            o.crcLength = ParseU32(option, value(), 0xFFFFFFFFu);
        } else if (option == "--append-garbage") {
            o.appendGarbage = std::uint32_t(ParseSize(option, value(), 0xFFFFFFFFu));
        } else if (const char* key = versionKey()) {
            o.version.strings.emplace_back(key, value());
        } else if (option == "--file-version" || option == "--product-version") {
            std::string v = value();
            bool file = option == "--file-version";
            (file ? o.version.fileVersion : o.version.productVersion) = ParseVersionNumber(option, v);
            o.version.strings.emplace_back(file ? "FileVersion" : "ProductVersion", v);
        } else if (option == "--manifest-description") {
            o.manifestDescription = value();
        } else if (option == "--progress-caption") {
            o.progressCaption = value();
        } else if (option == "--progress-text") {
            o.progressText = value();
        } else if (option == "--test-build-stub") {
            flag();
            cl.allowed.testBuild = true;
        } else if (option == "--unchecked-installers") {
            flag();
            cl.allowed.uncheckedInstallers = true;
        } else if (option == "--set") {
            o.setBeforeCrc.push_back(ParseFieldOverride(value()));
        } else if (option == "--set-after-crc") {
            o.setAfterCrc.push_back(ParseFieldOverride(value()));
        } else if (option == "--flip-bit") {
            std::string v = value();
            std::size_t colon = v.find(':');
            if (colon == std::string::npos) throw UsageError("--flip-bit: " + Quoted(v) + " is not OFFSET:BIT");
            std::uint64_t offset = ParseU32(option, v.substr(0, colon), 0xFFFFFFFFu);
            unsigned bit = ParseU32(option, v.substr(colon + 1), 7);
            o.flipBits.emplace_back(offset, bit);
        } else if (option == "--truncate") {
            std::string v = value();
            Truncation t;
            t.fromEnd = v.starts_with('-');
            t.count = ParseU32(option, t.fromEnd ? v.substr(1) : v, 0xFFFFFFFFu);
            o.truncate = t;
        } else {
            throw UsageError("unknown option " + Quoted(args[i]) + " (see --help)");
        }
    }

    if (cl.help) return cl;
    if (cl.describe) {
        if (seen.size() != 1) throw UsageError("--describe takes a file and no other option");
        return cl;
    }
    if (!cl.stub) throw UsageError("no --stub given");
    if (!cl.output) throw UsageError("no output given (-o FILE)");
    if (cl.bitnessMessageGiven && cl.bitnessMessageFile)
        throw UsageError("give either --bitness-message or --bitness-message-file");
    if (cl.windowsMessageGiven && cl.windowsMessageFile)
        throw UsageError("give either --windows-message or --windows-message-file");
    if (cl.installer64 && o.no64Allowed)
        throw UsageError("--no64-allowed says there is no 64-bit installer, yet --installer64 was given");
    CheckAllowedWindows(cl);
    return cl;
}

Bytes ReadInput(const std::string& what, const std::string& path) {
    Bytes bytes;
    if (auto failure = toolcommon::ReadWholeFile(path, bytes))
        throw Error(failure->action + " " + what + " " + Quoted(path) + ": " + failure->reason);
    return bytes;
}

// An output that is one of the inputs would destroy it: judged by what the
// file system says is the same file, whatever the names.
void CheckOutputIsNoInput(const CommandLine& cl) {
    const std::pair<const char*, const std::optional<std::string>*> inputs[] = {
        {"--stub", &cl.stub},
        {"--installer32", &cl.installer32},
        {"--installer64", &cl.installer64},
        {"--icon", &cl.icon},
        {"--bitness-message-file", &cl.bitnessMessageFile},
        {"--windows-message-file", &cl.windowsMessageFile},
    };
    for (const auto& [option, path] : inputs) {
        std::error_code error;
        if (*path && std::filesystem::equivalent(toolcommon::PathFromUtf8(*cl.output),
                                                 toolcommon::PathFromUtf8(**path), error))
            throw Error("-o " + Quoted(*cl.output) + " is the same file as " + option + " " + Quoted(**path) +
                        ", which packing would destroy; name another output file");
    }
}

}  // namespace

// A message file as editors save one: UTF-8, with or without a byte-order
// mark, or UTF-16 with its mark; the line break that ends the last line is
// no part of the message.
std::string MessageOf(const Bytes& bytes, const std::string& option, const std::string& path) {
    auto refuse = [&](const std::string& why) {
        return Error(option + " " + Quoted(path) + " " + why +
                     "; save it as UTF-8, or as UTF-16 with its byte-order mark");
    };
    std::string text;
    const bool little = bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE;
    const bool big = bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF;
    if (little || big) {
        if (bytes.size() % 2) throw refuse("is UTF-16 with an odd number of bytes");
        std::u16string units;
        for (std::size_t i = 2; i < bytes.size(); i += 2)
            units += char16_t(little ? bytes[i] | bytes[i + 1] << 8 : bytes[i] << 8 | bytes[i + 1]);
        for (std::size_t i = 0; i < units.size(); ++i) {
            bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF, low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
            if (low || (high && (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)))
                throw refuse("is UTF-16 with half a character at unit " + std::to_string(i + 1));
            if (high) ++i;
        }
        text = toolcommon::Utf8FromUtf16(units);
    } else {
        text.assign(bytes.begin(), bytes.end());
        // A byte-order mark that an editor put there is no part of the message.
        if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
        try {
            Utf8ToUtf16(text);
        } catch (const Error& e) {
            // "text is not valid UTF-8 (byte N)": the byte is what the author needs.
            std::string said = e.what();
            throw refuse("is not UTF-8 (" + said.substr(said.find('(') + 1));
        }
    }
    if (text.ends_with("\r\n")) text.resize(text.size() - 2);
    else if (text.ends_with("\n")) text.resize(text.size() - 1);
    return text;
}

int RunStubPack(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                bool errIsTerminal) {
    try {
        if (args.empty()) {
            err << kUsage;
            return 2;
        }
        CommandLine cl;
        try {
            cl = ParseCommandLine(args);
        } catch (const UsageError&) {
            throw;
        } catch (const Error& e) {
            // Values that the shared parsers refuse are command-line mistakes too.
            throw UsageError(e.what());
        }
        if (cl.help) {
            out << kUsage;
            return 0;
        }
        if (cl.describe) {
            const Description described = Describe(ReadInput("package", *cl.describe));
            out << "file = " << *cl.describe << "\n" << described.text;
            return described.exitCode;
        }

        // Said before the work, which can take minutes for a large installer.
        for (const std::string& w : Win10RangeWarnings(cl)) err << "stubpack: warning: " << w << "\n";
        CheckOutputIsNoInput(cl);
        if (auto failure = toolcommon::CheckOutputFile(*cl.output))
            throw Error(failure->action + " " + Quoted(*cl.output) + ": " + failure->reason);
        PackageInputs inputs;
        inputs.stub = ReadInput("stub", *cl.stub);
        // The installers are read as they are packed, not held whole.
        PackageSources sources;
        if (cl.installer32) sources.installer32 = InstallerFile("32-bit installer", *cl.installer32);
        if (cl.installer64) sources.installer64 = InstallerFile("64-bit installer", *cl.installer64);
        if (cl.icon) cl.options.icon = ReadInput("icon", *cl.icon);
        if (cl.bitnessMessageFile)
            cl.options.bitnessMessage = MessageOf(ReadInput("bitness message", *cl.bitnessMessageFile),
                                                  "--bitness-message-file", *cl.bitnessMessageFile);
        if (cl.windowsMessageFile)
            cl.options.windowsMessage = MessageOf(ReadInput("Windows message", *cl.windowsMessageFile),
                                                  "--windows-message-file", *cl.windowsMessageFile);
        sources.stub = std::move(inputs.stub);
        CheckPackageSources(sources, cl.allowed);

        std::error_code error;
        auto perms = std::filesystem::status(toolcommon::PathFromUtf8(*cl.stub), error).permissions();
        unsigned mode = error ? 0755 : unsigned(perms & std::filesystem::perms::mask);
        std::optional<PackingLine> line;
        if (errIsTerminal) line.emplace(err);
        PackProgress progress;
        if (line) progress = [&line](std::uint64_t done, std::uint64_t total) { line->Packed(done, total); };
        PackToFile(sources, cl.options, *cl.output, mode, progress, [&](const std::string& w) {
            if (line) line->Finish();
            err << "stubpack: warning: " << w << "\n";
        });
        return 0;
    } catch (const UsageError& e) {
        err << "stubpack: " << e.what() << "\n";
        return 2;
    } catch (const Error& e) {
        err << "stubpack: " << e.what() << "\n";
        return 1;
    } catch (const std::bad_alloc&) {
        err << "stubpack: out of memory: " << toolcommon::MemoryLimitText(toolcommon::QueryHostMemory()) << "\n";
        return 1;
    }
}

}  // namespace stubpack
