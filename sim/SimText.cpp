// The simulated machine's text and code pages: the ANSI code page, the
// conversions through it, and the message boxes shown.
#include "sim/SimMachine.h"

#include "sim/SimCodePages.h"

namespace stub::sim {

// ---- Text and display --------------------------------------------------------------

u32 SimWindows::GetACP() {
    impl_->Enter("GetACP", {});
    return ProcessCodePage();
}

i32 SimWindows::MultiByteToWideChar(u32 page, u32 flags, const char* text, i32 length, u16* wide,
                                    i32 wideLength) {
    if (impl_->Enter("MultiByteToWideChar", {D(page), X(flags), QBytes(text, length), D(length),
                                             P(wide), D(wideLength)}))
        return 0;
    u32 cp = page == 0 ? ProcessCodePage() : page;  // CP_ACP
    if (!codepages::Supported(cp) || !text || length == 0 || length < -1 || wideLength < 0)
        return 0;
    size_t n = length < 0 ? std::strlen(text) + 1 : size_t(length);
    std::u16string out;
    if (!codepages::Decode(cp, reinterpret_cast<const u8*>(text), n, flags & MbErrInvalidChars,
                           out))
        return 0;
    if (wideLength == 0) return i32(out.size());
    if (out.size() > size_t(wideLength) || !wide) return 0;  // ERROR_INSUFFICIENT_BUFFER
    std::copy(out.begin(), out.end(), wide);
    return i32(out.size());
}

i32 SimWindows::WideCharToMultiByte(u32 page, u32 flags, const u16* wide, i32 wideLength,
                                    char* text, i32 length, const char* defaultChar,
                                    i32* usedDefaultChar) {
    if (impl_->Enter("WideCharToMultiByte",
                     {D(page), X(flags), QWide(wide, wideLength), D(wideLength), P(text),
                      D(length), P(defaultChar), P(usedDefaultChar)}))
        return 0;
    u32 cp = page == 0 ? ProcessCodePage() : page;
    if (!codepages::Supported(cp) || !wide || wideLength == 0 || wideLength < -1 || length < 0)
        return 0;
    // UTF-8 has no default character: asking for one is ERROR_INVALID_PARAMETER.
    if (cp == codepages::Utf8 && (defaultChar || usedDefaultChar)) return 0;
    size_t n = 0;
    if (wideLength < 0) {
        while (wide[n]) ++n;
        ++n;
    } else {
        n = size_t(wideLength);
    }
    std::string out;
    bool usedDefault = false;
    // Without WC_NO_BEST_FIT_CHARS a character that the page lacks gets its
    // best fit before the default character.
    codepages::Encode(cp, wide, n, defaultChar ? *defaultChar : '?', out, usedDefault,
                      !(flags & WcNoBestFitChars));
    if (usedDefaultChar) *usedDefaultChar = usedDefault ? 1 : 0;
    if (length == 0) return i32(out.size());
    if (out.size() > size_t(length) || !text) return 0;  // ERROR_INSUFFICIENT_BUFFER
    std::memcpy(text, out.data(), out.size());
    return i32(out.size());
}

i32 SimWindows::MessageBoxA(Handle owner, const char* text, const char* caption, u32 type) {
    if (impl_->Enter("MessageBoxA", {H(owner), Q(text), Q(caption), X(type)})) return 0;
    // The box shows the ANSI texts as the process's code page reads them.
    std::string shown = codepages::ToUtf8(impl_->FromAnsi(text));
    std::string title = caption ? codepages::ToUtf8(impl_->FromAnsi(caption)) : "Error";
    u32 windowsShown = 0;
    for (const ProgressWindowRecord& w : windows) windowsShown += !w.goneAtMs;
    boxes.push_back(MessageBoxRecord{shown, title, type, windowsShown});
    return 1;  // IDOK
}

}  // namespace stub::sim
