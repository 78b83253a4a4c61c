// The decodes a matrix's runs share: the linker's wrappers of the stub's
// liblzma calls, and the memory in which the first run of a stream leaves
// its answers for the others.
//
// A run's decode is remembered as the calls its loop made: what each call
// was given (input and output room) and what it answered (bytes taken,
// bytes written, the code). A later run whose calls are given the same gets
// the same answers; one whose calls part ways (no stub does) goes on with
// liblzma itself, first brought to where the answers left it.
#include "sim/SimDecodes.h"

#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "sim/SimSharing.h"

extern "C" {
lzma_ret __real_lzma_raw_decoder(lzma_stream* strm, const lzma_filter* filters);
lzma_ret __real_lzma_code(lzma_stream* strm, lzma_action action);
void __real_lzma_end(lzma_stream* strm);
lzma_ret __wrap_lzma_raw_decoder(lzma_stream* strm, const lzma_filter* filters);
lzma_ret __wrap_lzma_code(lzma_stream* strm, lzma_action action);
void __wrap_lzma_end(lzma_stream* strm);
}

namespace stub::sim {

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// What a decode's answers depend on besides the packed bytes. Compared
// bytewise, so always made from zeros.
struct Key {
    u64 extSize, inputSize;
    u32 dictionary, lc, lp, pb, extFlags, pad;
};

struct Call {
    u64 availIn, availOut;  // what the call was given
    u64 taken, written;     // what it answered
    int ret;
    u32 pad;
};

enum : u32 { kEmpty, kBusy, kDone, kAbandoned };

// Offsets are from the arena's start: a forked process maps it where its
// parent did, but nothing needs to rely on that.
struct Entry {
    std::atomic<u32> state;
    std::atomic<u32> owner;  // the process decoding it while busy
    Key key;
    u64 input, output, calls;
    u64 callCapacity, callCount;
};

constexpr u32 kEntries = 16;

struct Head {
    std::atomic<u32> lock;
    std::atomic<u32> decodes;
    std::atomic<u32> departures;
    std::atomic<u32> replays;
    u32 count;  // entries in use; under the lock
    u64 used, capacity;
    Entry entries[kEntries];
};
// Processes count on these atomics: no lock may live in any one of them.
static_assert(std::atomic<u32>::is_always_lock_free);

constexpr u64 kAlign = 64;
u64 Aligned(u64 v) { return (v + kAlign - 1) & ~(kAlign - 1); }
u64 CallCapacity(u64 unpacked) { return unpacked / 4096 + 1024; }
u64 PageAligned(u64 v) { return (v + sharing::kViewPage - 1) & ~u64(sharing::kViewPage - 1); }


Head* g_arena = nullptr;

u8* At(u64 offset) { return reinterpret_cast<u8*>(g_arena) + offset; }
Call* CallsOf(Entry& e) { return reinterpret_cast<Call*>(At(e.calls)); }

// The remembered output into the caller's buffer: its whole pages as a view
// of the shared ones where both lie alike within their pages, so that no
// cell pays for a copy of the installer it only reads; the rest copied.
void CopyOut(u8* to, u64 from, u64 length) {
    const u64 page = sharing::kViewPage;
    u64 lead = (page - reinterpret_cast<std::uintptr_t>(to) % page) % page;
    if (length >= lead + page && reinterpret_cast<std::uintptr_t>(to) % page == from % page) {
        u64 whole = (length - lead) / page * page;
        if (lead) std::memcpy(to, At(from), lead);
        if (sharing::ViewShared(g_arena, from + lead, to + lead, whole)) {
            u64 tail = length - lead - whole;
            if (tail) std::memcpy(to + lead + whole, At(from + lead + whole), tail);
            return;
        }
    }
    std::memcpy(to, At(from), length);
}

void Lock() {
    for (unsigned spins = 0; g_arena->lock.exchange(1, std::memory_order_acquire); ++spins)
        if (spins > 64) sharing::PauseBriefly();
}
void Unlock() { g_arena->lock.store(0, std::memory_order_release); }

enum class Mode { Unknown, Owner, Replay, Real };

struct StreamState {
    Key key{};
    Mode mode = Mode::Unknown;
    Entry* entry = nullptr;
    const u8* input = nullptr;  // the caller's packed bytes, from the first call
    u64 call = 0, inPos = 0, outPos = 0, widestRoom = 0;
};

// This process's streams, by address; a forked process has its own.
std::map<const lzma_stream*, StreamState>& Streams() {
    static std::map<const lzma_stream*, StreamState> streams;
    return streams;
}

// Waits out a decode that another process is making; one whose process has
// gone, or that this process left unfinished, is no one's any more.
void WaitWhileBusy(Entry& e) {
    while (e.state.load(std::memory_order_acquire) == kBusy) {
        u32 owner = e.owner.load(std::memory_order_relaxed);
        if (owner == sharing::ProcessId() || !sharing::ProcessRuns(owner)) {
            u32 busy = kBusy;
            e.state.compare_exchange_strong(busy, kAbandoned, std::memory_order_acq_rel);
            return;
        }
        sharing::PauseBriefly();
    }
}

// The entry whose answers this stream gets, or a fresh one that it is to
// fill; Real when neither can be had.
Mode FindOrClaim(StreamState& s) {
    u32 checked = 0;
    for (;;) {
        Lock();
        u32 count = g_arena->count;
        if (checked == count) {
            u64 need = Aligned(s.key.inputSize) + sharing::kViewPage + Aligned(s.key.extSize) +
                       CallCapacity(s.key.extSize) * sizeof(Call);
            if (count == kEntries || g_arena->capacity - g_arena->used < need) {
                Unlock();
                return Mode::Real;
            }
            Entry& e = g_arena->entries[count];
            e.state.store(kBusy, std::memory_order_relaxed);
            e.owner.store(sharing::ProcessId(), std::memory_order_relaxed);
            e.key = s.key;
            e.input = g_arena->used;
            e.output = PageAligned(e.input + Aligned(s.key.inputSize));
            e.calls = e.output + Aligned(s.key.extSize);
            e.callCapacity = CallCapacity(s.key.extSize);
            e.callCount = 0;
            g_arena->used += need;
            g_arena->count = count + 1;
            g_arena->decodes.fetch_add(1, std::memory_order_relaxed);
            Unlock();
            if (s.key.inputSize) std::memcpy(At(e.input), s.input, s.key.inputSize);
            s.entry = &e;
            return Mode::Owner;
        }
        Unlock();
        for (; checked < count; ++checked) {
            Entry& e = g_arena->entries[checked];
            if (std::memcmp(&e.key, &s.key, sizeof s.key) != 0) continue;
            WaitWhileBusy(e);
            if (e.state.load(std::memory_order_acquire) != kDone) continue;
            if (s.key.inputSize && std::memcmp(At(e.input), s.input, s.key.inputSize) != 0) continue;
            s.entry = &e;
            g_arena->replays.fetch_add(1, std::memory_order_relaxed);
            return Mode::Replay;
        }
    }
}

void Publish(StreamState& s, u32 state) {
    s.entry->state.store(state, std::memory_order_release);
    s.mode = Mode::Real;
    s.entry = nullptr;
}

// The owner's call: liblzma's answer, remembered with the bytes it wrote.
lzma_ret Record(lzma_stream* strm, StreamState& s, lzma_action action) {
    Entry& e = *s.entry;
    Call c{strm->avail_in, strm->avail_out, 0, 0, 0, 0};
    const u8* inBefore = strm->next_in;
    u8* outBefore = strm->next_out;
    lzma_ret ret = __real_lzma_code(strm, action);
    c.taken = u64(strm->next_in - inBefore);
    c.written = u64(strm->next_out - outBefore);
    c.ret = ret;
    if (action != LZMA_FINISH || e.callCount == e.callCapacity ||
        s.outPos + c.written > s.key.extSize) {
        Publish(s, kAbandoned);
        return ret;
    }
    if (c.written) std::memcpy(At(e.output) + s.outPos, outBefore, c.written);
    CallsOf(e)[e.callCount++] = c;
    s.inPos += c.taken;
    s.outPos += c.written;
    s.widestRoom = std::max(s.widestRoom, c.availOut);
    if (ret != LZMA_OK) Publish(s, kDone);
    return ret;
}

// An owner that stopped early (its run ended meanwhile) finishes the
// decode as the stub's loop goes on: the same room each time, less at the
// limit, until an answer other than OK or two calls that do nothing.
void Complete(lzma_stream* strm, StreamState& s) {
    Entry& e = *s.entry;
    u32 idle = 0;
    Call* calls = CallsOf(e);
    if (e.callCount) {
        const Call& last = calls[e.callCount - 1];
        idle = last.taken == 0 && last.written == 0 ? 1 : 0;
    }
    while (idle < 2 && e.callCount < e.callCapacity) {
        Call c{s.key.inputSize - s.inPos, std::min(s.widestRoom, s.key.extSize - s.outPos), 0, 0, 0, 0};
        strm->next_in = At(e.input) + s.inPos;
        strm->avail_in = c.availIn;
        strm->next_out = At(e.output) + s.outPos;
        strm->avail_out = c.availOut;
        lzma_ret ret = __real_lzma_code(strm, LZMA_FINISH);
        c.taken = c.availIn - strm->avail_in;
        c.written = c.availOut - strm->avail_out;
        c.ret = ret;
        calls[e.callCount++] = c;
        s.inPos += c.taken;
        s.outPos += c.written;
        if (ret != LZMA_OK) {
            Publish(s, kDone);
            return;
        }
        idle = c.taken == 0 && c.written == 0 ? idle + 1 : 0;
    }
    Publish(s, idle >= 2 ? kDone : kAbandoned);
}

// A replaying stream whose call is not one remembered: liblzma, fresh, is
// fed what the answers consumed until it has written what they wrote; the
// caller then goes on with it.
void CatchUp(lzma_stream* strm, StreamState& s) {
    Entry& e = *s.entry;
    u8* next_out = strm->next_out;
    size_t avail_out = strm->avail_out;
    u64 totalIn = strm->total_in, totalOut = strm->total_out;
    std::vector<u8> scratch(std::min<u64>(s.outPos, 1 << 20) + 1);
    strm->next_in = At(e.input);
    strm->avail_in = s.key.inputSize;
    for (u64 written = 0; written < s.outPos;) {
        strm->next_out = scratch.data();
        strm->avail_out = std::min<u64>(s.outPos - written, scratch.size());
        size_t before = strm->avail_out;
        lzma_ret ret = __real_lzma_code(strm, LZMA_FINISH);
        written += before - strm->avail_out;
        if (ret != LZMA_OK) break;
    }
    u64 consumed = u64(strm->next_in - At(e.input));
    strm->next_in = s.input + consumed;
    strm->avail_in = s.key.inputSize - consumed;
    strm->next_out = next_out;
    strm->avail_out = avail_out;
    strm->total_in = totalIn;
    strm->total_out = totalOut;
    s.mode = Mode::Real;
    s.entry = nullptr;
    g_arena->departures.fetch_add(1, std::memory_order_relaxed);
}

lzma_ret Replay(lzma_stream* strm, StreamState& s, lzma_action action) {
    Entry& e = *s.entry;
    const Call* c = s.call < e.callCount ? &CallsOf(e)[s.call] : nullptr;
    if (!c || action != LZMA_FINISH || c->availIn != strm->avail_in ||
        c->availOut != strm->avail_out) {
        CatchUp(strm, s);
        return __real_lzma_code(strm, action);
    }
    if (c->written) CopyOut(strm->next_out, e.output + s.outPos, c->written);
    strm->next_out += c->written;
    strm->avail_out -= c->written;
    strm->total_out += c->written;
    strm->next_in += c->taken;
    strm->avail_in -= c->taken;
    strm->total_in += c->taken;
    s.outPos += c->written;
    s.inPos += c->taken;
    ++s.call;
    return lzma_ret(c->ret);
}

}  // namespace

