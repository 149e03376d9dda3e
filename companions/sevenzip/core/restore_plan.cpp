/*
 * Turns names stored in an archive into relative Windows paths, or gives the reason an item is
 * refused, and formats items as listing lines. PlanItem hands the name to SafeRelativePath, which
 * splits it at both slashes, has CheckPart judge each part and joins the parts with backslashes.
 * Listing is a separate path: ListLine changes slashes but applies none of those checks. Nothing
 * here keeps state between calls.
 */
#include "restore_plan.hpp"

#include <array>
#include <cstdio>
#include <vector>

namespace sz {
namespace {

bool Slash(char16_t c) { return c == u'/' || c == u'\\'; }

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension: Windows opens the device.
bool DeviceName(std::u16string_view part) {
    // The stem ends at the first dot, so "nul.tar.gz" is tested as "NUL"; blanks left at its end
    // are dropped next, so "nul .txt" is caught too.
    const std::u16string_view stem = part.substr(0, part.find(u'.'));
    std::u16string upper;
    for (char16_t c : stem) upper.push_back(Upper(c));
    while (!upper.empty() && upper.back() == u' ') upper.pop_back();
    if (upper == u"CON" || upper == u"PRN" || upper == u"AUX" || upper == u"NUL") return true;
    return upper.size() == 4 && (upper.starts_with(u"COM") || upper.starts_with(u"LPT")) &&
           upper[3] >= u'1' && upper[3] <= u'9';
}

Refusal CheckPart(std::u16string_view part) {
    // Windows drops trailing dots and blanks, so ". ." or "..." would be read as "." or "..".
    const size_t kept = part.find_last_not_of(u". ");
    if (kept == std::u16string_view::npos) return Refusal::ParentFolder;
    // A trailing dot or blank would vanish on disk, so "a." would land on the same file as "a".
    if (kept + 1 != part.size()) return Refusal::BadName;
    for (char16_t c : part) {
        if (c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' ||
            c == u'?' || c == u'*') {
            return Refusal::BadName;
        }
    }
    return DeviceName(part) ? Refusal::BadName : Refusal::None;
}

void Append(std::u16string& out, std::string_view text) {
    // Each byte becomes one UTF-16 unit, which is right for ASCII only; the cast keeps a negative
    // char from being sign-extended.
    for (char c : text) out.push_back(static_cast<unsigned char>(c));
}

}  // namespace

// On any refusal `path` is left empty, since it is filled only after the last part has passed.
// `stored` must not view `path`, which is cleared first.
Refusal SafeRelativePath(std::u16string_view stored, std::u16string& path) {
    path.clear();
    if (!stored.empty() && Slash(stored[0])) return Refusal::AbsoluteName;
    if (stored.size() >= 2 && stored[1] == u':') return Refusal::DriveLetter;
    std::vector<std::u16string_view> parts;
    size_t start = 0;
    // With `<=` an empty name or one ending in a slash yields a last empty part, which is skipped.
    // So "a//./b/" gives "a\b", while "./" leaves no parts and is an EmptyName.
    while (start <= stored.size()) {
        size_t end = start;
        while (end < stored.size() && !Slash(stored[end])) ++end;
        const auto part = stored.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == u".") continue;
        if (const Refusal r = CheckPart(part); r != Refusal::None) return r;
        parts.push_back(part);
    }
    if (parts.empty()) return Refusal::EmptyName;
    for (const auto& part : parts) {
        if (!path.empty()) path.push_back(u'\\');
        path.append(part);
    }
    return Refusal::None;
}

Refusal PlanItem(const Item& item, std::u16string& path) {
    const Refusal refusal = SafeRelativePath(item.name, path);
    if (refusal != Refusal::None) return refusal;
    // The name is checked first, so a link with a bad name reports the name; a link with a good
    // one must have its path cleared again.
    if (item.kind == ItemKind::Link) {
        path.clear();
        return Refusal::Link;
    }
    return Refusal::None;
}

