#pragma once
// The fixed shape of the two archiver hand-overs: the program's process command line, the
// library's output area and the placement of its owner window.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace archivers {

inline constexpr std::u16string_view kArchiverProgramName = u"LHA.exe";

// The quoted program name, one space, and the parameters unchanged.
std::u16string BuildProcessCommandLine(std::u16string_view parameters);

inline constexpr std::u16string_view kArchiverLibraryName = u"7-zip64.dll";
inline constexpr char kArchiverEntryName[] = "SevenZip";
inline constexpr std::u16string_view kOwnerWindowTitle = u"7zip";
inline constexpr int kOwnerClientWidth = 320;
inline constexpr int kOwnerClientHeight = 200;
inline constexpr int kOwnerInitialX = 300;
inline constexpr int kOwnerInitialY = 200;
inline constexpr std::u16string_view kLoadFailureCaption = u"7z";
inline constexpr std::u16string_view kLoadFailureText = u"7-zip64.dll not opened";
inline constexpr unsigned kLoadFailureBoxType =
    0x2030;  // MB_OK | MB_ICONEXCLAMATION | MB_TASKMODAL

// The library is told the area holds this many bytes; the block itself is larger.
inline constexpr int kArchiverOutputSize = 0x7FFF;
inline constexpr size_t kOutputAreaBytes = 65536;

// 32767 UTF-16 spaces and one zero character: the area as the library receives it.
void FillOutputArea(uint8_t* area) noexcept;

// Bytes of the library's text: up to the first zero byte, at most kArchiverOutputSize.
size_t OutputTextLength(const uint8_t* area) noexcept;

struct Point {
    int x;
    int y;
};

// Where a window of the given size sits centred on a screen; 0 on an axis it does not fit.
Point CentredPosition(int width, int height, int screen_width, int screen_height) noexcept;

}  // namespace archivers
