#include "backup/line_reader.hpp"

namespace backup {

namespace {

constexpr uint8_t kLineFeed = 0x0A;
constexpr uint8_t kCarriageReturn = 0x0D;

// How many bytes follow a UTF-8 unit's first byte; -1 for a byte that cannot start a unit.
int Utf8TailLength(uint8_t first) noexcept {
    if (first < 0x80) return 0;
    if (first >= 0xC0 && first <= 0xDF) return 1;
    if (first >= 0xE0 && first <= 0xEF) return 2;
    if (first >= 0xF0 && first <= 0xF7) return 3;
    return -1;
}

}  // namespace

bool LineReader::TakeByte(uint8_t& byte) {
    if (remaining_ == 0) {
        filled_ = source_.Read(buffer_.data(), buffer_.size());
        if (filled_ > buffer_.size()) filled_ = 0;  // a source that overstates counts as failed
        remaining_ = filled_;
        if (remaining_ == 0) return false;
    }
    byte = buffer_[filled_ - remaining_];
    --remaining_;
    return true;
}

bool LineReader::TakeUnitTail(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uint8_t byte = 0;
        if (!TakeByte(byte)) return false;
        line_.push_back(byte);
    }
    return true;
}

bool LineReader::AtEnd() {
    uint8_t byte = 0;
    if (!TakeByte(byte)) return true;
    GiveBackByte();
    return false;
}

std::u16string LineReader::ReadLine() {
    line_.clear();
    uint8_t byte = 0;
    while (TakeByte(byte)) {
        if (byte == kLineFeed || byte == 0) break;
        if (byte == kCarriageReturn) {
            uint8_t next = 0;
            if (TakeByte(next) && next != kLineFeed) GiveBackByte();
            break;
        }
        if (encoding_ == LineEncoding::Ansi || byte < 0x80) {
            line_.push_back(byte);
            continue;
        }
        const int tail = Utf8TailLength(byte);
        if (tail < 0) {
            line_.push_back('?');
            continue;
        }
        const size_t unit_start = line_.size();
        line_.push_back(byte);
        if (!TakeUnitTail(static_cast<size_t>(tail))) {
            line_.resize(unit_start);  // the stream ended inside the unit: drop it
            break;
        }
    }
    if (line_.empty()) return {};
    return decode_(line_.data(), line_.size(), encoding_);
}

}  // namespace backup
