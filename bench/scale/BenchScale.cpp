// bench_scale: the largest installers that Stub32.exe starts under Wine, in
// the 32-bit and in the 64-bit prefix, for compressible installers (the probe
// and then zeros, packed to almost nothing, so that only the unpacked
// installer counts) and incompressible ones (the probe and then pseudo-random
// bytes, packed as literals, so that the packed bytes are held beside the
// unpacked ones). Each size is not a whole number of the stream's 128 KiB
// steps. For each run: whether it gets through the extraction or ends out of
// memory, its peak resident memory against packed + max(dictionary, 4096) +
// unpacked, and at the largest size that gets through, a whole run whose
// probe checks its copy byte for byte. Beside the figures, what the package
// builder's address-space check says of each size for 32-bit Windows and for
// WOW64. Prints; never fails on a figure.
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include "AddressSpace.h"
#include "BenchFiles.h"
#include "BenchOptions.h"
#include "BenchProcesses.h"
#include "BenchReport.h"
#include "BenchSamples.h"
#include "StubPack.h"
#include "BenchTypes.h"
#include "BenchWine.h"
#include "package/StubTypes.h"
#include "sim/SimWindows.h"

using namespace bench;

namespace {

constexpr u64 kOddPart = 17 * 1024;  // the part of a 128 KiB step above the whole steps
constexpr u32 kChunk = 1 << 20;

// The installer's bytes, produced piece by piece: no installer of a GiB or
// more is ever held in memory.
class InstallerSource {
public:
    InstallerSource(const Bytes& probe, u64 size, bool random) : probe_(probe), size_(size), random_(random) {}
    u64 Size() const { return size_; }
    // Up to count bytes into buffer; 0 at the end.
    u32 Next(std::uint8_t* buffer, u32 count) {
        u64 left = size_ - at_;
        u32 n = u32(left < count ? left : count);
        for (u32 i = 0; i < n; ++i, ++at_) {
            if (at_ < probe_.size()) {
                buffer[i] = probe_[at_];
            } else if (random_) {
                state_ ^= state_ << 13;  // xorshift64
                state_ ^= state_ >> 7;
                state_ ^= state_ << 17;
                buffer[i] = std::uint8_t(state_ >> 32);
            } else {
                buffer[i] = 0;
            }
        }
        crc_ = crc32(crc_, buffer, n);
        return n;
    }
    u32 Crc() const { return u32(crc_); }

private:
    const Bytes& probe_;
    u64 size_, at_ = 0;
    bool random_;
    u64 state_ = 0x9E3779B97F4A7C15ull;
    uLong crc_ = crc32(0, nullptr, 0);
};

// A range coder that writes LZMA literals only, with lc = lp = pb = 0: for
// bytes no match finder would shorten, and many times faster than a full
// encoder on them. Its flush is the one every LZMA encoder ends with.
class LiteralEncoder {
public:
    explicit LiteralEncoder(std::FILE* out) : out_(out) {
        for (auto& p : literal_) p = 1024;
    }
    void Byte(std::uint8_t b) {
        Bit(isMatch_, 0);
        u32 symbol = 1;
        for (int i = 7; i >= 0; --i) {
            u32 bit = (b >> i) & 1;
            Bit(literal_[symbol], bit);
            symbol = symbol << 1 | bit;
        }
    }
    u64 Finish() {
        for (int i = 0; i < 5; ++i) ShiftLow();
        return written_;
    }

private:
    void Bit(std::uint16_t& p, u32 bit) {
        u32 bound = (range_ >> 11) * p;
        if (!bit) {
            range_ = bound;
            p = std::uint16_t(p + ((2048 - p) >> 5));
        } else {
            low_ += bound;
            range_ -= bound;
            p = std::uint16_t(p - (p >> 5));
        }
        while (range_ < (1u << 24)) {
            range_ <<= 8;
            ShiftLow();
        }
    }
    void ShiftLow() {
        if (u32(low_) < 0xFF000000u || (low_ >> 32) != 0) {
            std::uint8_t carry = std::uint8_t(low_ >> 32);
            std::uint8_t temp = cache_;
            do {
                std::fputc(std::uint8_t(temp + carry), out_);
                ++written_;
                temp = 0xFF;
            } while (--cacheSize_ != 0);
            cache_ = std::uint8_t(low_ >> 24);
        }
        ++cacheSize_;
        low_ = (low_ & 0x00FFFFFFu) << 8;
    }
    std::FILE* out_;
    u64 low_ = 0, written_ = 0;
    u32 range_ = 0xFFFFFFFFu;
    std::uint8_t cache_ = 0;
    u64 cacheSize_ = 1;
    std::uint16_t isMatch_ = 1024;
    std::uint16_t literal_[0x300];
};

stubpack::LzmaSettings SettingsFor(bool random) {
    stubpack::LzmaSettings s;
    if (random) {
        s.lc = s.lp = s.pb = 0;
        s.dictionarySize = 64 * 1024;
    } else {
        s.dictionarySize = 1 << 20;
        s.preset = 0;
    }
    return s;
}

// liblzma's own encoder, fed piece by piece: zeros pack to almost nothing.
u64 EncodeWithLiblzma(InstallerSource& source, const stubpack::LzmaSettings& s, std::FILE* out) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, s.preset);
    options.dict_size = *s.dictionarySize;
    options.lc = s.lc;
    options.lp = s.lp;
    options.pb = s.pb;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream z = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&z, filters) != LZMA_OK) throw std::runtime_error("lzma_raw_encoder");
    Bytes in(kChunk), outBuffer(kChunk);
    u64 written = 0;
    lzma_ret ret = LZMA_OK;
    bool more = true;
    while (ret == LZMA_OK) {
        if (z.avail_in == 0 && more) {
            u32 n = source.Next(in.data(), kChunk);
            more = n != 0;
            z.next_in = in.data();
            z.avail_in = n;
        }
        z.next_out = outBuffer.data();
        z.avail_out = outBuffer.size();
        ret = lzma_code(&z, more ? LZMA_RUN : LZMA_FINISH);
        size_t got = outBuffer.size() - z.avail_out;
        std::fwrite(outBuffer.data(), 1, got, out);
        written += got;
    }
    lzma_end(&z);
    if (ret != LZMA_STREAM_END) throw std::runtime_error("liblzma could not pack the installer");
    return written;
}

