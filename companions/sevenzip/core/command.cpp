/*
 * Turns the text of one command into a Command: the text is cut into words, the first word picks
 * the action, and the rest are read as switches, an archive name and masks. For every action but
 * adding, ParseSwitches first takes the switches out of the word list, so the counts checked
 * afterwards are of names alone. A failure returns its text at once and may leave the Command
 * partly filled, so its fields count only after an empty return.
 */
#include "command.hpp"

namespace sz {
namespace {

bool Blank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool IsZipName(const std::u16string& name) {
    return name.size() >= 4 && name[name.size() - 4] == u'.' &&
           Lower(name[name.size() - 3]) == u'z' && Lower(name[name.size() - 2]) == u'i' &&
           Lower(name[name.size() - 1]) == u'p';
}

std::string ParseSwitches(std::vector<std::u16string>& words, Command& command) {
    std::vector<std::u16string> rest;
    for (auto& word : words) {
        if (word.size() < 2 || word[0] != u'-') {
            rest.push_back(std::move(word));
            continue;
        }
        const char16_t letter = Lower(word[1]);
        // Only a bare -y matches; a word such as -yes falls through to the unknown switches. -o
        // instead takes the rest of its own word as the folder.
        if (command.action == Action::Extract && letter == u'y' && word.size() == 2) {
            command.overwrite = true;
        } else if (command.action == Action::Extract && letter == u'o') {
            if (word.size() == 2) return "no folder after -o";
            if (!command.output_folder.empty()) return "-o given twice";
            command.output_folder = word.substr(2);
        } else {
            // The error is a byte string, so a character outside ASCII is shown as '?'.
            std::string shown;
            for (char16_t c : word) shown.push_back(c < 0x80 ? static_cast<char>(c) : '?');
            return "unknown switch: " + shown;
        }
    }
    words = std::move(rest);
    return {};
}

}  // namespace

std::string ParseCommand(std::u16string_view text, Command& command) {
    std::vector<std::u16string> words;
    size_t i = 0;
    while (true) {
        while (i < text.size() && Blank(text[i])) ++i;
        if (i == text.size()) break;
        std::u16string word;
        bool quoted = false;
        // A quote toggles the state anywhere in a word and is dropped, so -o"My Files" becomes the
        // single word -oMy Files.
        for (; i < text.size() && (quoted || !Blank(text[i])); ++i) {
            if (text[i] == u'"') {
                quoted = !quoted;
            } else {
                word.push_back(text[i]);
            }
        }
        if (quoted) return "unbalanced quotes in the command";
        // Reached by a pair of quotes with nothing between them.
        if (word.empty()) return "empty name in the command";
        words.push_back(std::move(word));
    }
    if (words.empty()) return "empty command";
    // A first word longer than one character leaves the verb empty, which matches no action below.
    const std::u16string verb = words[0].size() == 1 ? std::u16string(1, Lower(words[0][0])) : u"";
    words.erase(words.begin());
    if (verb == u"a") {
        command.action = Action::Add;
    } else if (verb == u"x") {
        command.action = Action::Extract;
    } else if (verb == u"t") {
        command.action = Action::Test;
    } else if (verb == u"l") {
        command.action = Action::List;
    } else {
        return "unknown command: use a, x, t or l";
    }
    // Masks of "a" may begin with '-' (a file can be so named); the other commands take switches.
    if (command.action != Action::Add) {
        if (std::string error = ParseSwitches(words, command); !error.empty()) return error;
    }
    if (words.empty()) return "no archive named";
    command.archive = words[0];
    command.format = IsZipName(command.archive) ? ArchiveFormat::Zip : ArchiveFormat::SevenZip;
    if (command.action == Action::Add) {
        if (words.size() < 2) return "no files named";
        command.masks.assign(words.begin() + 1, words.end());
    } else if (words.size() > 1) {
        return "too many names: one archive only";
    }
    return {};
}

}  // namespace sz
