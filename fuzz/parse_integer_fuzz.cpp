// ParseInteger: any text (each input byte pair one UTF-16 unit) against a direct reading, what
// follows a stop is never looked at, and a number written in any base and sign comes back modulo
// 2^64.
#include <cstddef>
#include <cstdint>
#include <string>

#include "backup/testing/settings_by_lines.hpp"
#include "fuzz_support.hpp"

namespace {

int64_t ModelParse(const std::u16string& text, size_t& stop) {
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
    uint64_t base = 10;
    if (i < text.size() && (text[i] == u'$' || text[i] == u'%')) base = text[i++] == u'$' ? 16 : 2;
    uint64_t result = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i];
        int digit = 99;
        if (c >= u'0' && c <= u'9') digit = c - u'0';
        if (c >= u'a' && c <= u'f') digit = c - u'a' + 10;
        if (c >= u'A' && c <= u'F') digit = c - u'A' + 10;
        if (digit >= static_cast<int>(base)) break;
        result = result * base + static_cast<uint64_t>(digit);
    }
    stop = i;
    return static_cast<int64_t>(negative ? 0 - result : result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Odd bytes widen to ASCII-range units, so that digits, signs and prefixes turn up often;
    // even pairs give the full 16-bit range.
    std::u16string text;
    if (size % 2 == 1) {
        for (size_t i = 0; i < size; ++i) text += static_cast<char16_t>(data[i]);
    } else {
        for (size_t i = 0; i + 1 < size; i += 2)
            text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    }
    size_t stop = 0;
    const int64_t parsed = backup::ParseInteger(text);
    FUZZ_CHECK(parsed == ModelParse(text, stop));
    if (stop < text.size()) {
        std::u16string changed = text.substr(0, stop + 1) + u"123$%-";
        FUZZ_CHECK(backup::ParseInteger(changed) == parsed);
    }

    const uint64_t hash = fuzz::Fnv1a(data, size);
    uint64_t value = 0;
    for (size_t i = 0; i < size && i < 8; ++i) value |= static_cast<uint64_t>(data[i]) << (8 * i);
    const std::u16string written = fuzz::Widen(fuzz::FormatValue(value, hash));
    FUZZ_CHECK(backup::ParseInteger(written) == static_cast<int64_t>(value));
    return 0;
}
