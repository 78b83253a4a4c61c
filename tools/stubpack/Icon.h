// The author's icon in the package: every image of an .ico file, bitmap or
// PNG, of any size up to 256, becomes an icon image of the group MAINICON,
// laid out as the resource compiler lays out an icon group.
#pragma once

#include <vector>

#include "PeImage.h"

namespace stubpack {

using Bytes = std::vector<std::uint8_t>;

// One image of an .ico file, as its own bytes say it is.
struct IcoImage {
    Bytes data;
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0;
    bool png = false;
};

// Every image of the .ico, in its order. Refuses, naming the image and what
// it needs, an .ico with an image of no usable form: nothing is dropped.
std::vector<IcoImage> ImagesOfIco(const Bytes& ico);

// The 14-byte group entries (width, height, colours, planes, bits, size, id)
// after the 6-byte head, the ids given in the images' order.
Bytes IconGroup(const std::vector<IcoImage>& images, const std::vector<std::uint16_t>& ids);

// items with the group MAINICON and the images it named replaced by the
// .ico's; the new images take the lowest ids no other icon image uses.
void ReplaceIconGroup(std::vector<toolcommon::PeResourceItem>& items, const Bytes& ico);

}  // namespace stubpack
