// Reads the selected installer's packed bytes in one piece and decodes them
// with liblzma's raw LZMA1 decoder into the unpacked stream.
//
// Where liblzma and the decoder contract part ways:
// - lc + lp above 4: liblzma cannot decode such streams; they are refused
//   (damaged package). No ordinary encoder writes them.
// - A nonzero first packed byte: liblzma refuses the stream, so the package
//   is refused, unless nothing is to be decoded at all.
// - The window: liblzma keeps at least 4096 bytes, rounded up to a multiple
//   of 16, and allows every match inside it. A dictionary below 4096 bytes,
//   or one that is no multiple of 16, therefore lets matches reach up to
//   that window; such packages are accepted.
// - Known size: liblzma stops a match at the limit and reports an error,
//   where the contract copies the match whole and then fails the size test.
//   The unpacked stream is then given one byte more than the limit, so that
//   the size test refuses it, as it would the contract's longer output.
//   liblzma reports the same error when the data goes on past the limit
//   without a clean end (no end marker, range coder not finished), which
//   the contract would accept; the two cannot be told apart through its
//   interface, so such packages are refused as well.
#include "package/InstallerExtraction.h"

#include <lzma.h>

#include "core/ExitCodes.h"
#include "core/Memory.h"
#include "core/ProgressWindow.h"
#include "core/StubCore.h"

namespace stub {

namespace {

constexpr u32 kOutputStep = u32(StreamCapacityStep);

void* LzmaAlloc(void*, size_t count, size_t size) {
    u64 bytes = u64(count) * u64(size);
    if (bytes > 0xFFFFFFFFu) OutOfMemory();
    return AllocateOrDie(bytes ? u32(bytes) : 1);
}

void LzmaFree(void*, void* block) { Release(block); }

const lzma_allocator kAllocator = {LzmaAlloc, LzmaFree, nullptr};

// The decoder object and its window, released by its destructor.
class LzmaDecoder {
public:
    ~LzmaDecoder() {
        if (ready_) lzma_end(&stream_);
    }

    bool Apply(const LzmaProperties& p, u32 outputLimit) {
        lzma_options_lzma options = {};
        options.dict_size = p.dictionarySize;
        options.lc = p.lc;
        options.lp = p.lp;
        options.pb = p.pb;
        // A known size lets the decoder stop at the limit by itself; an end
        // marker right after it is allowed as well.
        options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        options.ext_size_low = outputLimit;
        options.ext_size_high = 0;
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options},
                                  {LZMA_VLI_UNKNOWN, nullptr}};
        stream_ = LZMA_STREAM_INIT;
        stream_.allocator = &kAllocator;
        lzma_ret ret = lzma_raw_decoder(&stream_, filters);
        if (ret == LZMA_MEM_ERROR) OutOfMemory();
        ready_ = ret == LZMA_OK;
        return ready_;
    }

    bool Decode(TStream& packed, TStream& unpacked, u32 limit) {
        stream_.next_in = packed.Memory();
        stream_.avail_in = packed.Memory() ? u32(packed.GetSize()) : 0;
        u32 packedBytes = u32(stream_.avail_in);
        u32 produced = 0;
        lzma_ret ret = LZMA_OK;
        int idle = 0;
        while (ret == LZMA_OK && idle < 2) {
            u32 room = limit - produced;
            if (room > kOutputStep) room = kOutputStep;
            unpacked.SetSize(i32(produced + room));
            stream_.next_out = unpacked.Memory() + produced;
            stream_.avail_out = room;
            size_t inBefore = stream_.avail_in;
            ret = lzma_code(&stream_, LZMA_FINISH);
            u32 got = room - u32(stream_.avail_out);
            produced += got;
            NoteDecodeDone(packedBytes - u32(stream_.avail_in), produced);
            idle = (got == 0 && stream_.avail_in == inBefore) ? idle + 1 : 0;
        }
        if (ret == LZMA_MEM_ERROR) OutOfMemory();
        bool overran = produced == limit && ret == LZMA_DATA_ERROR;
        unpacked.SetSize(i32(produced + (overran ? 1 : 0)));
        unpacked.Seek(0, 2);
        return ret == LZMA_STREAM_END || (produced == limit && !overran);
    }

private:
    lzma_stream stream_ = LZMA_STREAM_INIT;
    bool ready_ = false;
};

}  // namespace

bool ParseLzmaProperties(const u8* bytes, LzmaProperties* p) {
    u32 b0 = bytes[0];
    if (b0 > 224) return false;
    p->lc = b0 % 9;
    p->lp = (b0 / 9) % 5;
    p->pb = b0 / 45;
    p->dictionarySize = LoadU32(bytes + 1);
    return (p->dictionarySize & 0x80000000u) == 0;
}

bool DecodeLzma(TStream& packed, TStream& unpacked, const LzmaProperties& properties,
                u32 outputLimit) {
    if (outputLimit == 0) return true;
    LzmaDecoder decoder;
    if (!decoder.Apply(properties, outputLimit)) return false;
    return decoder.Decode(packed, unpacked, outputLimit);
}

void ExtractInstaller(Handle packageFile, const InstallerVariant& variant,
                      const u8* lzmaProperties, TStream& packed, TStream& unpacked) {
    packed.Clear();
    unpacked.Clear();
    SetDecodeWork(variant.packedSize, variant.unpackedSize);

    // Sized once, read once, straight into the block. A size the stream
    // cannot hold leaves it without a block, and the read of nothing then
    // falls short.
    packed.SetSize(i32(variant.packedSize));
    u32 wanted = packed.Memory() ? u32(packed.GetSize()) : 0;
    u32 read = ReadPackageBytes(packageFile, variant.dataOffset, packed.Memory(), wanted);
    if (read != u32(packed.GetSize()))
        ShowFatalError(FatalError::DamagedPackage, exitcode::PackedDataUnreadable);

    {
        LzmaDecoder decoder;
        LzmaProperties properties;
        if (!ParseLzmaProperties(lzmaProperties, &properties))
            ShowFatalError(FatalError::DamagedPackage, exitcode::LzmaPropertiesRefused);
        // A size of 2^31 or more can never be a stream's size: refused
        // without decoding anything.
        if (variant.unpackedSize > 0x7FFFFFFFu)
            ShowFatalError(FatalError::DamagedPackage, exitcode::DecodingFailed);
        if (variant.unpackedSize != 0) {
            if (!decoder.Apply(properties, variant.unpackedSize))
                ShowFatalError(FatalError::DamagedPackage, exitcode::LzmaPropertiesRefused);
            // Address space for the whole installer up front, so that the
            // stream grows in its 128 KiB steps without ever moving.
            unpacked.ReserveAddressSpace(variant.unpackedSize + 1);
            decoder.Decode(packed, unpacked, variant.unpackedSize);
        }
        if (u32(unpacked.GetSize()) != variant.unpackedSize)
            ShowFatalError(FatalError::DamagedPackage, exitcode::DecodingFailed);
    }
}

}  // namespace stub
