#pragma once
// The settings read the slow, obvious way: line by line, each line decoded to text, the value
// parsed from the text. The tests, fuzz targets and benchmarks hold the program's one-pass search
// (FindBackupFormatInAnsi) against it.
#include <cstdint>
#include <string_view>

#include "backup/line_reader.hpp"
#include "backup/settings.hpp"

namespace backup {

// The value at the start of a text, by the rule of IntegerAccumulator.
int64_t ParseInteger(std::u16string_view text) noexcept;

// The value of the first line whose text before its first "=" is exactly the key; 0 without one.
// Reads no further than that line.
BackupFormat FindBackupFormat(LineReader& reader);

}  // namespace backup
