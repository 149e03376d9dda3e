#include "command.hpp"

namespace sz {
namespace {

bool Blank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

}  // namespace

std::string ParseCommand(std::u16string_view text, Command& command) {
    std::vector<std::u16string> words;
    size_t i = 0;
    while (true) {
        while (i < text.size() && Blank(text[i])) ++i;
        if (i == text.size()) break;
        std::u16string word;
        bool quoted = false;
        for (; i < text.size() && (quoted || !Blank(text[i])); ++i) {
            if (text[i] == u'"') {
                quoted = !quoted;
            } else {
                word.push_back(text[i]);
            }
        }
        if (quoted) return "unbalanced quotes in the command";
        if (word.empty()) return "empty name in the command";
        words.push_back(std::move(word));
    }
    if (words.empty()) return "empty command";
    if (words[0] != u"a" && words[0] != u"A") {
        return "unknown command: only \"a ARCHIVE MASK...\" is supported";
    }
    if (words.size() < 2) return "no archive named";
    if (words.size() < 3) return "no files named";
    command.archive = words[1];
    command.masks.assign(words.begin() + 2, words.end());
    const auto& name = command.archive;
    const bool zip = name.size() >= 4 && name[name.size() - 4] == u'.' &&
                     Lower(name[name.size() - 3]) == u'z' && Lower(name[name.size() - 2]) == u'i' &&
                     Lower(name[name.size() - 1]) == u'p';
    command.format = zip ? ArchiveFormat::Zip : ArchiveFormat::SevenZip;
    return {};
}

}  // namespace sz
