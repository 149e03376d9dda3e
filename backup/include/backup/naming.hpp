#pragma once
// The month's archive name and the command line that the archiver back-end receives.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "backup/settings.hpp"

namespace backup {

// Format codes 1 and 2 go to the archiver library; every other code to the archiver program.
bool UsesArchiverLibrary(BackupFormat format) noexcept;

// Two decimal digits, "01" to "12".
std::u16string MonthText(int month);

// "BACKUPM", the month text and the format's extension: always 13 characters, no folder.
std::u16string BuildArchiveName(int month, BackupFormat format);

// The library command ("a NAME masks", 64 characters) for codes 1 and 2, otherwise the
// program command ("A -X NAME masks", 78 characters).
std::u16string BuildArchiverCommand(BackupFormat format, std::u16string_view archive_name);

// Every name an archive can have: twelve months in each of the three formats.
std::array<std::u16string, 36> AllArchiveNames();

// How many spare names each archive has. A run takes the first one that nothing stands on, so
// that a folder of a spare name never blocks it; every run recovers or removes files of them all.
inline constexpr int kSpareNameCount = 4;

// Where the month's previous archive waits while the archiver runs, beside the archive:
// "NAME.previous" for the first spare, then "NAME.1.previous", "NAME.2.previous"...
std::u16string KeptAsideName(std::u16string_view archive_name, int spare = 0);

// The file in the destination folder that the copy is written to before it replaces the target:
// "NAME.partial", then "NAME.1.partial"...
std::u16string PartialCopyName(std::u16string_view archive_name, int spare = 0);

}  // namespace backup