const char* RefusalText(Refusal refusal) {
    switch (refusal) {
        case Refusal::None:
            return "";
        case Refusal::EmptyName:
            return "empty name";
        case Refusal::AbsoluteName:
            return "absolute name";
        case Refusal::DriveLetter:
            return "drive letter in the name";
        case Refusal::ParentFolder:
            return "\"..\" in the name";
        case Refusal::BadName:
            return "not a valid Windows name";
        case Refusal::Link:
            return "a link";
    }
    // Reached only by a value without a case above; its text would then look like that of None.
    return "";
}

// `file_time` counts 100 ns steps from 1601-01-01; the fraction of a second is dropped and no time
// zone is applied.
std::string FormatFileTime(uint64_t file_time) {
    const uint64_t seconds = file_time / 10000000u;
    const auto days = static_cast<int64_t>(seconds / 86400);
    const auto in_day = static_cast<int>(seconds % 86400);
    // Civil date from days since 1601-01-01, a Monday that starts a 400-year cycle.
    int64_t cycle = days / 146097;
    // 146097 days make 400 Gregorian years, so the year loop below runs at most 399 times.
    int64_t rest = days % 146097;
    int64_t year = 1601 + cycle * 400;
    static constexpr std::array<int, 12> kMonth = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    auto leap = [](int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
    while (rest >= (leap(year) ? 366 : 365)) {
        rest -= leap(year) ? 366 : 365;
        ++year;
    }
    int month = 0;
    // `rest` is the zero-based day of the year: 59 less January's 31 leaves 28, which is 29
    // February in a leap year and 1 March otherwise.
    while (rest >= kMonth[static_cast<size_t>(month)] + (month == 1 && leap(year) ? 1 : 0)) {
        rest -= kMonth[static_cast<size_t>(month)] + (month == 1 && leap(year) ? 1 : 0);
        ++month;
    }
    std::array<char, 40> text{};
    std::snprintf(text.data(), text.size(), "%04lld-%02d-%02lld %02d:%02d:%02d",
                  static_cast<long long>(year), month + 1, static_cast<long long>(rest) + 1,
                  in_day / 3600, in_day / 60 % 60, in_day % 60);
    return text.data();
}

std::u16string ListLine(const Item& item) {
    std::u16string line;
    if (item.mtime) {
        Append(line, FormatFileTime(*item.mtime));
    } else if (item.dos_time) {
        // Packed from the top: 7 bits of years since 1980, 4 of month, 5 of day, 5 of hour, 6 of
        // minute, 5 of two-second steps. 0x58215000 reads as 2024-01-01 10:00:00.
        const uint32_t d = *item.dos_time;
        std::array<char, 40> text{};
        std::snprintf(text.data(), text.size(), "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (d >> 25),
                      (d >> 21) & 15, (d >> 16) & 31, (d >> 11) & 31, (d >> 5) & 63, (d & 31) * 2);
        Append(line, text.data());
    } else {
        // As wide as a printed time, so the columns after it stay aligned.
        Append(line, "                   ");
    }
    const char kind = item.kind == ItemKind::Folder ? 'D' : item.kind == ItemKind::Link ? 'L' : '.';
    const std::array<char, 4> flags = {
        (item.attributes & 0x01) != 0 ? 'R' : '.', (item.attributes & 0x02) != 0 ? 'H' : '.',
        (item.attributes & 0x04) != 0 ? 'S' : '.', (item.attributes & 0x20) != 0 ? 'A' : '.'};
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), " %c%c%c%c%c %12llu ", kind, flags[0], flags[1],
                  flags[2], flags[3], static_cast<unsigned long long>(item.size));
    Append(line, text.data());
    for (char16_t c : item.name) line.push_back(c == u'/' ? u'\\' : c);
    return line;
}

}  // namespace sz
