// What LHA.exe's commands share at the Windows edge: text conversion, messages, the archive read
// through the core's interface, and the system code page as the core's name codec.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "lha/io.hpp"
#include "lha/names.hpp"
#include "support/unique_win32.hpp"

namespace lha_win {

constexpr int kExitOk = 0;
constexpr int kExitPartly = 1;  // done, but some files or members were left out
constexpr int kExitFailed = 2;  // nothing done (for A: the archive is unchanged)

std::string ToUtf8(std::wstring_view w);
std::wstring ToWide(std::string_view s);
std::string SystemMessage(DWORD code);

// A problem, on standard error, prefixed "LHA: ".
void Report(std::string_view message);
// A line of the command's output, on standard output.
void Print(std::string_view line);

std::optional<std::uint64_t> FileSize(HANDLE file);
// Reads exactly `buffer.size()` bytes at `offset`; false on an error or the file's end.
bool ReadFileAt(HANDLE file, std::uint64_t offset, std::span<std::uint8_t> buffer);

class FileInput final : public lha::RandomAccessInput {
  public:
    explicit FileInput(support::UniqueFile file) : file_(std::move(file)) {}
    std::optional<std::uint64_t> Size() override;
    bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override;
    // The old archive is closed before the new one is moved over it.
    void Close() { file_.reset(); }

  private:
    support::UniqueFile file_;
};

// Name fields in the system's ANSI code page, as Windows programs write them.
class AnsiCodec final : public lha::NameCodec {
  public:
    std::uint32_t CodePage() const override;
    std::string ToCodePage(std::u16string_view name) const override;
    std::optional<std::u16string> FromCodePage(std::uint32_t code_page,
                                               std::string_view bytes) const override;
};

}  // namespace lha_win
