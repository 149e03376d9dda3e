/*
 * Converts names between UTF-16 and a one-byte code page, and times between Windows ticks and Unix
 * seconds. PortableCodec returns one shared Latin-1 codec that holds no state. The two time
 * functions clamp their input first, so the arithmetic stays within 64 bits.
 */
#include "lha/names.hpp"

#include <algorithm>
#include <limits>

namespace lha {
namespace {

class Latin1Codec final : public NameCodec {
  public:
    std::uint32_t CodePage() const override { return 28591; }
    // Lossy above 0xFF: each such UTF-16 unit becomes '_', so a surrogate pair gives two.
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
        // Going through unsigned char keeps 0xE9 as U+00E9; a signed char would widen to 0xFFE9.
        for (char c : bytes) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
        return out;
    }
};

}  // namespace

const NameCodec& PortableCodec() {
    static const Latin1Codec kCodec;
    return kCodec;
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
    // Half a second before 1970 is -5,000,000 ticks, which gives -1 below, where plain division
    // would give 0.
    const std::int64_t since = ticks - kUnixEpochInWindowsTicks;
    // Rounded down, so that 1969-12-31 23:59:59.5 stays in 1969.
    return since >= 0 ? since / kWindowsTicksPerSecond
                      : -((-since + kWindowsTicksPerSecond - 1) / kWindowsTicksPerSecond);
}

// Both limits are tested before the multiplication, which could otherwise overflow. Early times
// become 0, late ones the last whole second that fits.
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
