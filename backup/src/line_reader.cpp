#include "backup/line_reader.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

bool IsLineEnd(uint8_t byte) noexcept {
    return byte == kLineFeed || byte == kCarriageReturn || byte == 0;
}

// The first byte from `at` that ends a line (LF, CR, zero) or, with `stop_at_high`, that is 0x80
// or above; `end` when there is none. Sixteen bytes at a time where SSE2 is there (always on
// x86-64).
const uint8_t* FindSpecialByte(const uint8_t* at, const uint8_t* const end,
                               bool stop_at_high) noexcept {
#if defined(__SSE2__)
    const __m128i line_feed = _mm_set1_epi8(kLineFeed);
    const __m128i carriage_return = _mm_set1_epi8(kCarriageReturn);
    const __m128i zero = _mm_setzero_si128();
    while (end - at >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i ends = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, line_feed), _mm_cmpeq_epi8(bytes, carriage_return)),
            _mm_cmpeq_epi8(bytes, zero));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(ends));
        if (stop_at_high) mask |= static_cast<unsigned>(_mm_movemask_epi8(bytes));
        if (mask != 0) return at + __builtin_ctz(mask);
        at += 16;
    }
#endif
    for (; at < end; ++at) {
        const uint8_t byte = *at;
        if (byte == kLineFeed || byte == kCarriageReturn || byte == 0) return at;
        if (stop_at_high && byte >= 0x80) return at;
    }
    return end;
}

}  // namespace

bool LineReader::Refill() {
    filled_ = source_.Read(buffer_.data(), buffer_.size());
    if (filled_ > buffer_.size()) filled_ = 0;  // a source that overstates counts as failed
    remaining_ = filled_;
    return remaining_ != 0;
}

bool LineReader::TakeByte(uint8_t& byte) {
    if (remaining_ == 0 && !Refill()) return false;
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

void LineReader::TakeLineFeedAfterCarriageReturn() {
    uint8_t next = 0;
    if (TakeByte(next) && next != kLineFeed) GiveBackByte();
}

bool LineReader::AtEnd() {
    uint8_t byte = 0;
    if (!TakeByte(byte)) return true;
    GiveBackByte();
    return false;
}

std::u16string LineReader::ReadLine() {
    line_.clear();
    line_ended_ = true;
    const bool utf8 = encoding_ == LineEncoding::Utf8;
    for (;;) {
        if (remaining_ == 0 && !Refill()) {
            line_ended_ = false;
            break;
        }
        // The bytes up to the next one that needs a look of its own go over in one piece.
        const uint8_t* const start = buffer_.data() + (filled_ - remaining_);
        const uint8_t* const end = buffer_.data() + filled_;
        const uint8_t* const stop = FindSpecialByte(start, end, utf8);
        const size_t count = static_cast<size_t>(stop - start);
        if (stop != end && line_.empty() && IsLineEnd(*stop)) {
            // The whole line lies in the buffer: decoded from there, before the look-ahead after
            // a CR can refill the buffer.
            std::u16string text = count == 0 ? std::u16string() : decode_(start, count, encoding_);
            remaining_ -= count + 1;
            if (*stop == kCarriageReturn) TakeLineFeedAfterCarriageReturn();
            return text;
        }
        line_.insert(line_.end(), start, stop);
        remaining_ -= count;
        if (stop == end) continue;

        const uint8_t byte = *stop;
        --remaining_;
        if (byte == kLineFeed || byte == 0) break;
        if (byte == kCarriageReturn) {
            TakeLineFeedAfterCarriageReturn();
            break;
        }
        // Only UTF-8 stops at a byte of 0x80 or above: it starts a unit, or stands for "?".
        const int tail = Utf8TailLength(byte);
        if (tail < 0) {
            line_.push_back('?');
            continue;
        }
        const size_t unit_start = line_.size();
        line_.push_back(byte);
        if (!TakeUnitTail(static_cast<size_t>(tail))) {
            line_.resize(unit_start);  // the stream ended inside the unit: drop it
            line_ended_ = false;
            break;
        }
    }
    if (line_.empty()) return {};
    return decode_(line_.data(), line_.size(), encoding_);
}
}  // namespace backup
