#include "filters.hpp"

#include <cstring>
#include <vector>

namespace sz {
namespace {

// A target's top byte is 00 or FF for a near call: only those are converted.
bool NearTop(uint8_t b) { return b == 0 || b == 0xFF; }

// For each mask of earlier opcodes: which of the four address bytes would hold one of them, and
// whether an opcode may stand here at all.
constexpr std::array<uint8_t, 8> kMaskByte = {0, 1, 2, 2, 3, 3, 3, 3};
constexpr std::array<bool, 8> kMaskAllows = {true, true, true, false, true, false, false, false};

uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Whether any of the eight bytes at p is E8 or E9: their low bit cleared, a byte XOR E8 is zero.
bool HasOpcode(const uint8_t* p) {
    uint64_t word = 0;
    std::memcpy(&word, p, 8);
    const uint64_t x = (word & 0xFEFEFEFEFEFEFEFEull) ^ 0xE8E8E8E8E8E8E8E8ull;
    return ((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0;
}

}  // namespace

size_t X86Filter::Convert(std::span<uint8_t> data) {
    if (data.size() < 5) return 0;
    const size_t limit = data.size() - 4;
    // Offsets are relative to data[0]; the last opcode met lies `since_last_` bytes before it.
    int64_t last = -static_cast<int64_t>(since_last_);
    size_t i = 0;
    while (i < limit) {
        // Code holds an opcode every few dozen bytes and data far fewer: eight bytes are
        // passed over at once while none of them is E8 or E9.
        while (limit - i >= 8 && !HasOpcode(data.data() + i)) i += 8;
        if (i == limit) break;
        if ((data[i] & 0xFEu) != 0xE8u) {
            ++i;
            continue;
        }
        const int64_t gap = static_cast<int64_t>(i) - last;
        mask_ = gap > 3 ? 0 : (mask_ << (gap - 1)) & 7u;
        last = static_cast<int64_t>(i);
        if (mask_ != 0 && (!kMaskAllows[mask_] || NearTop(data[i + 4 - kMaskByte[mask_]]))) {
            mask_ = ((mask_ << 1) & 7u) | 1u;
            ++i;
            continue;
        }
        uint8_t* operand = &data[i + 1];
        if (!NearTop(operand[3])) {
            mask_ = ((mask_ << 1) & 7u) | 1u;
            ++i;
            continue;
        }
        const uint32_t next = position_ + static_cast<uint32_t>(i) + 5;
        uint32_t value = Le32(operand);
        uint32_t converted = 0;
        while (true) {
            converted = encoding_ ? value + next : value - next;
            if (mask_ == 0) break;
            const uint32_t shift = 24 - kMaskByte[mask_] * 8u;
            if (!NearTop(static_cast<uint8_t>(converted >> shift))) break;
            value = converted ^ ((uint32_t{1} << (shift + 8)) - 1);
        }
        operand[0] = static_cast<uint8_t>(converted);
        operand[1] = static_cast<uint8_t>(converted >> 8);
        operand[2] = static_cast<uint8_t>(converted >> 16);
        operand[3] = (converted & (1u << 24)) != 0 ? 0xFF : 0x00;
        i += 5;
    }
    const int64_t since = static_cast<int64_t>(i) - last;
    since_last_ = since > 4 ? 4 : static_cast<uint32_t>(since);
    position_ += static_cast<uint32_t>(i);
    return i;
}

void DeltaFilter::Convert(std::span<uint8_t> data) {
    for (uint8_t& b : data) {
        const uint8_t before = history_[static_cast<uint8_t>(at_ - distance_)];
        if (encoding_) {
            history_[at_] = b;
            b = static_cast<uint8_t>(b - before);
        } else {
            b = static_cast<uint8_t>(b + before);
            history_[at_] = b;
        }
        ++at_;
    }
}

namespace {

class FilterSource final : public ByteSource {
  public:
    FilterSource(ByteSource& inner, FilterSetting setting, bool encoding)
        : inner_(inner), setting_(setting), x86_(encoding), delta_(setting.distance, encoding) {}

    bool Read(std::span<uint8_t> buffer, size_t& got) override {
        got = 0;
        if (!Fill()) return false;
        got = std::min(buffer.size(), ready_ - begin_);
        std::memcpy(buffer.data(), buffer_.data() + begin_, got);
        begin_ += got;
        return true;
    }

    bool View(std::span<uint8_t> scratch, std::span<const uint8_t>& piece) override {
        piece = {};
        if (!Fill()) return false;
        const size_t n = std::min(scratch.size(), ready_ - begin_);
        piece = std::span<const uint8_t>(buffer_.data() + begin_, n);
        begin_ += n;
        return true;
    }

  private:
    // Converts more of the inner bytes until some are ready or the data ends.
    bool Fill() {
        while (ready_ == begin_) {
            if (eof_) {
                if (end_ == begin_) return true;
                ready_ = end_;  // the tail no filter converts
                break;
            }
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            ready_ -= begin_;
            begin_ = 0;
            size_t n = 0;
            if (!inner_.Read(std::span(buffer_).subspan(end_), n)) return false;
            if (n == 0) {
                eof_ = true;
                continue;
            }
            if (setting_.kind == FilterKind::Delta) {
                delta_.Convert(std::span(buffer_).subspan(end_, n));
                end_ += n;
                ready_ = end_;
            } else {
                end_ += n;
                ready_ += x86_.Convert(std::span(buffer_).subspan(ready_, end_ - ready_));
            }
        }
        return true;
    }

    ByteSource& inner_;
    FilterSetting setting_;
    X86Filter x86_;
    DeltaFilter delta_;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(size_t{1} << 16);
    size_t begin_ = 0;  // handed out up to here
    size_t ready_ = 0;  // converted up to here
    size_t end_ = 0;    // read up to here
    bool eof_ = false;
};

}  // namespace

std::unique_ptr<ByteSource> FilteredSource(ByteSource& inner, FilterSetting setting,
                                           bool encoding) {
    return std::make_unique<FilterSource>(inner, setting, encoding);
}

}  // namespace sz
