/*
 * Reads the two settings files, named relative to the current folder, so that folder must be
 * settled before either is read. Each reader opens its file, wraps the handle in a FileByteSource
 * and lets the parsing code pull bytes through it. DecodeWithCodePage is handed along to turn the
 * destination line into text. A file that cannot be opened gives an empty result, not an error.
 */
#include "backup/settings_files.hpp"

#include <windows.h>

#include <climits>

#include "support/unique_win32.hpp"
#include "support/wide_text.hpp"

namespace backup {

namespace {

// Borrows the handle without closing it, so the UniqueFile that owns it must outlive this object.
class FileByteSource final : public ByteSource {
  public:
    explicit FileByteSource(HANDLE file) noexcept : file_(file) {}

    size_t Read(uint8_t* buffer, size_t capacity) override {
        DWORD read = 0;
        const DWORD wanted = static_cast<DWORD>(capacity < MAXDWORD ? capacity : MAXDWORD);
        if (!::ReadFile(file_, buffer, wanted, &read, nullptr)) return 0;  // counts as the end
        return read;
    }

  private:
    HANDLE file_;
};

struct OpenProfile {
    DWORD access;
    DWORD sharing;
    DWORD disposition;
};
constexpr OpenProfile kSettingsProfile{GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING};
// Write access without sharing makes the open fail on a read-only file or one open elsewhere, and
// OPEN_ALWAYS creates a missing file.
constexpr OpenProfile kDestinationProfile{GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS};

support::UniqueFile OpenTextFile(const wchar_t* name, const OpenProfile& profile) {
    return support::UniqueFile(::CreateFileW(name, profile.access, profile.sharing, nullptr,
                                             profile.disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// The size test: no entry, a folder or an empty file means there is no destination.
bool HasContent(const wchar_t* name) {
    // Looks at the directory entry, so the file itself is not opened or created.
    WIN32_FIND_DATAW entry{};
    const support::UniqueFind find(::FindFirstFileW(name, &entry));
    if (!find) return false;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    return entry.nFileSizeHigh != 0 || entry.nFileSizeLow != 0;
}

}  // namespace

std::u16string DecodeWithCodePage(const uint8_t* bytes, size_t count, LineEncoding encoding) {
    const UINT code_page = encoding == LineEncoding::Utf8 ? CP_UTF8 : CP_ACP;
    // The text ends at the first zero byte; a line longer than INT_MAX bytes is cut there.
    size_t length = 0;
    while (length < count && length < INT_MAX && bytes[length] != 0) ++length;
    // MultiByteToWideChar treats a zero length as an error, so empty text is answered here.
    if (length == 0) return {};
    const char* source = reinterpret_cast<const char*>(bytes);
    const int source_length = static_cast<int>(length);
    // The first call only measures, the second fills. With an explicit length no terminator is
    // counted: the UTF-8 bytes C3 A9 need one unit.
    const int needed = ::MultiByteToWideChar(code_page, 0, source, source_length, nullptr, 0);
    if (needed <= 0) return {};
    std::u16string text(static_cast<size_t>(needed), u'\0');
    const int written = ::MultiByteToWideChar(code_page, 0, source, source_length,
                                              reinterpret_cast<wchar_t*>(text.data()), needed);
    text.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return text;
}

FormatReading ReadBackupFormat() {
    const support::UniqueFile file = OpenTextFile(L"SETTINGS.ZKF", kSettingsProfile);
    if (!file) return {};
    FileByteSource source(file.get());
    // A file without the key still counts as opened, with format 0.
    return {true, FindBackupFormatInAnsi(source)};
}

std::u16string ReadDestinationFolder() {
    constexpr const wchar_t* kName = L"Zererudo.zkf";
    // Must precede the open, which would otherwise create the missing file.
    if (!HasContent(kName)) return {};
    const support::UniqueFile file = OpenTextFile(kName, kDestinationProfile);
    if (!file) return {};
    FileByteSource source(file.get());
    return DestinationFolderFromStream(source, DecodeWithCodePage);
}

}  // namespace backup
