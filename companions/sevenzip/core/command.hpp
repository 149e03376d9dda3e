#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sz {

enum class ArchiveFormat { Zip, SevenZip };

struct Command {
    std::u16string archive;
    std::vector<std::u16string> masks;
    ArchiveFormat format = ArchiveFormat::SevenZip;
};

// Parses "a ARCHIVE MASK..." (words separated by blanks, double quotes around a word that holds
// blanks). Returns an empty error on success.
std::string ParseCommand(std::u16string_view text, Command& command);

}  // namespace sz
