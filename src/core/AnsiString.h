// A small owning 8-bit string on the process heap. The product carries no
// standard-library string (it would pull in far more code than the stub
// itself), so paths, arguments and parameters live in this type.
#pragma once

#include "platform/WindowsServices.h"

namespace stub {

class AnsiString {
public:
    AnsiString() = default;
    explicit AnsiString(const char* text);
    AnsiString(const char* text, u32 length);
    AnsiString(AnsiString&& other) noexcept;
    AnsiString& operator=(AnsiString&& other) noexcept;
    AnsiString(const AnsiString&) = delete;
    AnsiString& operator=(const AnsiString&) = delete;
    ~AnsiString();

    AnsiString Copy() const { return AnsiString(CStr(), length_); }

    // Never null: an empty string is "".
    const char* CStr() const { return data_ ? data_ : ""; }
    char* Data() { return data_; }
    u32 Length() const { return length_; }
    bool Empty() const { return length_ == 0; }
    char operator[](u32 i) const { return data_[i]; }
    char Last() const { return length_ ? data_[length_ - 1] : '\0'; }

    AnsiString& Append(const char* text, u32 length);
    AnsiString& Append(const char* text);
    AnsiString& Append(const AnsiString& text) { return Append(text.CStr(), text.Length()); }
    AnsiString& Append(char c) { return Append(&c, 1); }
    AnsiString& AppendDecimal(u32 value);

    bool Equals(const char* text) const;

private:
    void Reserve(u32 capacity);

    char* data_ = nullptr;
    u32 length_ = 0;
    u32 capacity_ = 0;
};

u32 TextLength(const char* text);

}  // namespace stub
