#pragma once
// Reading the host's two files from the current folder (Windows).
#include <string>

#include "backup/settings.hpp"

namespace backup {

struct FormatReading {
    bool opened = false;  // false: "SETTINGS.ZKF" could not be opened and the run ends
    BackupFormat format = 0;
};

// Opens "SETTINGS.ZKF" for reading (others may read it too) and finds its format code.
FormatReading ReadBackupFormat();

// The destination folder from the first line of "Zererudo.zkf"; empty for none.
std::u16string ReadDestinationFolder();

// MultiByteToWideChar with the system ANSI code page or UTF-8, flags 0.
std::u16string DecodeWithCodePage(const uint8_t* bytes, size_t count, LineEncoding encoding);

}  // namespace backup