SharedDecodes::SharedDecodes(std::uint64_t capacity) {
    if (g_arena) return;  // an outer one shares already
    size_ = Aligned(sizeof(Head)) + capacity;
    arena_ = sharing::MapShared(size_);
    if (!arena_) return;
    g_arena = new (arena_) Head{};
    g_arena->used = Aligned(sizeof(Head));
    g_arena->capacity = size_;
}

SharedDecodes::SharedDecodes(Joining join) {
    if (g_arena) return;
    std::size_t length = 0;
    void* base = sharing::JoinShared(join.handle, length);
    if (!base) return;
    // Only an arena whose head says it fits the memory it lies in is used.
    auto* head = static_cast<Head*>(base);
    if (length < sizeof(Head) || head->capacity > length || head->used > head->capacity ||
        head->count > kEntries) {
        sharing::UnmapShared(base, length);
        return;
    }
    arena_ = base;
    size_ = length;
    g_arena = head;
}

SharedDecodes::~SharedDecodes() {
    if (!arena_) return;
    // A stream still open goes on without the memory it no longer has.
    for (auto& [stream, state] : Streams()) {
        state.mode = Mode::Real;
        state.entry = nullptr;
    }
    g_arena = nullptr;
    sharing::UnmapShared(arena_, size_);
}

