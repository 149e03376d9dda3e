/*
 * Plain text, buffer and arithmetic steps behind both archiver hand-overs, with no Windows calls.
 */
#include "archivers/archiver_calls.hpp"

#include <algorithm>
#include <cstring>

namespace archivers {

std::u16string BuildProcessCommandLine(std::u16string_view parameters) {
    std::u16string command_line = u"\"";
    command_line += kArchiverProgramName;
    command_line += u"\" ";
    command_line += parameters;
    return command_line;
}

void FillOutputArea(uint8_t* area) noexcept {
    // Stops two bytes early, leaving 65534 and 65535 for the terminator.
    for (size_t i = 0; i < kOutputAreaBytes - 2; i += 2) {
        area[i] = 0x20;
        area[i + 1] = 0x00;
    }
    area[kOutputAreaBytes - 2] = 0;
    area[kOutputAreaBytes - 1] = 0;
}

size_t OutputTextLength(const uint8_t* area) noexcept {
    // An area still as FillOutputArea left it gives 1: the first space's high byte is zero.
    const void* zero = std::memchr(area, 0, kArchiverOutputSize);
    return zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - area)
                : kArchiverOutputSize;
}

Point CentredPosition(int width, int height, int screen_width, int screen_height) noexcept {
    // Capping avoids negatives: width 326 on 1024 gives 349.
    return {(screen_width - std::min(width, screen_width)) / 2,
            (screen_height - std::min(height, screen_height)) / 2};
}

}  // namespace archivers