u64 EncodeLiterals(InstallerSource& source, std::FILE* out) {
    LiteralEncoder encoder(out);
    Bytes in(kChunk);
    for (u32 n; (n = source.Next(in.data(), kChunk)) != 0;)
        for (u32 i = 0; i < n; ++i) encoder.Byte(in[i]);
    return encoder.Finish();
}

struct Built {
    std::string path;
    u64 mib = 0;
    u64 packed = 0, unpacked = 0;
    u32 dictionary = 0;
    u32 crc = 0;
    stub::PackageHeader header;
    u32 crcLength = 0;
};

// A package of the stub with the installer, written straight to the file:
// the builder lays out a package around a one-byte installer, and the
// packed installer then takes that one's place.
Built WritePackage(const Bytes& stubImage, InstallerSource& source, bool random,
                   const std::string& path) {
    stubpack::PackOptions options = stubpack::DefaultPackOptions();
    options.lzma = SettingsFor(random);
    stubpack::PackageInputs inputs;
    inputs.stub = stubImage;
    inputs.installer32 = Bytes(1, 0);
    stubpack::Package layout = stubpack::BuildPackage(inputs, options);
    stub::PackageHeader header = layout.header;
    stub::PackageLocator locator = layout.locator;
    const u32 dataAt = header.installer32.dataOffset, placeholder = header.installer32.packedSize;

    std::FILE* out = std::fopen(path.c_str(), "w+b");
    if (!out) throw std::runtime_error("cannot write " + path);
    std::fwrite(layout.file.data(), 1, dataAt, out);
    u64 packed = random ? EncodeLiterals(source, out) : EncodeWithLiblzma(source, options.lzma, out);
    std::fwrite(layout.file.data() + dataAt + placeholder, 1,
                layout.file.size() - dataAt - placeholder, out);
    u64 total = u64(std::ftell(out));
    if (total > 0x7FFFFFFFu) throw std::runtime_error("the package would pass 2 GiB");

    header.installer32.packedSize = u32(packed);
    header.installer32.unpackedSize = u32(source.Size());
    u32 shift = u32(packed) - placeholder;
    header.bitnessMessage.textOffset += shift;
    header.windowsMessage.textOffset += shift;
    std::uint8_t headerBytes[stub::PackageHeaderSize];
    stub::SerializePackageHeader(header, headerBytes);
    std::fseek(out, long(locator.headerOffset), SEEK_SET);
    std::fwrite(headerBytes, 1, sizeof headerBytes, out);

    // The CRC over the header and everything after it, read back.
    std::fflush(out);
    std::fseek(out, long(locator.headerOffset), SEEK_SET);
    Bytes buffer(kChunk);
    uLong crc = crc32(0, nullptr, 0);
    for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), out)) != 0;)
        crc = crc32(crc, buffer.data(), uInt(n));
    locator.crcLength = u32(total - locator.headerOffset);
    locator.expectedFileSize = stub::i64(total);
    locator.expectedCrc = u32(crc);
    std::uint8_t locatorBytes[stub::PackageLocatorSize];
    stub::SerializePackageLocator(locator, locatorBytes);
    std::fseek(out, long(stub::PackageLocatorOffset), SEEK_SET);
    std::fwrite(locatorBytes, 1, sizeof locatorBytes, out);
    if (std::fclose(out) != 0) throw std::runtime_error("cannot write " + path);

    Built b;
    b.path = path;
    b.packed = packed;
    b.unpacked = source.Size();
    b.dictionary = *options.lzma.dictionarySize;
    b.crc = source.Crc();
    b.header = header;
    b.crcLength = locator.crcLength;
    return b;
}

