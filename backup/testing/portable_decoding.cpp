/*
 * Turns a line's bytes into UTF-16 text with no system call. DecodePortable creates the string and
 * picks a decoder by encoding; each decoder appends to that string and stops at the first zero
 * byte or after count bytes, whichever comes first. Malformed UTF-8 never fails the call: it
 * leaves replacement characters in the text and decoding goes on behind it.
 */
#include "backup/testing/portable_decoding.hpp"

namespace backup {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Windows-1252 at 0x80-0x9F; the five unassigned bytes map to the C1 controls, as Windows maps
// them.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Bytes outside 0x80-0x9F equal their code point and are widened as they are: 0xE9 gives U+00E9,
// while 0x80 goes through the table to U+20AC.
void DecodeWindows1252(const uint8_t* bytes, size_t count, std::u16string& text) {
    for (size_t i = 0; i < count && bytes[i] != 0; ++i) {
        const uint8_t b = bytes[i];
        text += (b >= 0x80 && b <= 0x9F) ? kWindows1252High[b - 0x80] : static_cast<char16_t>(b);
    }
}

bool IsContinuation(uint8_t b) noexcept { return (b & 0xC0) == 0x80; }

// Code points from 0x10000 up need a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which splits
// into 0xD83D and 0xDE00.
void AppendCodePoint(char32_t cp, std::u16string& text) {
    if (cp < 0x10000) {
        text += static_cast<char16_t>(cp);
    } else {
        cp -= 0x10000;
        text += static_cast<char16_t>(0xD800 + (cp >> 10));
        text += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
}

// One U+FFFD for each maximal ill-formed subpart, the usual practice.
void DecodeUtf8(const uint8_t* bytes, size_t count, std::u16string& text) {
    size_t end = 0;
    while (end < count && bytes[end] != 0) ++end;
    size_t i = 0;
    while (i < end) {
        const uint8_t lead = bytes[i];
        if (lead < 0x80) {
            text += lead;
            ++i;
            continue;
        }
        size_t length = 0;
        char32_t cp = 0;
        // Bounds for the second byte only. The narrowed ones refuse overlong forms (after E0 and
        // F0), surrogates (after ED) and values above U+10FFFF (after F4).
        uint8_t low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            cp = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            cp = lead & 0x0Fu;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            cp = lead & 0x07u;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            text += kReplacement;
            ++i;
            continue;
        }
        size_t taken = 1;
        bool valid = true;
        for (; taken < length; ++taken) {
            if (i + taken >= end) {
                valid = false;
                break;
            }
            const uint8_t b = bytes[i + taken];
            const bool in_range = taken == 1 ? (b >= low && b <= high) : IsContinuation(b);
            if (!in_range) {
                valid = false;
                break;
            }
            cp = (cp << 6) | (b & 0x3Fu);
        }
        if (!valid) {
            text += kReplacement;
            // Skips only the bytes accepted so far, at least the lead, so the byte that broke the
            // sequence is read again as a lead: E2 82 41 gives U+FFFD, then "A".
            i += taken;
            continue;
        }
        AppendCodePoint(cp, text);
        i += length;
    }
}

}  // namespace

std::u16string DecodePortable(const uint8_t* bytes, size_t count, LineEncoding encoding) {
    std::u16string text;
    // Enough for either encoding, since no byte yields more than one UTF-16 unit: four UTF-8 bytes
    // make two.
    text.reserve(count);
    if (encoding == LineEncoding::Ansi) {
        DecodeWindows1252(bytes, count, text);
    } else {
        DecodeUtf8(bytes, count, text);
    }
    return text;
}

}  // namespace backup
