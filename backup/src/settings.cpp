#include "backup/settings.hpp"

namespace backup {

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

// The value after the key's "=", a byte at a time. Every byte that ends a line or is not ASCII
// ends the value where the decoded text would end it.
int64_t ParseValue(AnsiScanner& scanner) {
    IntegerAccumulator value;
    uint8_t byte = 0;
    while (scanner.Take(byte) && value.Take(byte)) {
    }
    return value.Value();
}

}  // namespace

BackupFormat FindBackupFormatInAnsi(ByteSource& source) {
    AnsiScanner scanner(source);
    uint8_t byte = 0;
    while (scanner.Take(byte)) {
        size_t matched = 0;
        while (matched < kBackupFormatKey.size() && byte == kBackupFormatKey[matched]) {
            ++matched;
            if (!scanner.Take(byte)) return 0;
        }
        if (matched == kBackupFormatKey.size() && byte == '=') return ParseValue(scanner);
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
    // One byte past the longest line: a line that still has not ended there is too long. The
    // look-ahead for an LF behind a CR may run into the cap after the line has ended.
    CappedSource capped(source, kLongestDestinationLine + 1);
    LineReader reader(capped, LineEncoding::Utf8, decode);
    const std::u16string first_line = reader.ReadLine();
    if (capped.Cut() && !reader.LineEnded()) return {};
    return DestinationFolderFromLine(first_line);
}

}  // namespace backup
