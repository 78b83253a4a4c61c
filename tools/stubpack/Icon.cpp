// The author's icon: the images of an .ico file of any bytes, and the icon
// group that names them.
#include "Icon.h"

#include <algorithm>
#include <cstring>

#include "Resources.h"
#include "StubPack.h"
#include "package/StubTypes.h"

namespace stubpack {

namespace {

constexpr std::size_t kBitmapHeader = 40;
constexpr std::uint32_t kLargest = 256;
constexpr const char* kForms =
    "a bitmap of 1, 4, 8, 16, 24 or 32 bits per pixel, or a PNG, up to 256 x 256";

std::uint32_t LoadBigU32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// A PNG image's width, height and bits per pixel from its IHDR chunk.
std::optional<IcoImage> PngImage(const std::uint8_t* image, std::size_t size) {
    static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size < 8 + 25 || std::memcmp(image, kSignature, 8) != 0) return std::nullopt;
    if (LoadBigU32(image + 8) != 13 || std::memcmp(image + 12, "IHDR", 4) != 0) return std::nullopt;
    IcoImage out;
    out.png = true;
    out.width = LoadBigU32(image + 16);
    out.height = LoadBigU32(image + 20);
    unsigned depth = image[24], channels;
    switch (image[25]) {
        case 0: channels = 1; break;  // grey
        case 2: channels = 3; break;  // RGB
        case 3: channels = 1; break;  // palette
        case 4: channels = 2; break;  // grey and alpha
        case 6: channels = 4; break;  // RGBA
        default: return std::nullopt;
    }
    if (depth == 0 || depth > 16) return std::nullopt;
    out.bits = std::uint16_t(depth * channels);
    return out;
}

// An uncompressed bitmap image: the header, the palette, the colour rows and
// the mask rows, each row on 32 bits, all within the image's bytes.
std::optional<IcoImage> BitmapImage(const std::uint8_t* image, std::size_t size) {
    if (size < kBitmapHeader || stub::LoadU32(image) != kBitmapHeader) return std::nullopt;
    std::uint32_t width = stub::LoadU32(image + 4), doubled = stub::LoadU32(image + 8);
    std::uint16_t planes = stub::LoadU16(image + 12), bits = stub::LoadU16(image + 14);
    std::uint32_t compression = stub::LoadU32(image + 16), used = stub::LoadU32(image + 32);
    if (planes != 1 || compression != 0 || doubled % 2) return std::nullopt;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return std::nullopt;
    IcoImage out;
    out.width = width;
    out.height = doubled / 2;
    out.bits = bits;
    if (out.width == 0 || out.width > kLargest || out.height == 0 || out.height > kLargest) return std::nullopt;
    std::uint64_t palette = bits <= 8 ? (used ? used : 1u << bits) : used;
    if (bits <= 8 && palette > (1u << bits)) return std::nullopt;
    std::uint64_t colourRow = (std::uint64_t(width) * bits + 31) / 32 * 4;
    std::uint64_t maskRow = (std::uint64_t(width) + 31) / 32 * 4;
    if (kBitmapHeader + 4 * palette + (colourRow + maskRow) * out.height > size) return std::nullopt;
    return out;
}

}  // namespace

std::vector<IcoImage> ImagesOfIco(const Bytes& ico) {
    auto refuse = [](const std::string& why) {
        return Error("--icon: " + why + "; an .ico of images each " + kForms + " is needed");
    };
    if (ico.size() < 6 || stub::LoadU16(ico.data()) != 0 || stub::LoadU16(ico.data() + 2) != 1)
        throw refuse("the file is not an .ico file");
    std::size_t count = stub::LoadU16(ico.data() + 4);
    if (count == 0) throw refuse("the .ico file holds no image");
    if (ico.size() < 6 + 16 * count) throw refuse("the .ico file's directory is cut short");

    auto which = [&](std::size_t i) { return "image " + std::to_string(i + 1) + " of " + std::to_string(count); };
    // Where each image lies. Each becomes a resource of its own bytes, so
    // entries that share bytes would multiply the package; an .ico's images
    // follow its directory one after another.
    struct Place {
        std::uint64_t at, size;
        std::size_t index;
    };
    std::vector<Place> places;
    const std::uint64_t directoryEnd = 6 + 16 * count;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = ico.data() + 6 + 16 * i;
        std::uint64_t size = stub::LoadU32(entry + 8), at = stub::LoadU32(entry + 12);
        if (at > ico.size() || size > ico.size() - at) throw refuse(which(i) + " runs past the end of the file");
        if (at < directoryEnd) throw refuse(which(i) + " starts inside the file's directory");
        places.push_back({at, size, i});
    }
    std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) { return a.at < b.at; });
    for (std::size_t k = 1; k < places.size(); ++k)
        if (places[k - 1].at + places[k - 1].size > places[k].at) {
            auto [first, second] = std::minmax(places[k - 1].index, places[k].index);
            throw refuse("images " + std::to_string(first + 1) + " and " + std::to_string(second + 1) + " of " +
                         std::to_string(count) + " share bytes");
        }

    std::vector<IcoImage> images;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = ico.data() + 6 + 16 * i;
        std::uint64_t size = stub::LoadU32(entry + 8), at = stub::LoadU32(entry + 12);
        auto image = PngImage(ico.data() + at, std::size_t(size));
        if (!image) image = BitmapImage(ico.data() + at, std::size_t(size));
        if (!image) throw refuse(which(i) + " is of no usable form");
        if (image->width == 0 || image->width > kLargest || image->height == 0 || image->height > kLargest)
            throw refuse(which(i) + " is " + std::to_string(image->width) + " x " + std::to_string(image->height));
        image->data.assign(ico.begin() + std::ptrdiff_t(at), ico.begin() + std::ptrdiff_t(at + size));
        images.push_back(std::move(*image));
    }
    return images;
}

