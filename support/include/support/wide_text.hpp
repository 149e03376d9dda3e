#pragma once
// The pure logic speaks std::u16string; Windows speaks wchar_t. On Windows both are UTF-16 code
// units of the same size, so the views below only reinterpret.
#include <string>
#include <string_view>

namespace support {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wchar_t expected");

inline const wchar_t* AsWide(const std::u16string& text) noexcept {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

inline std::u16string FromWide(const wchar_t* text, size_t length) {
    return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}

inline std::u16string FromWide(std::wstring_view text) {
    return FromWide(text.data(), text.size());
}

}  // namespace support
