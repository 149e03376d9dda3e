/*
 * Turns command-line arguments into a ReadCommand, checks a member's stored name before it is used
 * as a path, and formats the listing. ParseReadCommand and SafeRelativePath return at the first
 * problem with the reason filled in, and set ok only at the end, so a caller has to look at ok
 * before the other fields. The heading, the lines and the total share fixed column widths, so a
 * change to one format has to be made in all three.
 */
#include "lha/commands.hpp"

#include <array>
#include <cstdio>

namespace lha {
namespace {

// A lone "-" is too short to be a switch and counts as an operand.
bool IsSwitch(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

// CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension.
bool IsDeviceName(std::string_view part) {
    // Cut at the first dot, so "nul.tar.gz" is compared as "nul"; without a dot find gives npos
    // and the whole part stays.
    const std::string_view base = part.substr(0, part.find('.'));
    static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
    for (std::string_view d : kPlain) {
        if (EqualsIgnoringAsciiCase(base, d)) return true;
    }
    return base.size() == 4 &&
           (EqualsIgnoringAsciiCase(base.substr(0, 3), "com") ||
            EqualsIgnoringAsciiCase(base.substr(0, 3), "lpt")) &&
           base[3] >= '1' && base[3] <= '9';
}

std::string Percent(std::uint64_t packed, std::uint64_t original) {
    // Nothing can be divided by a size of zero, so an empty member gets a dash padded for the
    // column.
    if (original == 0) return "  -  ";
    char text[16] = {};
    std::snprintf(text, sizeof text, "%5.1f%%",
                  100.0 * static_cast<double>(packed) / static_cast<double>(original));
    return text;
}

}  // namespace

ReadCommand ParseReadCommand(const std::vector<std::string>& args) {
    ReadCommand c;
    if (args.size() < 2) {
        c.error = "no command";
        return c;
    }
    const std::string& verb = args[1];
    if (EqualsIgnoringAsciiCase(verb, "x")) {
        c.kind = CommandKind::Extract;
    } else if (EqualsIgnoringAsciiCase(verb, "t")) {
        c.kind = CommandKind::Test;
    } else if (EqualsIgnoringAsciiCase(verb, "l")) {
        c.kind = CommandKind::List;
    } else {
        c.error = "unknown command " + verb;
        return c;
    }
    std::vector<std::string> operands;
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (!IsSwitch(args[i])) {
            operands.push_back(args[i]);
        } else if (c.kind == CommandKind::Extract && EqualsIgnoringAsciiCase(args[i], "-y")) {
            c.overwrite = true;
        } else {
            c.error = "unknown switch " + args[i];
            return c;
        }
    }
    // Only extraction takes a second operand, the target folder; for the other two commands it is
    // an error.
    const std::size_t most = c.kind == CommandKind::Extract ? 2 : 1;
    if (operands.empty() || operands.size() > most) {
        c.error = operands.empty() ? "no archive named" : "too many arguments";
        return c;
    }
    c.archive = operands[0];
    if (operands.size() == 2) c.folder = operands[1];
    c.ok = true;
    return c;
}

SafePath SafeRelativePath(std::string_view stored_path) {
    SafePath p;
    if (stored_path.empty()) {
        p.why = "an empty name";
        return p;
    }
    if (stored_path.find('|') != std::string_view::npos) {
        p.why = "a link (name|target)";
        return p;
    }
    if (stored_path[0] == '\\' || stored_path[0] == '/') {
        p.why = "an absolute name";
        return p;
    }
    std::size_t start = 0;
    // Reaching start == size is allowed: after a trailing separator it yields one more, empty
    // part. For "a\b" start goes 0, 2, 4, and 4 is past the size of 3, which ends the loop.
    while (start <= stored_path.size()) {
        std::size_t end = stored_path.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = stored_path.size();
        const std::string_view part = stored_path.substr(start, end - start);
        start = end + 1;
        // Dropping these makes "a\.\b" and "a\b" the same two parts, and guarantees a non-empty
        // part for the back() calls below.
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            p.why = "a name that climbs out of its folder (\"..\")";
            return p;
        }
        if (part.find(':') != std::string_view::npos) {
            p.why =
                p.parts.empty() ? "a name with a drive letter or stream" : "a name with a stream";
            return p;
        }
        for (char c : part) {
            // The cast keeps bytes from 0x80 up from counting as negative, and so as control
            // characters, where char is signed.
            if (static_cast<unsigned char>(c) < 0x20 ||
                std::string_view("<>\"|?*").find(c) != std::string_view::npos) {
                p.why = "a name with characters Windows names cannot hold";
                return p;
            }
        }
        if (part.back() == '.' || part.back() == ' ' || IsDeviceName(part)) {
            p.why = "a name Windows would read as another name or a device";
            return p;
        }
        p.parts.emplace_back(part);
    }
    // Names such as "." have only dropped parts and would leave no path.
    if (p.parts.empty()) {
        p.why = "an empty name";
        return p;
    }
    p.ok = true;
    return p;
}

std::string ListingHeading() {
    return "    ORIGINAL       PACKED  RATIO DATE       TIME     NAME\n"
           "------------ ------------ ------ ---------- -------- ----------------";
}

std::string ListingLine(const MemberHeader& member, const CivilTime& time) {
    char text[96] = {};
    std::snprintf(text, sizeof text, "%12llu %12llu %6s %04d-%02d-%02d %02d:%02d:%02d ",
                  static_cast<unsigned long long>(member.original_size),
                  static_cast<unsigned long long>(member.packed_size),
                  Percent(member.packed_size, member.original_size).c_str(), time.year, time.month,
                  time.day, time.hour, time.minute, time.second);
    // The path is appended outside the fixed buffer, so a long name is not cut off.
    return text + member.path + (member.folder ? "\\" : "");
}

std::string ListingTotal(std::size_t count, std::uint64_t original, std::uint64_t packed) {
    char text[96] = {};
    std::snprintf(text, sizeof text, "%12llu %12llu %6s %zu member%s",
                  static_cast<unsigned long long>(original),
                  static_cast<unsigned long long>(packed), Percent(packed, original).c_str(), count,
                  count == 1 ? "" : "s");
    return "------------ ------------ ------ ---------- -------- ----------------\n" +
           std::string(text);
}

}  // namespace lha
