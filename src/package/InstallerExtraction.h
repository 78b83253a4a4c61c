// Reads the selected installer's packed bytes and LZMA-decodes them into
// memory; the result must be exactly unpackedSize bytes long.
#pragma once

#include "package/NoRTLStream.h"
#include "package/StubTypes.h"

namespace stub {

struct LzmaProperties {
    u32 lc, lp, pb;
    u32 dictionarySize;
};

// Decodes the five property bytes; false when a value is out of range.
bool ParseLzmaProperties(const u8* bytes, LzmaProperties* properties);

// Decodes the packed stream (from its first byte) into the unpacked stream,
// which starts empty, stopping at outputLimit bytes. The result says whether
// the decoder itself was content; the run judges by the output's size alone.
bool DecodeLzma(TStream& packed, TStream& unpacked, const LzmaProperties& properties,
                u32 outputLimit);

// Fills both streams; returns only when the unpacked stream holds exactly
// variant.unpackedSize bytes, else ends the run with the damaged-package box.
void ExtractInstaller(Handle packageFile, const InstallerVariant& variant,
                      const u8* lzmaProperties, TStream& packed, TStream& unpacked);

}  // namespace stub
