/*
 * Pulls decoded lines from the reader until one carries the key, then feeds the text behind its
 * first "=" to an IntegerAccumulator until that refuses a character.
 */
#include "backup/testing/settings_by_lines.hpp"

#include <string>

namespace backup {

int64_t ParseInteger(std::u16string_view text) noexcept {
    IntegerAccumulator value;
    for (const char16_t c : text) {
        if (!value.Take(c)) break;
    }
    return value.Value();
}

BackupFormat FindBackupFormat(LineReader& reader) {
    while (!reader.AtEnd()) {
        const std::u16string line = reader.ReadLine();
        const size_t equals = line.find(u'=');
        if (equals == std::u16string::npos) continue;
        // An exact comparison: a space before "=" makes it another key.
        if (std::u16string_view(line).substr(0, equals) != kBackupFormatKey) continue;
        return ParseInteger(std::u16string_view(line).substr(equals + 1));
    }
    return 0;
}

}  // namespace backup
