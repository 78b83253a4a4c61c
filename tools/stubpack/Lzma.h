// The LZMA1 encoder as a stream: the installer goes in piece by piece, the
// packed bytes come out as they are made, so that neither is held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "StubPack.h"

namespace stubpack {

class LzmaStreamEncoder {
public:
    // Receives the packed bytes made so far, in order.
    using Sink = std::function<void(const std::uint8_t* data, std::size_t length)>;

    explicit LzmaStreamEncoder(const LzmaSettings& settings);
    ~LzmaStreamEncoder();
    LzmaStreamEncoder(const LzmaStreamEncoder&) = delete;
    LzmaStreamEncoder& operator=(const LzmaStreamEncoder&) = delete;

    void Pack(const std::uint8_t* data, std::size_t length, const Sink& sink);
    void Finish(const Sink& sink);
    std::uint64_t PackedSize() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The memory the encoder takes for these settings, its dictionary's share
// the most of it.
std::uint64_t LzmaEncoderMemory(const LzmaSettings& settings);

}  // namespace stubpack