Bytes IconGroup(const std::vector<IcoImage>& images, const std::vector<std::uint16_t>& ids) {
    Bytes group(6 + 14 * images.size(), 0);
    stub::StoreU16(group.data() + 2, 1);
    stub::StoreU16(group.data() + 4, std::uint16_t(images.size()));
    for (std::size_t i = 0; i < images.size(); ++i) {
        const IcoImage& image = images[i];
        std::uint8_t* e = group.data() + 6 + 14 * i;
        // 256 is written as 0; a palette of 256 colours or more as 0 too.
        e[0] = std::uint8_t(image.width);
        e[1] = std::uint8_t(image.height);
        e[2] = !image.png && image.bits < 8 ? std::uint8_t(1u << image.bits) : 0;
        stub::StoreU16(e + 4, 1);
        stub::StoreU16(e + 6, image.bits);
        stub::StoreU32(e + 8, stub::u32(image.data.size()));
        stub::StoreU16(e + 12, ids[i]);
    }
    return group;
}

void ReplaceIconGroup(std::vector<toolcommon::PeResourceItem>& items, const Bytes& ico) {
    std::vector<IcoImage> images = ImagesOfIco(ico);
    const toolcommon::PeResourceKey group{0, u"MAINICON"};
    auto found = std::find_if(items.begin(), items.end(), [&](const toolcommon::PeResourceItem& r) {
        return r.type == toolcommon::PeResourceKey{kRtGroupIcon, std::nullopt} && r.name == group;
    });
    if (found == items.end()) throw Error("--icon: the stub has no icon group MAINICON; give the stub as built (Stub32.exe)");
    const std::uint32_t language = found->language;
    // The stub's images that its group names go with it.
    std::vector<std::uint32_t> old;
    const Bytes& bytes = found->data;
    if (bytes.size() >= 6)
        for (std::size_t i = 0, n = stub::LoadU16(bytes.data() + 4); i < n && 6 + 14 * i + 14 <= bytes.size(); ++i)
            old.push_back(stub::LoadU16(bytes.data() + 6 + 14 * i + 12));
    std::erase_if(items, [&](const toolcommon::PeResourceItem& r) {
        bool image = r.type == toolcommon::PeResourceKey{kRtIcon, std::nullopt} && !r.name.name &&
                     std::find(old.begin(), old.end(), r.name.id) != old.end();
        return image || (r.type == toolcommon::PeResourceKey{kRtGroupIcon, std::nullopt} && r.name == group);
    });
    std::vector<std::uint16_t> ids;
    for (std::uint32_t id = 1; ids.size() < images.size(); ++id) {
        if (id > 0xFFFF) throw Error("--icon: no free ids for the icon's images");
        bool used = std::any_of(items.begin(), items.end(), [&](const toolcommon::PeResourceItem& r) {
            return r.type == toolcommon::PeResourceKey{kRtIcon, std::nullopt} && !r.name.name && r.name.id == id;
        });
        if (!used) ids.push_back(std::uint16_t(id));
    }
    for (std::size_t i = 0; i < images.size(); ++i)
        items.push_back({{kRtIcon, std::nullopt}, {ids[i], std::nullopt}, language, 0, images[i].data});
    items.push_back({{kRtGroupIcon, std::nullopt}, group, language, 0, IconGroup(images, ids)});
}

}  // namespace stubpack
