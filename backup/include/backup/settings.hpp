#pragma once
// What the host's two files mean: the format code in the settings file and the destination folder
// on the first line of the destination file.
#include <cstdint>
#include <string>
#include <string_view>

#include "backup/line_reader.hpp"

namespace backup {

// The format code: 1 and 2 choose the archiver library, every other value the archiver program.
using BackupFormat = int64_t;

inline constexpr std::u16string_view kBackupFormatKey = u"Backup format";

// The value's syntax, taken one character at a time: leading spaces and tabs, one optional sign,
// then decimal digits, "$" hex or "%" binary digits, wrapping modulo 2^64; the first other
// character ends it. No digit gives 0. Both the settings search and the tests' line-by-line
// reading go through this one rule.
class IntegerAccumulator {
  public:
    // False when the character ends the value; it is not part of the value then, and nothing
    // taken afterwards changes the value.
    constexpr bool Take(char16_t c) noexcept {
        switch (stage_) {
            case Stage::Blanks:
                if (c == u' ' || c == u'\t') return true;
                stage_ = Stage::Base;
                if (c == u'-' || c == u'+') {
                    negative_ = c == u'-';
                    return true;
                }
                [[fallthrough]];
            case Stage::Base:
                stage_ = Stage::Digits;
                if (c == u'$' || c == u'%') {
                    base_ = c == u'$' ? 16 : 2;
                    return true;
                }
                [[fallthrough]];
            case Stage::Digits: {
                const int digit = DigitValue(c, base_);
                if (digit < 0) {
                    stage_ = Stage::Ended;
                    return false;
                }
                value_ = value_ * base_ + static_cast<uint64_t>(digit);
                return true;
            }
            case Stage::Ended:
                break;
        }
        return false;
    }

    constexpr int64_t Value() const noexcept {
        return static_cast<int64_t>(negative_ ? 0 - value_ : value_);
    }

  private:
    enum class Stage { Blanks, Base, Digits, Ended };

    static constexpr int DigitValue(char16_t c, unsigned base) noexcept {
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

    Stage stage_ = Stage::Blanks;
    bool negative_ = false;
    unsigned base_ = 10;
    uint64_t value_ = 0;  // unsigned, so that overflow wraps instead of being undefined
};

// The value of the first line whose text before its first "=" is exactly the key, in a stream in
// the ANSI code page; 0 without such a line. Read in one pass with constant memory whatever the
// length of its lines. The key, the "=" and every character the value can hold are ASCII, which
// every ANSI code page decodes as ASCII, so the lines' bytes are looked at without decoding them.
// ASCII letters can be the second byte of a double-byte character (code pages 932, 936, 949 and
// 950), but the key is only looked for where a line starts, and line ends, digits, blanks, signs,
// "$", "%" and "=" are never a second byte; a value stops at the first byte that is not ASCII,
// before a letter behind it could count as a hex digit.
BackupFormat FindBackupFormatInAnsi(ByteSource& source);

// The destination folder from the first line of a UTF-8 stream. A first line longer than
// kLongestDestinationLine bytes names no folder Windows could use (paths end at 32767
// characters) and gives the empty text instead of being held in memory whole.
inline constexpr size_t kLongestDestinationLine = size_t{4} * 32768;
std::u16string DestinationFolderFromStream(ByteSource& source, TextDecoder decode);

// The destination folder named by a first line: spaces trimmed at both ends, trailing
// backslashes dropped, exactly one appended. An empty or blank line gives "\".
std::u16string DestinationFolderFromLine(std::u16string_view line);

}  // namespace backup
