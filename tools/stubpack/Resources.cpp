// The package's resources as the author gives them: the version block's
// text fields.
#include <cstring>

#include "StubPack.h"
#include "Text.h"

namespace stubpack {

// A string entry of a version block: wLength, wValueLength (in UTF-16 units,
// counting the NUL), wType 1 for text, the key with its NUL, padding to a
// 32-bit boundary counted from the entry's start, then the value.
std::size_t FillVersionField(Bytes& image, const VersionField& field, std::string_view utf8Text) {
    std::u16string value = Utf8ToUtf16(utf8Text);
    if (value.size() > field.width) {
        std::size_t cut = field.width;
        // Never leave half of a surrogate pair behind.
        if (value[cut - 1] >= 0xD800 && value[cut - 1] <= 0xDBFF) --cut;
        value.resize(cut);
    }
    value.resize(field.width, u' ');
    Bytes valueBytes = Utf16LeBytes(value);

    Bytes key = Utf16LeBytes(Utf16Key(field.key) + char16_t(0));
    std::size_t filled = 0;
    std::string misfit;
    for (std::size_t at = 6; at + key.size() <= image.size(); ++at) {
        if (std::memcmp(image.data() + at, key.data(), key.size()) != 0) continue;
        std::size_t entry = at - 6;
        std::uint16_t length = stub::LoadU16(image.data() + entry);
        std::uint16_t valueLength = stub::LoadU16(image.data() + entry + 2);
        std::uint16_t type = stub::LoadU16(image.data() + entry + 4);
        if (type != 1) continue;  // the name inside some other text
        std::size_t valueAt = entry + ((6 + key.size() + 3) & ~std::size_t(3));
        if (valueLength != field.width && valueLength != field.width + 1) {
            misfit = "its value holds " + std::to_string(valueLength) + " characters";
            continue;
        }
        if (valueAt + valueBytes.size() > image.size() ||
            valueAt - entry + valueBytes.size() > length) {
            misfit = "its entry is cut short";
            continue;
        }
        std::memcpy(image.data() + valueAt, valueBytes.data(), valueBytes.size());
        ++filled;
    }
    if (!filled)
        throw Error(std::string("the stub has no version-block field ") + field.key + " of " +
                    std::to_string(field.width) + " characters" +
                    (misfit.empty() ? "" : " (" + misfit + ")"));
    return filled;
}
}  // namespace stubpack
