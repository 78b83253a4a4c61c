// The stub's string type: heap-backed, NUL-terminated, grown geometrically.
#include "core/AnsiString.h"

#include "core/Memory.h"

namespace stub {

u32 TextLength(const char* text) {
    u32 n = 0;
    while (text[n]) ++n;
    return n;
}

AnsiString::AnsiString(const char* text) { Append(text); }

AnsiString::AnsiString(const char* text, u32 length) { Append(text, length); }

AnsiString::AnsiString(AnsiString&& other) noexcept
    : data_(other.data_), length_(other.length_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.length_ = other.capacity_ = 0;
}

AnsiString& AnsiString::operator=(AnsiString&& other) noexcept {
    if (this != &other) {
        Release(data_);
        data_ = other.data_;
        length_ = other.length_;
        capacity_ = other.capacity_;
        other.data_ = nullptr;
        other.length_ = other.capacity_ = 0;
    }
    return *this;
}

AnsiString::~AnsiString() { Release(data_); }

void AnsiString::Reserve(u32 capacity) {
    if (capacity <= capacity_) return;
    // Command lines and paths can be long, but never near 4 GiB: a string
    // that would pass that is memory the process cannot have.
    if (capacity > 0x7FFFFFFFu) OutOfMemory();
    u32 grown = capacity_ < 16 ? 16 : capacity_;
    while (grown < capacity) grown = grown > 0x3FFFFFFFu ? capacity : grown * 2;
    data_ = static_cast<char*>(ReallocateOrDie(data_, grown));
    capacity_ = grown;
}

AnsiString& AnsiString::Append(const char* text, u32 length) {
    if (length == 0) return *this;
    Reserve(length_ + length + 1);
    CopyBytes(data_ + length_, text, length);
    length_ += length;
    data_[length_] = '\0';
    return *this;
}

AnsiString& AnsiString::Append(const char* text) { return Append(text, TextLength(text)); }

AnsiString& AnsiString::AppendDecimal(u32 value) {
    char digits[10];
    u32 n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    while (n) Append(digits[--n]);
    return *this;
}

bool AnsiString::Equals(const char* text) const {
    u32 n = TextLength(text);
    if (n != length_) return false;
    for (u32 i = 0; i < n; ++i)
        if (data_[i] != text[i]) return false;
    return true;
}

}  // namespace stub
