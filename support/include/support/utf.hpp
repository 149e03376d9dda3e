/*
 * Converts text between UTF-8 bytes and UTF-16 units and tests UTF-8 for well-formedness. Both the
 * conversion from UTF-8 and the test walk the text with NextUtf8, so they agree on what is
 * ill-formed: where the test returns false, the conversion puts a replacement character and goes
 * on. The way back joins surrogate pairs itself. Nothing is kept between calls.
 */
#pragma once
// UTF-8 and UTF-16 for the portable code: names inside the programs are one or the other, and
// both companions store them in archives. Ill-formed input (unpaired surrogates, bad UTF-8
// sequences) becomes U+FFFD.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace support {

namespace utf_detail {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at `at`; advances `at`. Nullopt for an ill-formed sequence (then
// `at` has moved past its first byte).
inline std::optional<char32_t> NextUtf8(std::string_view s, std::size_t& at) {
    // The caller must ensure that `at` is below s.size(). Advancing before any check guarantees
    // progress, so loops over bad input still end.
    const auto lead = static_cast<unsigned char>(s[at++]);
    if (lead < 0x80) return lead;
    unsigned extra = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    // C0 and C1 could only begin overlong forms, 80 to BF are continuation bytes, and F5 upwards
    // lies beyond U+10FFFF; all of them fall through to nullopt.
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1, value = lead & 0x1Fu, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2, value = lead & 0x0Fu, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3, value = lead & 0x07u, smallest = 0x10000;
    } else {
        return std::nullopt;
    }
    // Works on a copy, so a failure leaves the later bytes to be decoded afresh: E2 82 41 gives
    // U+FFFD twice, then "A".
    std::size_t next = at;
    for (unsigned i = 0; i < extra; ++i, ++next) {
        if (next >= s.size()) return std::nullopt;
        const auto c = static_cast<unsigned char>(s[next]);
        if ((c & 0xC0u) != 0x80) return std::nullopt;
        value = (value << 6) | (c & 0x3Fu);
    }
    // Rejects overlong forms (E0 80 80 gives 0, below 0x800), surrogates (ED A0 80 gives 0xD800)
    // and values past the last code point.
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    at = next;
    return value;
}

}  // namespace utf_detail

inline std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // Enough for the whole result: no sequence yields more units than it has bytes.
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = utf_detail::NextUtf8(text, at).value_or(utf_detail::kReplacement);
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600 after the subtraction, which splits into D83D and DE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

inline std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // The increment also consumes the low half. D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00u);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = utf_detail::kReplacement;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

inline bool IsWellFormedUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        if (!utf_detail::NextUtf8(text, at)) return false;
    }
    return true;
}

}  // namespace support
