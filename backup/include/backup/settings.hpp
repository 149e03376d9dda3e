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

// The same answer for a stream in the ANSI code page, read in one pass with constant memory
// whatever the length of its lines. The key, the "=" and every character the value can hold are
// ASCII, which every ANSI code page decodes as ASCII and never uses inside a double-byte
// character, so the lines' bytes can be looked at without decoding them.
BackupFormat FindBackupFormatInAnsi(ByteSource& source);

// The destination folder from the first line of a UTF-8 stream. A first line longer than
// kLongestDestinationLine bytes names no folder Windows could use (paths end at 32767
// characters) and gives the empty text instead of being held in memory whole.
inline constexpr size_t kLongestDestinationLine = size_t{4} * 32768;
std::u16string DestinationFolderFromStream(ByteSource& source, TextDecoder decode);

// The destination folder named by a first line: spaces trimmed at both ends, trailing
// backslashes dropped, exactly one appended. An empty or blank line gives "\".
std::u16string DestinationFolderFromLine(std::u16string_view line);

}  // namespace backup
