// The author's icon: finding the stub's one reserved image and taking the
// image of the same form out of an .ico file of any bytes.
#include "Icon.h"

#include <algorithm>
#include <cstring>

#include "StubPack.h"
#include "package/StubTypes.h"

namespace stubpack {

namespace {

constexpr std::uint32_t kRtIcon = 3, kRtGroupIcon = 14;
constexpr std::size_t kBitmapHeader = 40;
constexpr std::size_t kSide = 32;
constexpr std::size_t kPixels = kSide * kSide;          // one byte each
constexpr std::size_t kMask = kSide * (kSide / 8);      // rows of 32 bits
constexpr const char* kForm = "a 32 x 32 image with 8 bits per pixel (256 colours, not PNG)";

// The palette entries of a 32 x 32, 8-bit, uncompressed icon image, or none
// when the bytes are of another form.
std::optional<std::size_t> PaletteEntries(const std::uint8_t* image, std::size_t size) {
    if (size < kBitmapHeader) return std::nullopt;
    if (stub::LoadU32(image) != kBitmapHeader || stub::LoadU32(image + 4) != kSide ||
        stub::LoadU32(image + 8) != 2 * kSide ||  // the colour rows, then the mask rows
        stub::LoadU16(image + 12) != 1 || stub::LoadU16(image + 14) != 8 || stub::LoadU32(image + 16) != 0)
        return std::nullopt;
    std::uint32_t used = stub::LoadU32(image + 32);
    if (used > 256) return std::nullopt;
    std::size_t entries = used ? used : 256;
    if (size < kBitmapHeader + 4 * entries + kPixels + kMask) return std::nullopt;
    return entries;
}

}  // namespace

PeResource FindIconImage(const Bytes& stub) {
    auto pe = ReadPe(stub);
    if (!pe) throw Error("--icon: the stub is not a 32-bit Windows program");
    auto group = FindResource(stub, *pe, kRtGroupIcon, 0, u"MAINICON");
    if (!group) throw Error("--icon: the stub has no icon group MAINICON");
    // A group of one: the 6-byte head, then one 14-byte entry ending in the image's id.
    if (group->size != 6 + 14 || stub::LoadU16(stub.data() + group->offset + 4) != 1)
        throw Error("--icon: the stub's icon group MAINICON does not hold exactly one image");
    std::uint16_t id = stub::LoadU16(stub.data() + group->offset + 6 + 12);
    auto image = FindResource(stub, *pe, kRtIcon, id);
    if (!image || !PaletteEntries(stub.data() + image->offset, image->size))
        throw Error(std::string("--icon: the stub's icon is not ") + kForm);
    return *image;
}

Bytes IconImageFromIco(const Bytes& ico, const Bytes& reserved) {
    auto refuse = [](const std::string& why) {
        return Error("--icon: " + why + "; the stub's icon needs " + kForm);
    };
    if (ico.size() < 6 || stub::LoadU16(ico.data()) != 0 || stub::LoadU16(ico.data() + 2) != 1)
        throw refuse("the file is not an .ico file");
    std::size_t count = stub::LoadU16(ico.data() + 4);
    if (count == 0) throw refuse("the .ico file holds no image");
    if (ico.size() < 6 + 16 * count) throw refuse("the .ico file's directory is cut short");

    auto slot = PaletteEntries(reserved.data(), reserved.size());
    if (!slot) throw Error(std::string("--icon: the stub's icon is not ") + kForm);
    const std::size_t slotEntries = *slot;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = ico.data() + 6 + 16 * i;
        std::uint64_t size = stub::LoadU32(entry + 8), at = stub::LoadU32(entry + 12);
        if (at > ico.size() || size > ico.size() - at) continue;
        auto entries = PaletteEntries(ico.data() + at, std::size_t(size));
        if (!entries || *entries > slotEntries) continue;
        // Header, palette filled up to the reserved length, colour rows, mask.
        const std::uint8_t* image = ico.data() + at;
        Bytes out(reserved.size(), 0);
        std::memcpy(out.data(), image, kBitmapHeader);
        std::memcpy(out.data() + kBitmapHeader, image + kBitmapHeader, 4 * *entries);
        std::memcpy(out.data() + kBitmapHeader + 4 * slotEntries, image + kBitmapHeader + 4 * *entries,
                    kPixels + kMask);
        // The header says what the reserved image says of its own length.
        std::memcpy(out.data() + 20, reserved.data() + 20, 4);
        std::memcpy(out.data() + 32, reserved.data() + 32, 8);
        return out;
    }
    throw refuse("the .ico file holds no such image");
}

void ReplaceIcon(Bytes& stub, const Bytes& ico) {
    PeResource slot = FindIconImage(stub);
    Bytes reserved(stub.begin() + std::ptrdiff_t(slot.offset),
                   stub.begin() + std::ptrdiff_t(slot.offset + slot.size));
    Bytes image = IconImageFromIco(ico, reserved);
    std::copy(image.begin(), image.end(), stub.begin() + std::ptrdiff_t(slot.offset));
}

}  // namespace stubpack
