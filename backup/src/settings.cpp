#include "backup/settings.hpp"

namespace backup {

namespace {

int DigitValue(char16_t c, unsigned base) noexcept {
    int value = -1;
    if (c >= u'0' && c <= u'9') {
        value = c - u'0';
    } else if (c >= u'A' && c <= u'F') {
        value = c - u'A' + 10;
    } else if (c >= u'a' && c <= u'f') {
        value = c - u'a' + 10;
    }
    return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

}  // namespace

int64_t ParseInteger(std::u16string_view text) noexcept {
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;

    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }

    unsigned base = 10;
    if (i < text.size() && text[i] == u'$') {
        base = 16;
        ++i;
    } else if (i < text.size() && text[i] == u'%') {
        base = 2;
        ++i;
    }

    uint64_t value = 0;  // unsigned, so that overflow wraps instead of being undefined
    for (; i < text.size(); ++i) {
        const int digit = DigitValue(text[i], base);
        if (digit < 0) break;
        value = value * base + static_cast<uint64_t>(digit);
    }
    if (negative) value = 0 - value;
    return static_cast<int64_t>(value);
}

BackupFormat FindBackupFormat(LineReader& reader) {
    while (!reader.AtEnd()) {
        const std::u16string line = reader.ReadLine();
        const size_t equals = line.find(u'=');
        if (equals == std::u16string::npos) continue;
        if (std::u16string_view(line).substr(0, equals) != kBackupFormatKey) continue;
        return ParseInteger(std::u16string_view(line).substr(equals + 1));
    }
    return 0;
}

std::u16string DestinationFolderFromLine(std::u16string_view line) {
    const size_t first = line.find_first_not_of(u' ');
    if (first == std::u16string_view::npos) return u"\\";
    line = line.substr(first, line.find_last_not_of(u' ') - first + 1);
    const size_t last_kept = line.find_last_not_of(u'\\');
    std::u16string folder(last_kept == std::u16string_view::npos ? std::u16string_view{}
                                                                 : line.substr(0, last_kept + 1));
    folder += u'\\';
    return folder;
}

}  // namespace backup
