// The installer extraction: 5 property bytes, 4 bytes of unpacked size
// (little-endian; sizes below 2^31 are taken modulo 1 MiB + 1 to keep runs
// short) and the packed data, which lies in a simulated file that
// ExtractInstaller reads as the stub does. The extraction must either
// return with exactly the unpacked size or end with the damaged-package
// box, and it is compared with the reference decoder of the contract:
// the same bytes when both accept, and a refusal only where the stub's
// decoder is known to part ways with the contract.
#include <cstdlib>
#include <cstring>

#include "FuzzSupport.h"
#include "ReferenceLzma.h"
#include "package/InstallerExtraction.h"

using namespace stub;
using namespace stub::fuzz;

namespace {

constexpr u32 kSizeCap = 1u << 20;
// Enough for dictionaries of a few MiB beside the output; a larger one,
// which decodes nothing differently here, ends the run as exhausted memory
// at once instead of filling megabytes on every run.
constexpr u32 kHeapLimit = 4u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) return 0;
    const u8* properties = data;
    u32 raw = u32(data[5]) | (u32(data[6]) << 8) | (u32(data[7]) << 16) | (u32(data[8]) << 24);
    const u32 limit = raw & 0x80000000u ? raw : raw % (kSizeCap + 1);
    const Bytes packedBytes(data + 9, data + size);

    sim::SimWindows m;
    m.logCalls = false;
    m.heapLimit = kHeapLimit;
    m.AddFile("C:\\Downloads\\setup.exe", packedBytes);

    Bytes produced;
    sim::RunResult run = sim::RunSimulated(m, [&] {
        Handle file = m.CreateFileA("C:\\Downloads\\setup.exe", GenericRead, FileShareRead,
                                    nullptr, OpenExisting, 0, 0);
        if (file == InvalidHandleValue) Finding("the packed data cannot be opened");
        TStream packed, unpacked;
        InstallerVariant variant{0, u32(packedBytes.size()), limit};
        ExtractInstaller(file, variant, properties, packed, unpacked);
        if (u32(unpacked.GetSize()) != limit)
            Finding("extraction returned %d bytes for a size of %u", unpacked.GetSize(), limit);
        if (packed.GetSize() != i32(packedBytes.size()) ||
            (!packedBytes.empty() &&
             std::memcmp(packed.Memory(), packedBytes.data(), packedBytes.size()) != 0))
            Finding("the packed stream does not hold the packed bytes");
        produced.assign(unpacked.Memory(), unpacked.Memory() + limit);
        m.CloseHandle(file);
    });

    LzmaProperties p{};
    bool propertiesValid = ParseLzmaProperties(properties, &p);
    u32 dictionary = u32(properties[1]) | (u32(properties[2]) << 8) |
                     (u32(properties[3]) << 16) | (u32(properties[4]) << 24);
    if (run.abnormal) {
        if (run.exitCode != StatusNoMemory) Finding("abnormal end with code 0x%X", run.exitCode);
        if (dictionary < kHeapLimit - (1u << 20))
            Finding("memory exhausted with a dictionary of %u bytes", dictionary);
        return 0;
    }
    const bool accepted = run.returned;
    if (!accepted) {
        if (!run.exited) Finding("extraction neither returned nor exited");
        // Its packed data, settings or decoding: each a code of its own, never 0.
        if (run.exitCode != 13 && run.exitCode != 618 && run.exitCode != 605)
            Finding("extraction ended with exit code %u", run.exitCode);
        if (m.boxes.size() != 1 || FixedTextIndex(m.boxes[0].text) != kDamaged)
            Finding("extraction ended without the damaged-package box");
    }
    if (properties[0] > 224 || (dictionary & 0x80000000u) || limit >= 0x80000000u) {
        if (accepted) Finding("properties or size out of range, yet accepted");
        return 0;
    }
    if (!propertiesValid) Finding("properties in range refused by ParseLzmaProperties");
    // The stub's decoder refuses lc + lp above 4, which the contract decodes.
    if (p.lc + p.lp > 4 && !accepted) return 0;

    ReferenceResult ref =
        ReferenceDecode(p.lc, p.lp, p.pb, dictionary, packedBytes.data(), packedBytes.size(), limit);
    const bool contractAccepts = ref.stop == ReferenceResult::ReachedLimit &&
                                 ref.output.size() == limit;
    if (accepted && contractAccepts) {
        if (produced != ref.output) Finding("accepted with other bytes than the reference");
        return 0;
    }
    // Told the size, liblzma insists that the data end cleanly right at it
    // (see ReferenceResult::cleanEnd); and its window is the dictionary size
    // rounded up to a multiple of 16, and at least 4096 bytes, so it allows
    // matches a little further back than the contract. The stub refuses the
    // first kind of package and accepts the second (findings/README.md);
    // with STUB_FUZZ_STRICT set in the environment both count as findings,
    // the window of 4096 bytes for small dictionaries aside, which is a
    // documented choice.
    static const bool strict = std::getenv("STUB_FUZZ_STRICT") != nullptr;
    if (accepted) {
        u32 window = dictionary < 4096 ? 4096 : (dictionary + 15) & ~15u;
        bool known = dictionary < 4096 || !strict;
        if (known && window != dictionary && ref.stop == ReferenceResult::Invalid &&
            !ref.repBeforeAnyByte) {
            ReferenceResult wide = ReferenceDecode(p.lc, p.lp, p.pb, window, packedBytes.data(),
                                                   packedBytes.size(), limit);
            if (wide.stop == ReferenceResult::ReachedLimit && produced == wide.output) return 0;
        }
        Finding("accepted where the contract refuses (stop %d, distance %u behind %llu bytes)",
                int(ref.stop), ref.badDistance, (unsigned long long)ref.decodedBefore);
    }
    if (contractAccepts && limit != 0 && !packedBytes.empty() && packedBytes[0] != 0) return 0;
    if (contractAccepts && !ref.cleanEnd && !strict) return 0;
    if (contractAccepts)
        Finding("refused where the contract accepts (the data %s at the limit)",
                ref.cleanEnd ? "ends cleanly" : "goes on");
    return 0;
}
