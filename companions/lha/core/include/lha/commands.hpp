#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lha/reader.hpp"

// The pure part of the restore, test and list commands: their command lines, which stored names
// may be written below the target folder, and the listing's lines.
namespace lha {

enum class CommandKind { Extract, Test, List };

struct ReadCommand {
    bool ok = false;
    std::string error;  // why the command line is refused
    CommandKind kind = CommandKind::List;
    std::string archive;
    std::string folder;      // Extract: where to; empty for the current folder
    bool overwrite = false;  // Extract: -y replaces existing files
};

// `args` are the whole command line, UTF-8, the program's name first:
// "x [-y] ARCHIVE [FOLDER]", "t ARCHIVE", "l ARCHIVE" (command letters in either case).
ReadCommand ParseReadCommand(const std::vector<std::string>& args);

struct SafePath {
    bool ok = false;
    const char* why = "";            // why the name is refused
    std::vector<std::string> parts;  // folders then the name, each a plain Windows name
};

// The stored path as a path below the target folder, or why it cannot be one: absolute names,
// drive letters and streams, ".." and names Windows would read as something else (devices,
// trailing dots or spaces, reserved characters) are refused.
SafePath SafeRelativePath(std::string_view stored_path);

struct CivilTime {
    int year = 1980;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

std::string ListingHeading();
// ORIGINAL PACKED RATIO DATE TIME NAME, folders ending in '\'.
std::string ListingLine(const MemberHeader& member, const CivilTime& time);
std::string ListingTotal(std::size_t count, std::uint64_t original, std::uint64_t packed);

}  // namespace lha
