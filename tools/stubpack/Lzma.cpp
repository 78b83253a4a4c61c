// Packing the installers: raw LZMA1 with liblzma's encoder, as a stream, and
// the five property bytes that the header carries for the stub's decoder.
#include <lzma.h>

#include "Lzma.h"
#include "StubPack.h"
#include "ToolMemory.h"
#include "package/StubTypes.h"

namespace stubpack {

namespace {

// The settings as liblzma's encoder takes them; its limits are checked here
// to say which setting is wrong, also for a package without installers.
lzma_options_lzma EncoderOptions(const LzmaSettings& s) {
    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, s.preset))
        throw Error("--preset: no LZMA preset " + std::to_string(s.preset));
    if (s.dictionarySize) options.dict_size = *s.dictionarySize;
    // The stub decodes with liblzma, which takes no stream with lc + lp above
    // 4; other encoders allow lc up to 8 and lp up to 4 each, so this is
    // said before any encoder could refuse it in words of its own.
    if (s.lc + s.lp > LZMA_LCLP_MAX)
        throw Error("LZMA settings lc " + std::to_string(s.lc) + ", lp " + std::to_string(s.lp) +
                    ": the stub cannot decode data with lc + lp above 4, so every run would show "
                    "\"damaged\"; use lc + lp of at most 4, such as --lc 3 --lp 0 "
                    "(--set lzma0=N writes such a package on purpose)");
    if (s.pb > LZMA_PB_MAX)
        throw Error("LZMA setting pb " + std::to_string(s.pb) + ": at most 4");
    if (options.dict_size < LZMA_DICT_SIZE_MIN || options.dict_size > (1536u << 20))
        throw Error("LZMA dictionary size " + std::to_string(options.dict_size) +
                    ": the encoder takes 4 KiB to 1536 MiB (write other values with --set)");
    options.lc = s.lc;
    options.lp = s.lp;
    options.pb = s.pb;
    options.ext_flags = 0;
    return options;
}

}  // namespace

std::vector<std::uint8_t> LzmaPropertiesBytes(const LzmaSettings& s) {
    lzma_options_lzma options = EncoderOptions(s);
    std::vector<std::uint8_t> bytes(stub::LzmaPropertiesSize);
    bytes[0] = std::uint8_t((options.pb * 5 + options.lp) * 9 + options.lc);
    stub::StoreU32(bytes.data() + 1, options.dict_size);
    return bytes;
}

// ---- The stream -------------------------------------------------------------

namespace {

// The packed bytes leave in pieces of this size: about nothing beside the
// encoder's own memory.
constexpr std::size_t kPackedPiece = 1 << 20;

// The encoder takes its memory at its start: a failure there names what it
// needed and the limit that stopped it.
[[noreturn]] void Fail(lzma_ret ret, const lzma_options_lzma& options, bool endMarker) {
    if (ret != LZMA_MEM_ERROR) throw Error("liblzma failed while packing (code " + std::to_string(ret) + ")");
    lzma_options_lzma copy = options;
    lzma_filter filters[2] = {{endMarker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &copy},
                              {LZMA_VLI_UNKNOWN, nullptr}};
    const std::uint64_t need = lzma_raw_encoder_memusage(filters);
    throw Error("out of memory while packing: the LZMA encoder needs " + std::to_string(need >> 20) +
                " MiB for a dictionary of " + std::to_string(options.dict_size >> 20) + " MiB, and " +
                toolcommon::MemoryLimitText(toolcommon::QueryHostMemory()) + "; a smaller --dict needs less");
}

}  // namespace

struct LzmaStreamEncoder::State {
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_options_lzma options{};
    bool endMarker = false;
    std::vector<std::uint8_t> out = std::vector<std::uint8_t>(kPackedPiece);

    ~State() { lzma_end(&stream); }

    // Runs the encoder over what it has; every full piece goes to the sink.
    lzma_ret Run(lzma_action action, const Sink& sink) {
        for (;;) {
            stream.next_out = out.data();
            stream.avail_out = out.size();
            lzma_ret ret = lzma_code(&stream, action);
            std::size_t made = out.size() - stream.avail_out;
            if (ret != LZMA_OK && ret != LZMA_STREAM_END) Fail(ret, options, endMarker);
            if (made) sink(out.data(), made);
            if (ret == LZMA_STREAM_END) return ret;
            // The output was not the limit: the encoder wants more input.
            if (stream.avail_out != 0 && stream.avail_in == 0 && action == LZMA_RUN) return ret;
        }
    }
};

LzmaStreamEncoder::LzmaStreamEncoder(const LzmaSettings& s) : state_(std::make_unique<State>()) {
    state_->options = EncoderOptions(s);
    state_->endMarker = s.endMarker;
    // The plain LZMA1 filter always ends the data with a marker; the extended
    // one leaves it out unless asked, the decoder then stopping at the size.
    lzma_filter filters[2] = {{s.endMarker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &state_->options},
                              {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_ret ret = lzma_raw_encoder(&state_->stream, filters);
    if (ret == LZMA_MEM_ERROR) Fail(ret, state_->options, s.endMarker);
    if (ret != LZMA_OK) throw Error("liblzma refused the LZMA settings (code " + std::to_string(ret) + ")");
}

LzmaStreamEncoder::~LzmaStreamEncoder() = default;

void LzmaStreamEncoder::Pack(const std::uint8_t* data, std::size_t length, const Sink& sink) {
    state_->stream.next_in = data;
    state_->stream.avail_in = length;
    state_->Run(LZMA_RUN, sink);
}

void LzmaStreamEncoder::Finish(const Sink& sink) {
    state_->stream.next_in = nullptr;
    state_->stream.avail_in = 0;
    state_->Run(LZMA_FINISH, sink);
}

std::uint64_t LzmaStreamEncoder::PackedSize() const { return state_->stream.total_out; }

std::uint64_t LzmaEncoderMemory(const LzmaSettings& s) {
    lzma_options_lzma options = EncoderOptions(s);
    lzma_filter filters[2] = {{s.endMarker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &options},
                              {LZMA_VLI_UNKNOWN, nullptr}};
    return lzma_raw_encoder_memusage(filters);
}

Bytes EncodeLzma(const Bytes& data, const LzmaSettings& s) {
    Bytes packed;
    LzmaStreamEncoder encoder(s);
    auto keep = [&](const std::uint8_t* bytes, std::size_t length) { packed.insert(packed.end(), bytes, bytes + length); };
    encoder.Pack(data.data(), data.size(), keep);
    encoder.Finish(keep);
    return packed;
}

}  // namespace stubpack