enum class Ending { ThroughExtraction, OutOfMemory, Other };

struct RunFigures {
    Ending ending = Ending::Other;
    int exitCode = -1;
    double peakMiB = 0;
    double seconds = 0;
};

// Up to the end of the extraction: "/temp" naming a missing folder ends the
// run in TempCopyFailed right after it (the box returns at once without a
// display), and memory that cannot be had ends it with 0xC0000017, of
// which wine passes on the low byte.
RunFigures RunToExtraction(const Wine& wine, const Built& b) {
    ProcessResult r = wine.Run(b.path, {"/temp", "C:\\no\\such\\folder"});
    RunFigures f;
    f.exitCode = r.exitCode;
    f.peakMiB = double(r.peakRssKb) / 1024.0;
    f.seconds = r.seconds;
    // ERROR_PATH_NOT_FOUND: the copy's folder cannot be made, after the extraction.
    f.ending = r.exitCode == 3 ? Ending::ThroughExtraction
               : r.exitCode == 0x17 ? Ending::OutOfMemory
                                    : Ending::Other;
    return f;
}

// A whole run: the probe reports its copy's length and CRC-32.
std::string WholeRun(const Wine& wine, const Built& b, const std::string& dir) {
    std::string record = dir + "/probe-record.txt";
    unlink(record.c_str());
    ProcessResult r = wine.Run(b.path, {}, {"PROBE_OUT=" + WinePath(record)});
    std::map<std::string, std::string> fields;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    unlink(record.c_str());
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", b.crc);
    if (r.exitCode != 0) return "the whole run ended with exit code " + std::to_string(r.exitCode);
    if (fields.empty()) return "the probe never ran";
    if (fields["module_size"] != std::to_string(b.unpacked) || fields["module_crc32"] != crc)
        return "the probe ran from a copy that is not the installer (" + fields["module_size"] +
               " bytes, CRC " + fields["module_crc32"] + ")";
    return "started; the probe's copy is the installer byte for byte (" + FormatSeconds(r.seconds) + ")";
}

