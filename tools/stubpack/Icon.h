// The author's icon in the package's copy of the stub. The stub reserves one
// 32 x 32 image with 8 bits per pixel under the icon group MAINICON; an
// image of that form from an .ico file is written over it byte for byte, so
// the image's size and the group stay as they are.
#pragma once

#include "PeImage.h"

namespace stubpack {

// Where the reserved image lies in the stub; refuses a stub without one.
PeResource FindIconImage(const Bytes& stub);

// The image of the reserved form taken from an .ico file, made to the
// reserved image's size (a shorter palette is filled up with black). Refuses
// an .ico without such an image, naming the form it needs.
Bytes IconImageFromIco(const Bytes& ico, const Bytes& reserved);

// Writes the .ico's image over the reserved one.
void ReplaceIcon(Bytes& stub, const Bytes& ico);

}  // namespace stubpack