std::uint32_t SharedDecodes::Decodes() const {
    return arena_ ? static_cast<Head*>(arena_)->decodes.load() : 0;
}

std::uint32_t SharedDecodes::Replays() const {
    return arena_ ? static_cast<Head*>(arena_)->replays.load() : 0;
}

std::uint32_t SharedDecodes::Departures() const {
    return arena_ ? static_cast<Head*>(arena_)->departures.load() : 0;
}

std::uintptr_t SharedDecodes::ForWorkers() { return g_arena ? sharing::SharedHandle() : 0; }

bool SharedDecodes::Sharing() { return g_arena != nullptr; }

std::uint64_t SharedDecodes::RoomFor(std::uint64_t packed, std::uint64_t unpacked) {
    return Aligned(packed) + sharing::kViewPage + Aligned(unpacked) + CallCapacity(unpacked) * sizeof(Call);
}

}  // namespace stub::sim

using stub::sim::Mode;
using stub::sim::StreamState;

lzma_ret __wrap_lzma_raw_decoder(lzma_stream* strm, const lzma_filter* filters) {
    lzma_ret ret = __real_lzma_raw_decoder(strm, filters);
    auto& streams = stub::sim::Streams();
    streams.erase(strm);
    // Only the stub's kind of stream is remembered: LZMA1 alone, with its
    // size known, so that its output has a bound.
    if (ret != LZMA_OK || !stub::sim::g_arena || !filters || filters[0].id != LZMA_FILTER_LZMA1EXT ||
        filters[1].id != LZMA_VLI_UNKNOWN || !filters[0].options)
        return ret;
    const auto* o = static_cast<const lzma_options_lzma*>(filters[0].options);
    if (o->ext_size_high != 0) return ret;
    StreamState s;
    s.key.extSize = o->ext_size_low;
    s.key.dictionary = o->dict_size;
    s.key.lc = o->lc;
    s.key.lp = o->lp;
    s.key.pb = o->pb;
    s.key.extFlags = o->ext_flags;
    streams[strm] = s;
    return ret;
}

lzma_ret __wrap_lzma_code(lzma_stream* strm, lzma_action action) {
    auto& streams = stub::sim::Streams();
    auto it = streams.empty() ? streams.end() : streams.find(strm);
    if (it == streams.end()) return __real_lzma_code(strm, action);
    StreamState& s = it->second;
    if (s.mode == Mode::Unknown) {
        s.mode = Mode::Real;
        if (stub::sim::g_arena && action == LZMA_FINISH) {
            s.key.inputSize = strm->avail_in;
            s.input = strm->next_in;
            s.mode = stub::sim::FindOrClaim(s);
        }
    }
    switch (s.mode) {
        case Mode::Owner: return stub::sim::Record(strm, s, action);
        case Mode::Replay: return stub::sim::Replay(strm, s, action);
        default: return __real_lzma_code(strm, action);
    }
}

void __wrap_lzma_end(lzma_stream* strm) {
    auto& streams = stub::sim::Streams();
    auto it = streams.find(strm);
    if (it != streams.end()) {
        if (it->second.mode == Mode::Owner) stub::sim::Complete(strm, it->second);
        streams.erase(it);
    }
    __real_lzma_end(strm);
}
