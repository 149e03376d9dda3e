#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sz {

enum class ArchiveFormat { Zip, SevenZip };

enum class Action { Add, Extract, Test, List };

struct Command {
    Action action = Action::Add;
    std::u16string archive;
    std::vector<std::u16string> masks;               // a
    ArchiveFormat format = ArchiveFormat::SevenZip;  // a: from the archive's extension
    std::u16string output_folder;                    // x: -oFOLDER; empty means the current folder
    bool overwrite = false;                          // x: -y
};

// Parses "a ARCHIVE MASK...", "x ARCHIVE [-oFOLDER] [-y]", "t ARCHIVE" and "l ARCHIVE" (words
// separated by blanks, double quotes around a word that holds blanks, switches in any letter
// case and in any place after the command letter). Returns an empty error on success.
std::string ParseCommand(std::u16string_view text, Command& command);

}  // namespace sz
