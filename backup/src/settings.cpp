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

namespace {

// Reads the stream through a 4096-byte buffer, a byte at a time from the caller's view.
class AnsiScanner {
public:
    explicit AnsiScanner(ByteSource& source) noexcept : source_(source) {}

    bool Take(uint8_t& byte) {
        if (next_ == filled_) {
            filled_ = source_.Read(buffer_, sizeof(buffer_));
            if (filled_ > sizeof(buffer_)) filled_ = 0;
            next_ = 0;
            if (filled_ == 0) return false;
        }
        byte = buffer_[next_++];
        return true;
    }
    void GiveBack() noexcept { --next_; }

    // Moves past the end of the current line; false when the stream ends first.
    bool SkipRestOfLine(uint8_t byte) {
        for (;;) {
            if (byte == '\n' || byte == 0) return true;
            if (byte == '\r') {
                if (Take(byte) && byte != '\n') GiveBack();
                return true;
            }
            // The common case: run to the next byte that could end the line.
            const uint8_t* run = buffer_ + next_;
            const uint8_t* end = buffer_ + filled_;
            while (run != end && *run != '\n' && *run != '\r' && *run != 0) ++run;
            next_ = static_cast<size_t>(run - buffer_);
            if (!Take(byte)) return false;
        }
    }

private:
    ByteSource& source_;
    uint8_t buffer_[4096] = {};
    size_t filled_ = 0;
    size_t next_ = 0;
};

// ParseInteger, one byte at a time, over what follows the key's "=". Every byte that ends a
// line or is not ASCII stops it where the decoded text would stop it.
int64_t ParseValue(AnsiScanner& scanner) {
    uint8_t byte = 0;
    bool more = scanner.Take(byte);
    while (more && (byte == ' ' || byte == '\t')) more = scanner.Take(byte);
    bool negative = false;
    if (more && (byte == '-' || byte == '+')) {
        negative = byte == '-';
        more = scanner.Take(byte);
    }
    unsigned base = 10;
    if (more && (byte == '$' || byte == '%')) {
        base = byte == '$' ? 16 : 2;
        more = scanner.Take(byte);
    }
    uint64_t value = 0;
    for (; more; more = scanner.Take(byte)) {
        const int digit = DigitValue(static_cast<char16_t>(byte), base);
        if (digit < 0) break;
        value = value * base + static_cast<uint64_t>(digit);
    }
    if (negative) value = 0 - value;
    return static_cast<int64_t>(value);
}

}  // namespace

BackupFormat FindBackupFormatInAnsi(ByteSource& source) {
    AnsiScanner scanner(source);
    constexpr std::string_view kKeyAndEquals = "Backup format=";
    uint8_t byte = 0;
    while (scanner.Take(byte)) {
        size_t matched = 0;
        while (matched < kKeyAndEquals.size() && byte == static_cast<uint8_t>(kKeyAndEquals[matched])) {
            if (++matched == kKeyAndEquals.size()) return ParseValue(scanner);
            if (!scanner.Take(byte)) return 0;
        }
        // Not the key: a line without "=" or with another key before it is passed over.
        if (!scanner.SkipRestOfLine(byte)) return 0;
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

namespace {

// Ends the stream after a number of bytes, and remembers whether it had to.
class CappedSource final : public ByteSource {
public:
    CappedSource(ByteSource& source, size_t cap) noexcept : source_(source), left_(cap) {}
    size_t Read(uint8_t* buffer, size_t capacity) override {
        if (left_ == 0) {
            cut_ = true;
            return 0;
        }
        size_t read = source_.Read(buffer, capacity < left_ ? capacity : left_);
        if (read > left_) read = 0;
        left_ -= read;
        return read;
    }
    bool Cut() const noexcept { return cut_; }

private:
    ByteSource& source_;
    size_t left_;
    bool cut_ = false;
};

}  // namespace

std::u16string DestinationFolderFromStream(ByteSource& source, TextDecoder decode) {
    CappedSource capped(source, kLongestDestinationLine);
    LineReader reader(capped, LineEncoding::Utf8, decode);
    const std::u16string first_line = reader.ReadLine();
    // A line that ran into the cap without ending is longer than any folder's name.
    if (capped.Cut() && reader.AtEnd()) return {};
    return DestinationFolderFromLine(first_line);
}

}  // namespace backup
