// A plain LZMA1 decoder that follows the stub's decoder contract to the
// letter, as the fuzz targets' oracle for the liblzma-based extraction: no
// limit on lc + lp, the first packed byte ignored, matches checked against
// the dictionary size itself, and a match that begins before the output
// limit copied whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace stub::fuzz {

struct ReferenceResult {
    enum Stop {
        ReachedLimit,  // the output count reached the limit before a symbol
        EndMarker,
        Invalid,       // a match reaching back too far, or a rep before any byte
        InputEnded,    // the packed data ran out before the limit
    } stop = InputEnded;
    std::vector<std::uint8_t> output;
    // For Invalid: the match distance (0-based, as coded) and how many bytes
    // lay decoded behind it; a window larger than the dictionary would have
    // allowed the match when distance < window and distance < decoded.
    std::uint32_t badDistance = 0;
    std::uint64_t decodedBefore = 0;
    bool repBeforeAnyByte = false;
    // For ReachedLimit with exactly the limit: does the data end cleanly
    // there, as liblzma requires of a stream whose size it is told (the
    // range decoder's code 0, or an end marker next, or too little data left
    // to tell)? The contract asks for nothing after the limit.
    bool cleanEnd = false;
};

// dictionarySize 0 counts as 1. window: the distance limit to apply (the
// contract's is the dictionary size; a caller may widen it to compare with a
// decoder that allows more).
ReferenceResult ReferenceDecode(unsigned lc, unsigned lp, unsigned pb, std::uint32_t window,
                                const std::uint8_t* in, std::size_t inSize, std::uint32_t limit);

}  // namespace stub::fuzz
