#include <array>
#include <vector>

#include "huffman.hpp"
#include "lh5_format.hpp"
#include "lha/lh5.hpp"

// A strict decoder: it rejects incomplete codes and references before the start, so that tests
// and fuzzers notice an encoder that only happens to work with forgiving readers.
namespace lha {
namespace {

using namespace lh5;

class BitReader {
  public:
    explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}

    unsigned Get(unsigned n) {
        unsigned v = 0;
        for (unsigned i = 0; i < n; ++i) {
            std::size_t byte = bit_ >> 3;
            unsigned bit = 0;
            if (byte < data_.size()) {
                bit = (unsigned{data_[byte]} >> (7u - static_cast<unsigned>(bit_ & 7u))) & 1u;
            } else {
                overrun_ = true;
            }
            ++bit_;
            v = (v << 1) | bit;
        }
        return v;
    }
    bool Overrun() const { return overrun_; }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t bit_ = 0;
    bool overrun_ = false;
};

class Table {
  public:
    bool SetSingle(unsigned symbol, std::size_t size) {
        single_ = static_cast<int>(symbol);
        return symbol < size;
    }

    bool SetLengths(std::span<const std::uint8_t> lengths) {
        single_ = -1;
        count_.fill(0);
        sorted_.clear();
        for (std::uint8_t l : lengths) {
            if (l > kMaxCodeLength) return false;
            ++count_[l];
        }
        count_[0] = 0;
        std::uint32_t kraft = 0;
        for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
            kraft += count_[len] << (kMaxCodeLength - len);
        }
        if (kraft != (1u << kMaxCodeLength)) return false;
        for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
            for (std::size_t s = 0; s < lengths.size(); ++s) {
                if (lengths[s] == len) sorted_.push_back(static_cast<std::uint16_t>(s));
            }
        }
        return true;
    }

    unsigned Decode(BitReader& in) const {
        if (single_ >= 0) return static_cast<unsigned>(single_);
        unsigned code = 0;
        unsigned first = 0;
        unsigned index = 0;
        for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
            code = (code << 1) | in.Get(1);
            if (code - first < count_[len]) return sorted_[index + code - first];
            index += count_[len];
            first = (first + count_[len]) << 1;
        }
        return 0;  // unreachable with a complete code
    }

  private:
    int single_ = -1;
    std::array<unsigned, kMaxCodeLength + 1> count_{};
    std::vector<std::uint16_t> sorted_;
};

bool ReadPtTable(BitReader& in, std::size_t nn, unsigned nbit, int special, Table& table) {
    unsigned n = in.Get(nbit);
    if (n == 0) return table.SetSingle(in.Get(nbit), nn);
    if (n > nn) return false;
    std::vector<std::uint8_t> lengths(nn, 0);
    std::size_t i = 0;
    while (i < n) {
        unsigned c = in.Get(3);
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
    return table.SetLengths(lengths);
}

bool ReadCTable(BitReader& in, const Table& t_table, Table& c_table) {
    unsigned n = in.Get(kCBit);
    if (n == 0) return c_table.SetSingle(in.Get(kCBit), kNC);
    if (n > kNC) return false;
    std::vector<std::uint8_t> lengths(kNC, 0);
    std::size_t i = 0;
    while (i < n) {
        unsigned c = t_table.Decode(in);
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

}  // namespace

Lh5DecodeResult Lh5Decompress(std::span<const std::uint8_t> compressed, std::size_t original_size) {
    Lh5DecodeResult result;
    std::vector<std::uint8_t>& out = result.bytes;
    out.reserve(original_size);
    BitReader in(compressed);
    Table t_table, c_table, p_table;
    while (out.size() < original_size) {
        unsigned block = in.Get(16);
        if (block == 0 || !ReadPtTable(in, kNT, kTBit, 3, t_table) ||
            !ReadCTable(in, t_table, c_table) || !ReadPtTable(in, kNP, kPBit, -1, p_table)) {
            return result;
        }
        for (unsigned k = 0; k < block; ++k) {
            if (in.Overrun() || out.size() >= original_size) return result;
            unsigned c = c_table.Decode(in);
            if (c < 256) {
                out.push_back(static_cast<std::uint8_t>(c));
                continue;
            }
            std::size_t length = c - 256 + kMinMatch;
            unsigned nb = p_table.Decode(in);
            std::size_t distance = (nb > 1 ? ((1u << (nb - 1)) | in.Get(nb - 1)) : nb) + 1;
            if (distance > out.size() || distance > kWindowSize ||
                out.size() + length > original_size) {
                return result;
            }
            for (std::size_t j = 0; j < length; ++j) out.push_back(out[out.size() - distance]);
        }
    }
    result.ok = !in.Overrun();
    return result;
}

}  // namespace lha
