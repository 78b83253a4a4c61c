// The contract's LZMA1 decoder, written for clarity, not speed. The range
// decoder normalises before each bit, as liblzma does, so that both ask for
// the next input byte at the same moment: a decoder that normalised after
// each bit would want one byte more at the very end and disagree on packed
// data that stops right at the limit.
#include "ReferenceLzma.h"

#include <array>

namespace stub::fuzz {

namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;

constexpr u16 kProbInit = 1024;  // half of 1 << 11

class RangeDecoder {
public:
    RangeDecoder(const u8* in, std::size_t size) : in_(in), size_(size) {}

    // Five bytes: the first plays no part, the next four are the code.
    bool Init() {
        if (size_ < 5) return false;
        for (pos_ = 1; pos_ < 5; ++pos_) code_ = (code_ << 8) | in_[pos_];
        return true;
    }

    // Once the input has run out every bit reads as 0 and ended() stays
    // true; callers look at ended() before they use what was decoded.
    bool ended() const { return ended_; }
    bool finished() const { return code_ == 0; }
    // The normalisation that precedes the test for a finished decoder.
    void Settle() { Normalize(); }

    unsigned Bit(u16& prob) {
        if (!Normalize()) return 0;
        u32 bound = (range_ >> 11) * prob;
        if (code_ < bound) {
            range_ = bound;
            prob = u16(prob + ((2048 - prob) >> 5));
            return 0;
        }
        range_ -= bound;
        code_ -= bound;
        prob = u16(prob - (prob >> 5));
        return 1;
    }

    // The same arithmetic as the format's own decoder, which matters only
    // for damaged data, where the code may not lie below the range.
    u32 Direct(unsigned count) {
        u32 result = 0;
        for (unsigned i = 0; i < count; ++i) {
            if (!Normalize()) return 0;
            range_ >>= 1;
            code_ -= range_;
            u32 t = 0u - (code_ >> 31);
            code_ += range_ & t;
            result = (result << 1) + (t + 1);
        }
        return result;
    }

private:
    bool Normalize() {
        if (ended_) return false;
        if (range_ < (1u << 24)) {
            if (pos_ >= size_) {
                ended_ = true;
                return false;
            }
            range_ <<= 8;
            code_ = (code_ << 8) | in_[pos_++];
        }
        return true;
    }

    const u8* in_;
    std::size_t size_;
    std::size_t pos_ = 0;
    u32 range_ = 0xFFFFFFFFu;
    u32 code_ = 0;
    bool ended_ = false;
};

unsigned TreeDecode(RangeDecoder& rc, u16* probs, unsigned bits) {
    unsigned m = 1;
    for (unsigned i = 0; i < bits; ++i) m = (m << 1) + rc.Bit(probs[m]);
    return m - (1u << bits);
}

unsigned ReverseDecode(RangeDecoder& rc, u16* probs, unsigned bits) {
    unsigned m = 1, symbol = 0;
    for (unsigned i = 0; i < bits; ++i) {
        unsigned bit = rc.Bit(probs[m]);
        m = (m << 1) + bit;
        symbol |= bit << i;
    }
    return symbol;
}

template <std::size_t N>
void Fill(std::array<u16, N>& a) {
    a.fill(kProbInit);
}

struct LengthDecoder {
    LengthDecoder() {
        for (auto& a : low) Fill(a);
        for (auto& a : mid) Fill(a);
        Fill(high);
    }
    // 0-based: the match is this plus 2 bytes long.
    unsigned Decode(RangeDecoder& rc, unsigned posState) {
        if (rc.Bit(choice) == 0) return TreeDecode(rc, low[posState].data(), 3);
        if (rc.Bit(choice2) == 0) return 8 + TreeDecode(rc, mid[posState].data(), 3);
        return 16 + TreeDecode(rc, high.data(), 8);
    }
    u16 choice = kProbInit, choice2 = kProbInit;
    std::array<std::array<u16, 8>, 16> low, mid;
    std::array<u16, 256> high;
};

struct Model {
    explicit Model(unsigned lcPlusLp) : literal(std::size_t(0x300) << lcPlusLp, kProbInit) {
        Fill(isMatch), Fill(isRep), Fill(isRepG0), Fill(isRepG1), Fill(isRepG2),
            Fill(isRep0Long), Fill(posDecoders), Fill(align);
        for (auto& a : posSlot) Fill(a);
    }
    std::vector<u16> literal;
    std::array<u16, 12 << 4> isMatch, isRep0Long;
    std::array<u16, 12> isRep, isRepG0, isRepG1, isRepG2;
    std::array<std::array<u16, 64>, 4> posSlot;
    std::array<u16, 1 + 128 - 14> posDecoders;
    std::array<u16, 16> align;
    LengthDecoder matchLength, repLength;
};

u32 DecodeDistance(RangeDecoder& rc, Model& m, unsigned length) {
    unsigned lengthState = length < 3 ? length : 3;
    unsigned slot = TreeDecode(rc, m.posSlot[lengthState].data(), 6);
    if (slot < 4) return slot;
    unsigned directBits = (slot >> 1) - 1;
    u32 distance = (2u | (slot & 1)) << directBits;
    if (slot < 14) {
        distance += ReverseDecode(rc, m.posDecoders.data() + distance - slot, directBits);
    } else {
        distance += rc.Direct(directBits - 4) << 4;
        distance += ReverseDecode(rc, m.align.data(), 4);
    }
    return distance;
}

// At the limit: is the range decoder finished (its code 0 once normalised,
// which may take one more byte), or is the next symbol an end marker after
// which it is? Running out of data while looking counts as clean: the
// decoder cannot tell either.
bool EndsCleanly(RangeDecoder rc, Model& m, unsigned state, unsigned posState) {
    rc.Settle();
    if (rc.ended()) return true;
    if (rc.finished()) return true;
    unsigned isMatch = rc.Bit(m.isMatch[(state << 4) + posState]);
    if (rc.ended()) return true;
    if (!isMatch) return false;
    unsigned isRep = rc.Bit(m.isRep[state]);
    if (rc.ended()) return true;
    if (isRep) return false;
    unsigned length = m.matchLength.Decode(rc, posState);
    u32 distance = DecodeDistance(rc, m, length);
    if (rc.ended()) return true;
    if (distance != 0xFFFFFFFFu) return false;
    rc.Settle();
    return rc.ended() || rc.finished();
}

}  // namespace