std::string Mib(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / double(MiB));
    return text;
}

// What the builder's check says for one kind of Windows.
std::string Verdict(const Built& b, bool wow64) {
    u64 needed = stubpack::AddressSpaceNeeded(b.header.installer32, b.dictionary, b.crcLength);
    u64 gives = stub::sim::SimWindows::AddressSpaceOf(wow64) - stub::sim::SimWindows::SystemAddressSpace();
    bool fits = needed <= gives && b.unpacked + 1 <= stub::sim::SimWindows::LargestBlock;
    return fits ? "holds" : "warns";
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Options o = ParseOptions(argc, argv);
        std::printf("bench_scale: the largest installers Stub32.exe starts under Wine\n");
        std::printf("%s; load %s\n", BuildDescription().c_str(), LoadAverage().c_str());
        const Wine prefixes[2] = {Wine{o.winePrefix, false}, Wine{o.winePrefix64, true}};
        const char* prefixNames[2] = {"32-bit prefix", "64-bit prefix"};
        if (!FileExists(o.stub) || !FileExists(o.probe)) {
            std::printf("  skipped: no Stub32.exe or probe (%s, %s)\n", o.stub.c_str(), o.probe.c_str());
            return 0;
        }
        bool usable[2] = {prefixes[0].Ready(), prefixes[1].Ready()};
        for (int k = 0; k < 2; ++k)
            if (!usable[k]) std::printf("  no usable Wine prefix at %s: no figures for it\n", prefixes[k].prefix.c_str());
        Bytes stubImage = ReadWholeFile(o.stub);
        Bytes probe = ReadWholeFile(o.probe);
        std::string dir = o.workDir + "/scale";
        RemoveTree(dir);
        MakeDirectories(dir);

        struct Kind {
            const char* name;
            bool random;
            std::vector<u64> mib;  // whole MiB, before the odd part
        };
        const Kind kinds[] = {
            {"compressible", false, {512, 1024, 1280, 1536, 1792, 1920}},
            {"incompressible", true, {256, 512, 768, 900, 1024}},
        };
        std::printf("\nEach size is whole MiB and 17 KiB. A run goes through the extraction (and would\n"
                    "start the installer) or ends out of memory; peak is the Wine process's resident set.\n"
                    "The builder's check: what stubpack says for 32-bit Windows / WOW64.\n");
        // Wine's own share of a run's resident set: a package of the probe alone.
        double baseline[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            if (!usable[k]) continue;
            InstallerSource source(probe, probe.size(), false);
            Built small = WritePackage(stubImage, source, false, dir + "/small.exe");
            RunFigures f = RunToExtraction(prefixes[k], small);
            baseline[k] = f.peakMiB * double(MiB);
            std::printf("%s: a package of the probe alone (%s) peaks at %s: Wine's own share\n",
                        prefixNames[k], Mib(double(probe.size())).c_str(), Mib(baseline[k]).c_str());
            unlink(small.path.c_str());
        }
        std::printf("\n| installer | packed | formula | %s | %s | stubpack: 32-bit / WOW64 |\n|---|---|---|---|---|---|\n",
                    prefixNames[0], prefixNames[1]);
        std::fflush(stdout);
        struct Limit {
            u64 starts = 0, fails = 0;
            Built at;  // the largest package that got through, kept for a whole run
        };
        std::vector<std::string> wholeRuns;
        for (const Kind& kind : kinds) {
            Limit limits[2];
            bool failed[2] = {!usable[0], !usable[1]};
            for (u64 mib : kind.mib) {
                if (failed[0] && failed[1]) break;
                u64 size = mib * MiB + kOddPart;
                InstallerSource source(probe, size, kind.random);
                double t = Now();
                Built b = WritePackage(stubImage, source, kind.random, dir + "/setup.exe");
                b.mib = mib;
                double packSeconds = Now() - t;
                double formula = double(b.packed) + double(std::max<u32>(b.dictionary, 4096)) + double(b.unpacked);
                std::string cells[2];
                for (int k = 0; k < 2; ++k) {
                    if (failed[k]) {
                        cells[k] = usable[k] ? "(larger than one that failed)" : "n/a";
                        continue;
                    }
                    RunFigures f = RunToExtraction(prefixes[k], b);
                    if (f.ending == Ending::ThroughExtraction) {
                        cells[k] = "starts, peak " + Mib(f.peakMiB * double(MiB)) + ", " +
                                   Mib(f.peakMiB * double(MiB) - baseline[k]) + " above the probe's";
                        limits[k].starts = size;
                        limits[k].at = b;
                        limits[k].at.path = dir + "/largest-" + std::to_string(k) + ".exe";
                        unlink(limits[k].at.path.c_str());
                        if (link(b.path.c_str(), limits[k].at.path.c_str()) != 0)
                            throw std::runtime_error("cannot link " + limits[k].at.path);
                    } else {
                        cells[k] = f.ending == Ending::OutOfMemory
                                       ? "out of memory"
                                       : "ends with exit code " + std::to_string(f.exitCode);
                        limits[k].fails = size;
                        failed[k] = true;
                    }
                }
                std::printf("| %llu MiB + 17 KiB, %s | %s (packed in %.0f s) | %s | %s | %s | %s / %s |\n",
                            (unsigned long long)mib, kind.name, Mib(double(b.packed)).c_str(), packSeconds,
                            Mib(formula).c_str(), cells[0].c_str(), cells[1].c_str(),
                            Verdict(b, false).c_str(), Verdict(b, true).c_str());
                std::fflush(stdout);
                unlink(b.path.c_str());
            }
            for (int k = 0; k < 2; ++k) {
                if (!usable[k]) continue;
                std::printf("  %s, %s: largest that starts %s, smallest that does not %s\n", kind.name,
                            prefixNames[k],
                            limits[k].starts ? Mib(double(limits[k].starts)).c_str() : "none tried",
                            limits[k].fails ? Mib(double(limits[k].fails)).c_str() : "none tried");
                if (!limits[k].starts) continue;
                // The whole run at the largest that starts.
                std::string whole = WholeRun(prefixes[k], limits[k].at, dir);
                wholeRuns.push_back(std::string(kind.name) + " " + std::to_string(limits[k].at.mib) +
                                    " MiB + 17 KiB, " + prefixNames[k] + ": " + whole);
                unlink(limits[k].at.path.c_str());
            }
            std::fflush(stdout);
        }
        std::printf("\nWhole runs (the probe reads its own copy and reports its CRC-32):\n");
        for (const std::string& w : wholeRuns) std::printf("  %s\n", w.c_str());
        u64 gives32 = stub::sim::SimWindows::AddressSpaceOf(false) - stub::sim::SimWindows::SystemAddressSpace();
        u64 gives64 = stub::sim::SimWindows::AddressSpaceOf(true) - stub::sim::SimWindows::SystemAddressSpace();
        std::printf("\nstubpack and stubsim reckon with %s of address space on 32-bit Windows and %s "
                    "under WOW64 (the exe and its DLLs taken off), and no single block above %s.\n",
                    Mib(double(gives32)).c_str(), Mib(double(gives64)).c_str(),
                    Mib(double(stub::sim::SimWindows::LargestBlock)).c_str());
        RemoveTree(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_scale: %s\n", e.what());
        return 1;
    }
    return 0;
}
