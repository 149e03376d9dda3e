/*
 * Expands a compressed member block by block into a ring that doubles as match history and output
 * buffer. Each block starts with a token count and three tables: t_table decodes the lengths of
 * c_table, which yields literals and match lengths, and p_table yields distances. BitReader
 * supplies zero bits after the end of the data and remembers when they are taken, so the code
 * above it can run on and check Overrun at a few points instead of at every bit. Lh5Decode ties
 * these together and Lh5Decompress wraps it for data in memory.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "lh5_format.hpp"
#include "lha/lh5.hpp"
#include "lha/memory_io.hpp"

// A strict decoder: it rejects incomplete codes, references before the start and streams that end
// before the member does, so that tests notice an encoder that only works with forgiving readers,
// and a damaged member is reported rather than restored with wrong contents.
namespace lha {
namespace {

using namespace lh5;

// Keeps the next bits left-aligned in bits_, refilled from a buffer. count_ includes the zero bits
// made up past the end, real_ does not.
class BitReader {
  public:
    explicit BitReader(ByteSource& source)
        : source_(source), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize)) {}

    unsigned Peek(unsigned n) {
        if (count_ < n) Fill();
        return n == 0 ? 0 : static_cast<unsigned>(bits_ >> (64 - n));
    }
    void Skip(unsigned n) {
        if (count_ < n) Fill();
        bits_ = n == 64 ? 0 : bits_ << n;
        count_ -= n;
        // Only taking made-up bits is an overrun; Peek may look past the end freely, which
        // decoding the last short codes needs.
        if (n > real_) overrun_ = true;
        real_ -= std::min(n, real_);
    }
    unsigned Get(unsigned n) {
        const unsigned v = Peek(n);
        Skip(n);
        return v;
    }
    // Bits were taken from past the end of the data.
    bool Overrun() const { return overrun_; }
    bool ReadFailed() const { return read_failed_; }

  private:
    void Fill() {
        if (at_ + 8 <= length_) {
            // Eight bytes at once, of which the whole bytes that fit are kept.
            std::uint64_t v = 0;
            std::memcpy(&v, buffer_.get() + at_, sizeof v);
            v = __builtin_bswap64(v);
            // With count_ = 13 there is room for 51 bits, so take is 6: the mask clears the two
            // low bytes of v and count_ becomes 61. That keeps everything below the counted bits
            // zero for the next OR.
            const unsigned take = (64 - count_) / 8;
            if (take < 8) v &= ~((std::uint64_t{1} << (64 - 8 * take)) - 1);
            bits_ |= count_ == 0 ? v : v >> count_;
            at_ += take;
            count_ += 8 * take;
            real_ += 8 * take;
            return;
        }
        while (count_ <= 56) {
            if (at_ == length_ && !ended_) {
                auto n = source_.Read({buffer_.get(), kBufferSize});
                if (!n) read_failed_ = true;
                if (!n || *n == 0) {
                    ended_ = true;
                } else {
                    at_ = 0;
                    length_ = *n;
                }
            }
            if (at_ < length_) {
                bits_ |= std::uint64_t{buffer_[at_++]} << (56 - count_);
                real_ += 8;
            }
            count_ += 8;  // past the end: zero bits, which Skip notices
        }
    }

    // Small and not zeroed: archives hold many small members, each decoded with its own reader.
    static constexpr std::size_t kBufferSize = std::size_t{1} << 14;
    ByteSource& source_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t at_ = 0;
    std::size_t length_ = 0;
    bool ended_ = false;
    bool read_failed_ = false;
    bool overrun_ = false;
    std::uint64_t bits_ = 0;  // next bit at the top
    unsigned count_ = 0;
    unsigned real_ = 0;  // how many of the `count_` bits came from the data
};

// Canonical Huffman decoding: codes of up to kFastBits bits through one table look-up, longer
// ones by comparing against each length's last code.
class Table {
  public:
    // A table with one symbol: Decode returns it without taking bits. The symbol comes from the
    // stream, so one outside the alphabet is refused.
    bool SetSingle(unsigned symbol, std::size_t size) {
        single_ = static_cast<int>(symbol);
        return symbol < size;
    }

    bool SetLengths(std::span<const std::uint8_t> lengths) {
        single_ = -1;
        count_.fill(0);
        auto& count = count_;
        for (std::uint8_t l : lengths) {
            if (l > kMaxCodeLength) return false;
            ++count[l];
        }
        count[0] = 0;
        // Each code takes 2^(kMaxCodeLength - len) of the code space, and the shares have to fill
        // it exactly. Lengths 1, 2, 2 pass as 1/2 + 1/4 + 1/4; 1, 2 leave a gap and 1, 1, 2
        // overlap.
        std::uint32_t kraft = 0;
        for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
            kraft += count[len] << (kMaxCodeLength - len);
        }
        if (kraft != (1u << kMaxCodeLength)) return false;
        sorted_.clear();
        for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
            for (std::size_t s = 0; s < lengths.size(); ++s) {
                if (lengths[s] == len) sorted_.push_back(static_cast<std::uint16_t>(s));
            }
        }
        fast_.fill(0);
        std::uint32_t code = 0;  // left-aligned to 16 bits
        unsigned index = 0;
        for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
            first_[len] = code;
            first_index_[len] = index;
            for (unsigned k = 0; k < count[len]; ++k, ++index) {
                if (len <= kFastBits) {
                    const std::uint32_t from = code >> (kMaxCodeLength - kFastBits);
                    // A short code fills every slot that begins with it: length 3 covers 2^7 = 128
                    // of the 1024. A filled entry is never 0, since len is at least 1, so 0 marks
                    // a longer code.
                    const std::uint32_t span = 1u << (kFastBits - len);
                    for (std::uint32_t j = 0; j < span; ++j) {
                        fast_[from + j] =
                            static_cast<std::uint16_t>((unsigned{sorted_[index]} << 5) | len);
                    }
                }
                code += 1u << (kMaxCodeLength - len);
            }
            limit_[len] = code;
        }
        return true;
    }

    unsigned Decode(BitReader& in) const {
        if (single_ >= 0) return static_cast<unsigned>(single_);
        const std::uint32_t peek = in.Peek(kMaxCodeLength);
        if (const std::uint16_t e = fast_[peek >> (kMaxCodeLength - kFastBits)]; e != 0) {
            in.Skip(e & 31u);
            return e >> 5;
        }
        // limit_ is the first left-aligned value after the codes of a length. The lengths are
        // tried in ascending order, so the first limit above peek gives the length, and the
        // distance from first_ gives the place in sorted_.
        for (unsigned len = kFastBits + 1; len <= kMaxCodeLength; ++len) {
            if (peek < limit_[len]) {
                in.Skip(len);
                return sorted_[first_index_[len] +
                               ((peek - first_[len]) >> (kMaxCodeLength - len))];
            }
        }
        return 0;  // unreachable with a complete code
    }

  private:
    static constexpr unsigned kFastBits = 10;
    int single_ = -1;
    std::array<std::uint16_t, std::size_t{1} << kFastBits> fast_{};  // symbol << 5 | length
    std::array<std::uint32_t, kMaxCodeLength + 1> first_{};
    std::array<std::uint32_t, kMaxCodeLength + 1> limit_{};
    std::array<unsigned, kMaxCodeLength + 1> first_index_{};
    std::array<unsigned, kMaxCodeLength + 1> count_{};
    std::vector<std::uint16_t> sorted_;
};

// Reads n code lengths; those after n stay zero. special is the count of lengths after which a
// 2-bit run of zeros follows, and -1 turns that off. A count n of 0 means that one symbol is named
// instead.
bool ReadPtTable(BitReader& in, std::size_t nn, unsigned nbit, int special, Table& table) {
    unsigned n = in.Get(nbit);
    if (n == 0) return table.SetSingle(in.Get(nbit), nn);
    if (n > nn) return false;
    std::vector<std::uint8_t> lengths(nn, 0);
    std::size_t i = 0;
    while (i < n) {
        unsigned c = in.Get(3);
        // Lengths from 7 up continue with one 1 bit per step and a closing 0: 111 0 is 7, 111 10
        // is 8.
        if (c == 7) {
            while (in.Get(1) == 1) {
                if (++c > kMaxCodeLength || in.Overrun()) return false;
            }
        }
        lengths[i++] = static_cast<std::uint8_t>(c);
        if (static_cast<int>(i) == special) {
            unsigned zeros = in.Get(2);
            while (zeros-- > 0 && i < nn) lengths[i++] = 0;
        }
    }
    return !in.Overrun() && table.SetLengths(lengths);
}

bool ReadCTable(BitReader& in, const Table& t_table, Table& c_table) {
    unsigned n = in.Get(kCBit);
    if (n == 0) return c_table.SetSingle(in.Get(kCBit), kNC);
    if (n > kNC) return false;
    std::vector<std::uint8_t> lengths(kNC, 0);
    std::size_t i = 0;
    while (i < n) {
        unsigned c = t_table.Decode(in);
        // Symbol 0 is a single zero length, 1 a run of 3 to 18 and 2 a run of 20 or more. With
        // extra bits of 5, symbol 1 skips 8 entries, which are zero already. From 3 up the symbol
        // is the length plus 2.
        if (c <= 2) {
            unsigned count = c == 0 ? 1 : c == 1 ? in.Get(4) + 3 : in.Get(kCBit) + 20;
            if (i + count > n) return false;
            i += count;
        } else {
            lengths[i++] = static_cast<std::uint8_t>(c - 2);
        }
        if (in.Overrun()) return false;
    }
    return c_table.SetLengths(lengths);
}

// The output: the last bytes kept for matches, handed to the sink in large pieces.
class Window {
  public:
    // Twice the window: matches reach back one window, and the other half is handed out whole.
    Window(ByteSink* out, unsigned window_bits)
        : out_(out),
          size_(std::size_t{2} << window_bits),
          mask_(size_ - 1),
          ring_(std::make_unique_for_overwrite<std::uint8_t[]>(size_)) {}
    void Put(std::uint8_t b) {
        ring_[produced_ & mask_] = b;
        ++produced_;
    }
    std::uint8_t Back(std::size_t distance) const { return ring_[(produced_ - distance) & mask_]; }
    // Repeats `length` bytes from `distance` back; the caller has checked both.
    void Copy(std::size_t distance, std::size_t length) {
        const std::size_t to = produced_ & mask_;
        const std::size_t from = (produced_ - distance) & mask_;
        // memcpy needs ranges that neither overlap nor wrap. With distance 1 and length 5 the
        // source includes bytes written by the copy itself, so the loop below goes byte by byte
        // and repeats the last byte five times.
        if (distance >= length && to + length <= size_ && from + length <= size_) {
            std::memcpy(ring_.get() + to, ring_.get() + from, length);
            produced_ += length;
            return;
        }
        for (std::size_t j = 0; j < length; ++j) Put(Back(distance));
    }
    std::uint64_t Produced() const { return produced_; }
    // Writes what the sink has not had yet; due when half the ring is new.
    bool Flush(bool force) {
        const std::uint64_t pending = produced_ - flushed_;
        // Called after every token, so at most about half a ring and one match are pending, and
        // nothing is overwritten before it is written out.
        if (!force && pending < size_ / 2) return true;
        while (flushed_ < produced_) {
            const std::size_t at = flushed_ & mask_;
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(produced_ - flushed_, size_ - at));
            if (out_ != nullptr && !out_->Write({ring_.get() + at, n})) return false;
            flushed_ += n;
        }
        return true;
    }

  private:
    ByteSink* out_;
    std::size_t size_;
    std::size_t mask_;
    std::unique_ptr<std::uint8_t[]> ring_;
    std::uint64_t produced_ = 0;
    std::uint64_t flushed_ = 0;
};

class VectorSink final : public ByteSink {
  public:
    explicit VectorSink(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    bool Write(std::span<const std::uint8_t> bytes) override {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return true;
    }

  private:
    std::vector<std::uint8_t>& bytes_;
};

}  // namespace

Lh5Status Lh5Decode(ByteSource& compressed, std::uint64_t original_size, unsigned window_bits,
                    ByteSink* out) {
    if (window_bits < 13 || window_bits > 16) return Lh5Status::Damaged;
    const std::size_t window = std::size_t{1} << window_bits;
    const std::size_t np = window_bits + 1;
    const unsigned pbit = window_bits == 13 ? kPBit : kPBit + 1;
    BitReader in(compressed);
    Window w(out, window_bits);
    Table t_table, c_table, p_table;
    // After a failed read the zero bits look like damage, so the read error is asked for first.
    auto failed = [&] { return in.ReadFailed() ? Lh5Status::ReadFailed : Lh5Status::Damaged; };
    while (w.Produced() < original_size) {
        const unsigned block = in.Get(16);
        if (block == 0 || !ReadPtTable(in, kNT, kTBit, 3, t_table) ||
            !ReadCTable(in, t_table, c_table) || !ReadPtTable(in, np, pbit, -1, p_table)) {
            return failed();
        }
        for (unsigned k = 0; k < block; ++k) {
            if (in.Overrun() || w.Produced() >= original_size) return failed();
            const unsigned c = c_table.Decode(in);
            if (c < 256) {
                w.Put(static_cast<std::uint8_t>(c));
            } else {
                const std::size_t length = c - 256 + kMinMatch;
                const unsigned nb = p_table.Decode(in);
                // nb is the bit length of distance - 1, whose top bit is implied. nb = 5 with
                // extra bits 0011 gives 16 + 3 + 1 = 20; nb 0 and 1 give the distances 1 and 2.
                const std::size_t distance =
                    (nb > 1 ? ((1u << (nb - 1)) | in.Get(nb - 1)) : nb) + 1;
                // Copy does not check its arguments: the first test keeps it off ring bytes not
                // written yet, which are uninitialised.
                if (distance > w.Produced() || distance > window ||
                    w.Produced() + length > original_size) {
                    return failed();
                }
                w.Copy(distance, length);
            }
            if (!w.Flush(false)) return Lh5Status::WriteFailed;
        }
    }
    // The loop tests for an overrun before each token, so the last token needs this one.
    if (in.Overrun()) return failed();
    return w.Flush(true) ? Lh5Status::Good : Lh5Status::WriteFailed;
}

// If decoding fails, result.bytes may still hold what was flushed before, so ok decides whether it
// counts.
Lh5DecodeResult Lh5Decompress(std::span<const std::uint8_t> compressed, std::size_t original_size) {
    Lh5DecodeResult result;
    SpanSource source(compressed);
    VectorSink sink(result.bytes);
    result.bytes.reserve(original_size);
    result.ok = Lh5Decode(source, original_size, 13, &sink) == Lh5Status::Good;
    return result;
}

}  // namespace lha
