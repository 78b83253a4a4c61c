// The progress window: a person who runs a large package sees that it is
// working. A thread of its own waits one second from the CRC test on and,
// if the run is not done by then, shows a small window with a line of text
// and a bar; the main thread only publishes how far it is. A run that is
// done sooner makes no window call at all.
#pragma once

#include "platform/WindowsServices.h"

namespace stub {

// The author's caption and line, a resource of the package's own
// (RT_RCDATA 1): two fields of 65 UTF-16 units, the caption's and the
// line's, each a text of up to 64 units and NULs after it; an empty one for
// the default. stubpack refuses longer texts.
constexpr u32 kProgressResourceId = 1;
constexpr u32 kProgressTextLimit = 64;  // UTF-16 units of each part
constexpr u32 kProgressField = kProgressTextLimit + 1;
constexpr u32 kProgressResourceSize = 2 * kProgressField * 2;
// How long the run works before the window shows.
constexpr u32 kProgressDelayMs = 1000;

// The start of the CRC test, with the CRC block's length. Makes the thread
// where a person can see the window and the run is not a silent one.
void BeginProgress(u32 crcBytes);
// The installer's packed and unpacked sizes, once the variant is known.
void SetDecodeWork(u32 packedBytes, u32 unpackedBytes);
// How far each part has got, in bytes from its start.
void NoteCrcDone(u32 bytes);
void NoteDecodeDone(u32 packedBytes, u32 unpackedBytes);
// The window goes and its thread ends: once the installer's start has
// returned, and before any box. Does nothing when there is no thread.
void EndProgress();

// Thousandths of the work done, as the window shows them.
u32 ProgressPermille();
void ResetProgressState();

}  // namespace stub
