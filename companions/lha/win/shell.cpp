/*
 * Wraps the Windows calls that the commands share: text conversion, messages, reads at an offset
 * and the ANSI code page for names. The conversions call the system twice, first to measure and
 * then to fill a string of that size. Report and Print both end in WriteLine, which picks the
 * encoding by the kind of handle. FileInput forwards to FileSize and ReadFileAt, which take a bare
 * handle and leave it open.
 */
#include "shell.hpp"

#include <windows.h>

#include <algorithm>

namespace lha_win {
namespace {

void WriteLine(DWORD which, const std::string& line) {
    HANDLE h = GetStdHandle(which);
    // A process may have no standard handle at all; the line is then dropped silently.
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    // The value is not used: GetConsoleMode fails for anything but a console, and that is the
    // test.
    DWORD mode = 0;
    DWORD written = 0;
    // A console gets UTF-16 so names show correctly whatever its code page; files and pipes get
    // UTF-8.
    if (GetConsoleMode(h, &mode)) {
        std::wstring w = ToWide(line);
        WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
    } else {
        WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
}

}  // namespace

std::string ToUtf8(std::wstring_view w) {
    // The system call rejects a length of 0, so empty text is answered here. Passing the length
    // also means no terminator is counted.
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
    return s;
}

std::wstring ToWide(std::string_view s) {
    if (s.empty()) return {};
    // With no flags, invalid UTF-8 becomes replacement characters instead of an error.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string SystemMessage(DWORD code) {
    LPWSTR text = nullptr;
    // The system allocates the buffer and stores its address in `text`, hence the cast; `owner`
    // frees it. Inserts are ignored because no arguments are passed for them.
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    const support::UniqueLocal<WCHAR> owner(text);
    std::wstring w = n != 0 ? std::wstring(text, n) : std::wstring();
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
    std::string s = ToUtf8(w);
    // Code 5 gives "Access is denied. (error 5)" on an English system; a code without text gives
    // just "error" and its number.
    return s.empty() ? "error " + std::to_string(code)
                     : s + " (error " + std::to_string(code) + ")";
}

void Report(std::string_view message) {
    WriteLine(STD_ERROR_HANDLE, "LHA: " + std::string(message) + "\r\n");
}

void Print(std::string_view line) { WriteLine(STD_OUTPUT_HANDLE, std::string(line) + "\r\n"); }

std::optional<std::uint64_t> FileSize(HANDLE file) {
    LARGE_INTEGER s{};
    // Failure is kept apart from 0, which is the size of an empty file.
    if (!GetFileSizeEx(file, &s)) return std::nullopt;
    return static_cast<std::uint64_t>(s.QuadPart);
}

bool ReadFileAt(HANDLE file, std::uint64_t offset, std::span<std::uint8_t> buffer) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    // This moves the handle's one file pointer, so two threads must not read through the same
    // handle at once.
    if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return false;
    while (!buffer.empty()) {
        // ReadFile takes a 32-bit count, so large reads go in steps of at most 1 GiB: 3 GiB takes
        // at least three.
        const auto want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
        DWORD got = 0;
        // Success with no bytes is the end of the file; without this test the loop would not end.
        if (!ReadFile(file, buffer.data(), want, &got, nullptr) || got == 0) return false;
        buffer = buffer.subspan(got);
    }
    return true;
}

std::optional<std::uint64_t> FileInput::Size() { return FileSize(file_.get()); }

bool FileInput::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    return ReadFileAt(file_.get(), offset, buffer);
}

std::uint32_t AnsiCodec::CodePage() const { return GetACP(); }

std::string AnsiCodec::ToCodePage(std::u16string_view name) const {
    if (name.empty()) return {};
    const UINT code_page = GetACP();
    // UTF-8 goes its own way because WideCharToMultiByte refuses a default character for that code
    // page.
    if (code_page == CP_UTF8) return lha::Utf16ToUtf8(name);
    // wchar_t has 16 bits on Windows, so both types hold the same UTF-16 units.
    const auto* w = reinterpret_cast<const wchar_t*>(name.data());
    const int length = static_cast<int>(name.size());
    // No best-fit mapping: a character the code page lacks becomes '_', never a look-alike.
    int n =
        WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, w, length, nullptr, 0, "_", nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, w, length, s.data(), n, "_", nullptr);
    return s;
}

std::optional<std::u16string> AnsiCodec::FromCodePage(std::uint32_t code_page,
                                                      std::string_view bytes) const {
    if (bytes.empty()) return std::u16string();
    if (code_page == CP_UTF8) return lha::Utf8ToUtf16(bytes);
    // The page number comes from the caller and may not be installed here; nullopt sets that apart
    // from an empty name.
    if (!IsValidCodePage(code_page)) return std::nullopt;
    const int length = static_cast<int>(bytes.size());
    int n = MultiByteToWideChar(code_page, 0, bytes.data(), length, nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::u16string w(static_cast<std::size_t>(n), u'\0');
    MultiByteToWideChar(code_page, 0, bytes.data(), length, reinterpret_cast<wchar_t*>(w.data()),
                        n);
    return w;
}

}  // namespace lha_win