ReferenceResult ReferenceDecode(unsigned lc, unsigned lp, unsigned pb, std::uint32_t window,
                                const std::uint8_t* in, std::size_t inSize, std::uint32_t limit) {
    ReferenceResult r;
    if (window == 0) window = 1;
    if (limit == 0) {
        r.stop = ReferenceResult::ReachedLimit;
        return r;
    }
    RangeDecoder rc(in, inSize);
    if (!rc.Init()) return r;  // InputEnded
    Model m(lc + lp);
    std::vector<u8>& out = r.output;
    const unsigned pbMask = (1u << pb) - 1, lpMask = (1u << lp) - 1;
    u32 rep0 = 0, rep1 = 0, rep2 = 0, rep3 = 0;
    unsigned state = 0;

    for (;;) {
        unsigned posState = unsigned(out.size()) & pbMask;
        if (out.size() >= limit) {
            r.stop = ReferenceResult::ReachedLimit;
            if (out.size() == limit) r.cleanEnd = EndsCleanly(rc, m, state, posState);
            return r;
        }
        unsigned isMatch = rc.Bit(m.isMatch[(state << 4) + posState]);
        if (rc.ended()) return r;

        if (!isMatch) {
            unsigned previous = out.empty() ? 0 : out.back();
            unsigned literalState =
                ((unsigned(out.size()) & lpMask) << lc) + (previous >> (8 - lc));
            u16* probs = m.literal.data() + std::size_t(0x300) * literalState;
            unsigned symbol = 1;
            if (state >= 7) {
                unsigned matchByte = out[out.size() - rep0 - 1];
                do {
                    unsigned matchBit = (matchByte >> 7) & 1;
                    matchByte <<= 1;
                    unsigned bit = rc.Bit(probs[((1 + matchBit) << 8) + symbol]);
                    symbol = (symbol << 1) | bit;
                    if (matchBit != bit) break;
                } while (symbol < 0x100);
            }
            while (symbol < 0x100) symbol = (symbol << 1) | rc.Bit(probs[symbol]);
            if (rc.ended()) return r;
            out.push_back(u8(symbol - 0x100));
            state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
            continue;
        }

        unsigned length;
        unsigned isRep = rc.Bit(m.isRep[state]);
        if (rc.ended()) return r;
        if (isRep) {
            if (out.empty()) {
                r.stop = ReferenceResult::Invalid;
                r.repBeforeAnyByte = true;
                return r;
            }
            if (rc.Bit(m.isRepG0[state]) == 0) {
                unsigned longRep = rc.Bit(m.isRep0Long[(state << 4) + posState]);
                if (rc.ended()) return r;
                if (!longRep) {
                    state = state < 7 ? 9 : 11;
                    out.push_back(out[out.size() - rep0 - 1]);
                    continue;
                }
            } else {
                u32 distance;
                if (rc.Bit(m.isRepG1[state]) == 0) {
                    distance = rep1;
                } else {
                    if (rc.Bit(m.isRepG2[state]) == 0) {
                        distance = rep2;
                    } else {
                        distance = rep3;
                        rep3 = rep2;
                    }
                    rep2 = rep1;
                }
                rep1 = rep0;
                rep0 = distance;
            }
            length = m.repLength.Decode(rc, posState);
            if (rc.ended()) return r;
            state = state < 7 ? 8 : 11;
        } else {
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            length = m.matchLength.Decode(rc, posState);
            state = state < 7 ? 7 : 10;
            rep0 = DecodeDistance(rc, m, length);
            if (rc.ended()) return r;
            if (rep0 == 0xFFFFFFFFu) {
                r.stop = ReferenceResult::EndMarker;
                return r;
            }
            if (rep0 >= out.size() || rep0 >= window) {
                r.stop = ReferenceResult::Invalid;
                r.badDistance = rep0;
                r.decodedBefore = out.size();
                return r;
            }
        }
        // A match that has begun is copied whole, even past the limit.
        for (unsigned i = 0; i < length + 2; ++i) out.push_back(out[out.size() - rep0 - 1]);
    }
}

}  // namespace stub::fuzz
