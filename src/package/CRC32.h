// The published CRC-32 (reflected polynomial 0xEDB88320), as zlib's crc32.
#pragma once

#include "platform/WindowsServices.h"

namespace stub {

// One contiguous range; a length of 0 or below processes nothing and gives 0.
// The first call builds the tables in memory: make it before a second thread
// could call at the same time (the stub has only one that does).
u32 ComputeCrc32(const void* data, i32 length);
// The CRC of what crc was the CRC of, followed by data: ranges taken in
// turn give the CRC of the whole (crc 0 for the first).
u32 ContinueCrc32(u32 crc, const void* data, i32 length);

// The same value one byte a step: the reference that the tests and the
// benchmarks hold ComputeCrc32 to. The stub never calls it.
u32 ComputeCrc32ByteWise(const void* data, i32 length);

}  // namespace stub
