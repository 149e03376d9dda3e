#pragma once
// Helpers shared by the fuzz targets: a failed property stops the process with a message, so that
// libFuzzer keeps the input and a replay under ctest fails.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void Fail(const char* property, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, property);
    std::abort();
}

#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::fuzz::Fail(#condition, __FILE__, __LINE__))

inline uint64_t Fnv1a(const uint8_t* data, size_t size) noexcept {
    uint64_t hash = 0xcbf29ce484222325u;
    for (size_t i = 0; i < size; ++i) {
        hash ^= data[i];
        hash *= 0x100000001b3u;
    }
    return hash;
}

// The value written as the settings file's author would: optional blanks, optional sign, decimal,
// "$" hex or "%" binary digits, and a remark after them that is no digit of the base.
inline std::string FormatValue(uint64_t value, uint64_t style) {
    std::string text;
    const char* blanks[] = {"", " ", "\t", " \t  "};
    text += blanks[style & 3u];
    const bool negative = ((style >> 2) & 1u) != 0;
    const bool plus = !negative && ((style >> 3) & 1u) != 0;
    uint64_t magnitude = negative ? 0 - value : value;
    if (negative) text += '-';
    if (plus) text += '+';
    const unsigned base_choice = static_cast<unsigned>((style >> 4) % 3u);
    const unsigned base = base_choice == 0 ? 10u : base_choice == 1 ? 16u : 2u;
    if (base == 16) text += '$';
    if (base == 2) text += '%';
    const bool lower = ((style >> 6) & 1u) != 0;
    std::string digits;
    do {
        const unsigned digit = static_cast<unsigned>(magnitude % base);
        digits.insert(
            digits.begin(),
            static_cast<char>(digit < 10 ? '0' + digit : (lower ? 'a' : 'A') + digit - 10));
        magnitude /= base;
    } while (magnitude != 0);
    const size_t zeros = (style >> 7) & 3u;
    text.append(zeros, '0');
    text += digits;
    const char* remarks[] = {"", " remark", ".5", "g", "-1", "=x", "\t9"};
    text += remarks[(style >> 9) % 7u];
    return text;
}

inline std::u16string Widen(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

}  // namespace fuzz
