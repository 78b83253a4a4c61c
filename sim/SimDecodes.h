// Decodes that the runs of one matrix share. The stub's liblzma calls reach
// the simulation through the linker (--wrap of lzma_raw_decoder, lzma_code
// and lzma_end), as its Windows calls do; the product links liblzma itself.
// While a SharedDecodes lives, the first run that decodes a given packed
// stream (the same settings, size limit and bytes) decodes it and remembers
// every lzma_code call's answer and output; every later run, in this process
// or a worker that shares the memory (forked from it after, or started anew
// and joined to it by its handle), gets the same answers from memory. The
// decoder's own set-up and end stay liblzma's, so the memory calls they make
// through the stub's allocator are those of a whole run; so are the stream's
// steps, which the answers drive.
#pragma once

#include <cstddef>
#include <cstdint>

namespace stub::sim {

class SharedDecodes {
public:
    // capacity: room for the packed and unpacked bytes of every stream to be
    // remembered, with their calls; a stream that does not fit is decoded
    // by each run, as without sharing.
    explicit SharedDecodes(std::uint64_t capacity);
    // A worker started anew: the decodes of the process that handed it the
    // handle (ForWorkers), made and to be made, shared with it and its other
    // workers. Not Active when the memory cannot be mapped.
    struct Joining {
        std::uintptr_t handle;
    };
    explicit SharedDecodes(Joining join);
    ~SharedDecodes();
    SharedDecodes(const SharedDecodes&) = delete;
    SharedDecodes& operator=(const SharedDecodes&) = delete;

    // Whether the memory could be had; without it every run decodes.
    bool Active() const { return arena_ != nullptr; }
    // How many streams were decoded while this lived, in every process.
    std::uint32_t Decodes() const;
    // How many runs got a decode's answers from memory, in every process.
    std::uint32_t Replays() const;
    // How many runs' calls parted from the remembered ones, so that they
    // went on with liblzma itself.
    std::uint32_t Departures() const;
    // What a matrix needs for one stream: packed and unpacked bytes with the
    // calls' answers.
    static std::uint64_t RoomFor(std::uint64_t packed, std::uint64_t unpacked);
    // The handle a worker started anew joins with, to be inherited by it; 0
    // where workers need none (forked ones) or nothing is shared.
    static std::uintptr_t ForWorkers();
    // Whether a SharedDecodes lives in this process, this one or an outer one.
    static bool Sharing();

private:
    void* arena_ = nullptr;
    std::uint64_t size_ = 0;
};

}  // namespace stub::sim
