#include "lha/names.hpp"

#include <algorithm>
#include <limits>

namespace lha {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

class Latin1Codec final : public NameCodec {
  public:
    std::uint32_t CodePage() const override { return 28591; }
    std::string ToCodePage(std::u16string_view name) const override {
        std::string out;
        out.reserve(name.size());
        for (char16_t c : name) out.push_back(c < 0x100 ? static_cast<char>(c) : '_');
        return out;
    }
    std::optional<std::u16string> FromCodePage(std::uint32_t code_page,
                                               std::string_view bytes) const override {
        if (code_page != CodePage()) return std::nullopt;
        std::u16string out;
        for (char c : bytes) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
        return out;
    }
};

// Decodes one UTF-8 sequence at `at`; advances `at`. Nullopt for an ill-formed sequence (then
// `at` has moved past its first byte).
std::optional<char32_t> NextUtf8(std::string_view s, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(s[at++]);
    if (lead < 0x80) return lead;
    unsigned extra = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1, value = lead & 0x1Fu, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2, value = lead & 0x0Fu, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3, value = lead & 0x07u, smallest = 0x10000;
    } else {
        return std::nullopt;
    }
    std::size_t next = at;
    for (unsigned i = 0; i < extra; ++i, ++next) {
        if (next >= s.size()) return std::nullopt;
        const auto c = static_cast<unsigned char>(s[next]);
        if ((c & 0xC0u) != 0x80) return std::nullopt;
        value = (value << 6) | (c & 0x3Fu);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    at = next;
    return value;
}

}  // namespace

const NameCodec& PortableCodec() {
    static const Latin1Codec kCodec;
    return kCodec;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = NextUtf8(text, at).value_or(kReplacement);
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00u);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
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

bool IsWellFormedUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        if (!NextUtf8(text, at)) return false;
    }
    return true;
}

bool IsAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

std::int64_t UnixTimeFromWindows(std::uint64_t windows_time) {
    const auto ticks = static_cast<std::int64_t>(
        std::min<std::uint64_t>(windows_time, std::numeric_limits<std::int64_t>::max()));
    const std::int64_t since = ticks - kUnixEpochInWindowsTicks;
    // Rounded down, so that 1969-12-31 23:59:59.5 stays in 1969.
    return since >= 0 ? since / kWindowsTicksPerSecond
                      : -((-since + kWindowsTicksPerSecond - 1) / kWindowsTicksPerSecond);
}

std::uint64_t WindowsTimeFromUnix(std::int64_t unix_time) {
    constexpr std::int64_t kLowest = -kUnixEpochInWindowsTicks / kWindowsTicksPerSecond;
    constexpr std::int64_t kHighest =
        (std::numeric_limits<std::int64_t>::max() - kUnixEpochInWindowsTicks) /
        kWindowsTicksPerSecond;
    if (unix_time <= kLowest) return 0;
    unix_time = std::min(unix_time, kHighest);
    return static_cast<std::uint64_t>(unix_time * kWindowsTicksPerSecond +
                                      kUnixEpochInWindowsTicks);
}

}  // namespace lha
