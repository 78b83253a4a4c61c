// The builder's check of a package against the address space of each kind
// of Windows it allows. The figures are the simulation's (what Windows gives
// a large-address aware 32-bit program, less what its DLLs take), so that
// stubpack warns exactly where stubsim shows the run ending out of memory.
#include "AddressSpace.h"

#include "StubPack.h"
#include "package/NoRTLStream.h"
#include "sim/SimWindows.h"

namespace stubpack {

namespace {

using stub::sim::SimWindows;

// liblzma's decoder state beside its window, and the stub's own small
// blocks (names, the command line), generously.
constexpr std::uint64_t kDecoderState = 64 * 1024;

// The named versions that have a 64-bit edition, where the stub runs under
// WOW64: Windows XP (its x64 edition) and every later one.
constexpr std::uint64_t kWith64BitEditions =
    (1ull << 5) | (1ull << 6) | (1ull << 7) | (1ull << 8) | (1ull << 9) | (1ull << 10) | (1ull << 63);

std::string MiB(std::uint64_t bytes) {
    std::string digits = std::to_string((bytes + (1u << 20) - 1) >> 20);
    for (int at = int(digits.size()) - 3; at > 0; at -= 3) digits.insert(std::size_t(at), ",");
    return digits + " MiB";
}

bool Has(const stub::InstallerVariant& v) { return v.dataOffset != 0 && v.dataOffset != stub::No64BitAllowed; }

}  // namespace

std::uint64_t AddressSpaceNeeded(const stub::InstallerVariant& v, std::uint32_t dictionarySize,
                                 std::uint32_t crcLength) {
    if (!Has(v)) return 0;
    std::uint64_t crc = crcLength < 0x80000000u ? crcLength : 0;
    std::uint64_t window = dictionarySize > 4096 ? dictionarySize : 4096;
    std::uint64_t unpacked = v.unpackedSize ? stub::StreamReservationFor(v.unpackedSize + 1) : 0;
    std::uint64_t extraction = stub::StreamReservationFor(v.packedSize) + window + kDecoderState + unpacked;
    return crc > extraction ? crc : extraction;
}

std::vector<std::string> CheckAddressSpace(const stub::PackageHeader& h, std::uint32_t crcLength) {
    std::uint32_t dictionary = std::uint32_t(h.lzmaProperties[1]) | std::uint32_t(h.lzmaProperties[2]) << 8 |
                               std::uint32_t(h.lzmaProperties[3]) << 16 |
                               std::uint32_t(h.lzmaProperties[4]) << 24;
    struct Kind {
        const char* name;
        std::uint64_t windows;  // the allowed ones of this kind
        const stub::InstallerVariant* variant;
        const char* which;
        bool wow64;
    };
    // The variant the stub takes without /32: on 64-bit Windows the 64-bit
    // one where there is one; where it has none to take, it shows the
    // bitness message and needs no memory for an installer.
    const stub::InstallerVariant* on32 = Has(h.installer32) ? &h.installer32 : nullptr;
    const stub::InstallerVariant* on64 = Has(h.installer64) ? &h.installer64 : on32;
    if (h.installer64.dataOffset == stub::No64BitAllowed) on64 = nullptr;
    const Kind kinds[] = {
        {"32-bit", h.supportedWindows, on32, "32-bit", false},
        {"64-bit", h.supportedWindows & kWith64BitEditions, on64,
         on64 == &h.installer64 ? "64-bit" : "32-bit", true},
    };
    std::vector<std::string> warnings;
    int holding = 0, running = 0;
    for (const Kind& k : kinds) {
        if (!k.windows || !k.variant) continue;
        ++running;
        std::uint64_t needed = AddressSpaceNeeded(*k.variant, dictionary, crcLength);
        std::uint64_t gives = SimWindows::AddressSpaceOf(k.wow64) - SimWindows::SystemAddressSpace();
        std::uint64_t largest = std::uint64_t(k.variant->unpackedSize) + 1;
        bool fits = needed <= gives && largest <= SimWindows::LargestBlock;
        if (fits) {
            ++holding;
            continue;
        }
        warnings.push_back("the " + std::string(k.which) + " installer needs " + MiB(needed) +
                           " of address space (packed " + MiB(k.variant->packedSize) + ", window " +
                           MiB(dictionary) + ", unpacked " + MiB(k.variant->unpackedSize) +
                           (largest > SimWindows::LargestBlock ? ", in one block larger than any " +
                                                                     MiB(SimWindows::LargestBlock)
                                                               : std::string()) +
                           "), and " + k.name + " Windows gives the stub " + MiB(gives) + ": on " +
                           k.name + " " + WindowsNames(k.windows) +
                           " the stub would end for want of memory");
    }
    if (running && !holding) {
        std::string all;
        for (const std::string& w : warnings) all += "; " + w;
        throw Error("no Windows the package allows can hold it" + all);
    }
    return warnings;
}

}  // namespace stubpack
