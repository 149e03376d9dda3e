#pragma once
// What the host's two files mean: the format code in the settings file and the destination folder
// on the first line of the destination file.
#include <cstdint>
#include <string>
#include <string_view>

#include "backup/line_reader.hpp"

namespace backup {

// The format code: 1 and 2 choose the archiver library, every other value the archiver program.
using BackupFormat = int64_t;

inline constexpr std::u16string_view kBackupFormatKey = u"Backup format";

// Leading spaces and tabs, one optional sign, then decimal digits, "$" hex or "%" binary digits,
// wrapping modulo 2^64; stops at the first other character. No digit gives 0.
int64_t ParseInteger(std::u16string_view text) noexcept;

// The value of the first line whose text before its first "=" is exactly the key; 0 without one.
BackupFormat FindBackupFormat(LineReader& reader);

// The destination folder named by a first line: spaces trimmed at both ends, trailing
// backslashes dropped, exactly one appended. An empty or blank line gives "\".
std::u16string DestinationFolderFromLine(std::u16string_view line);

}  // namespace backup
