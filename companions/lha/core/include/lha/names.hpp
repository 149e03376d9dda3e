#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/utf.hpp"

// Names and times as the archive records them. Member names are UTF-8 inside the program; the
// header's name fields hold them in a Windows code page, which only the platform can convert, so
// the conversion comes in through NameCodec.
namespace lha {

class NameCodec {
  public:
    virtual ~NameCodec() = default;
    // The code page the name fields are written in (declared in the header).
    virtual std::uint32_t CodePage() const = 0;
    // The name in that code page; each character it cannot hold becomes '_'.
    virtual std::string ToCodePage(std::u16string_view name) const = 0;
    // Bytes of a name field written in `code_page`; nullopt when that code page is unknown here.
    virtual std::optional<std::u16string> FromCodePage(std::uint32_t code_page,
                                                       std::string_view bytes) const = 0;
};

// ISO-8859-1 (code page 28591), the same on every platform: for tests, fuzzing and tools.
const NameCodec& PortableCodec();

constexpr std::uint32_t kUtf8CodePage = 65001;

using support::IsWellFormedUtf8;
using support::Utf16ToUtf8;
using support::Utf8ToUtf16;
bool IsAscii(std::string_view text);

// Windows time stamps count 100 ns since 1601; the Unix ones seconds since 1970.
constexpr std::int64_t kWindowsTicksPerSecond = 10'000'000;
constexpr std::int64_t kUnixEpochInWindowsTicks = 116'444'736'000'000'000;
std::int64_t UnixTimeFromWindows(std::uint64_t windows_time);
std::uint64_t WindowsTimeFromUnix(std::int64_t unix_time);

}  // namespace lha
