#include <algorithm>
#include <array>
#include <cstring>

#include "huffman.hpp"
#include "lh5_format.hpp"
#include "lha/lh5.hpp"

namespace lha {
namespace {

using namespace lh5;

// Match search effort: the window is small, so short chains find nearly every match worth having
// (longer ones gained 0.1 % of size for a fifth more time on host-like data).
constexpr int kMaxChain = 32;
constexpr unsigned kGoodLength = 8;
constexpr unsigned kNiceLength = 64;
constexpr unsigned kMaxLazy = 16;
constexpr unsigned kTooFar = 4096;  // a 3-byte match this far away costs more than its literals

constexpr unsigned kHashBits = 15;
constexpr std::size_t kHashSize = std::size_t{1} << kHashBits;
constexpr std::size_t kBufferSize = std::size_t{1} << 18;
constexpr std::size_t kMinLookahead = kMaxMatch + 1;
constexpr std::size_t kPadding = 16;  // wide compares may read a little past the data
constexpr std::int32_t kNil = -(std::int32_t{1} << 30);
// The distance is kept below the window size so that a match never names the slot that the
// decoder is about to overwrite.
constexpr std::int32_t kMaxDistance = static_cast<std::int32_t>(kWindowSize) - 1;
// Short blocks follow the data's changing statistics; their tables cost less than that gains.
constexpr std::size_t kBlockTokens = 8192;
// Readers differ in how far they look ahead at the end of a member. One refills a 64-bit cache and
// gives up when a count or a table is read while fewer bits are left; another peeks as many bits
// as the longest code of a table past the last code. So a stream ends in a block of the last
// eight bytes as literals under a flat code of 8 bits: its tables cost 43 bits, its codes fill
// the last 64 bits, and its last code is as long as its longest.
constexpr std::size_t kTailBytes = 8;
constexpr unsigned kTailCodeLength = 8;
constexpr std::size_t kTailTokens = kTailBytes;  // each token stands for one byte at least
constexpr std::size_t kOutputChunk = std::size_t{1} << 16;
constexpr std::size_t kCodeAhead = std::size_t{1} << 15;

std::uint32_t Load32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint64_t Load64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::size_t Hash3(const std::uint8_t* p) {
    std::uint32_t v = Load32(p) & 0xFFFFFFu;
    return (v * 2654435761u) >> (32 - kHashBits);
}

// Length of the common prefix of a and b, up to max_len; the first two bytes are known equal.
unsigned CommonLength(const std::uint8_t* a, const std::uint8_t* b, unsigned max_len) {
    unsigned len = 2;
    while (len + 8 <= max_len) {
        std::uint64_t diff = Load64(a + len) ^ Load64(b + len);
        if (diff != 0) return len + static_cast<unsigned>(__builtin_ctzll(diff)) / 8;
        len += 8;
    }
    while (len < max_len && a[len] == b[len]) ++len;
    return len;
}

unsigned BitLength(unsigned v) { return v == 0 ? 0 : 32 - static_cast<unsigned>(__builtin_clz(v)); }

}  // namespace

struct Lh5Encoder::State {
    explicit State(ByteSink* s) : sink(s) {
        buffer.assign(kBufferSize + kPadding, 0);
        head.fill(kNil);
        prev.fill(kNil);
        tokens.reserve(kBlockTokens + kTailTokens);
        out.reserve(kOutputChunk + 1024);
    }

    // A new stream reuses the tables: it starts where the last one ended in the buffer, and
    // nothing before `stream_start` is ever taken as a match.
    void Restart(ByteSink* s) {
        sink = s;
        failed = false;
        pos = end;
        inserted = end;
        stream_start = static_cast<std::int32_t>(end);
        match_available = false;
        prev_length = kMinMatch - 1;
        prev_match = 0;
        tokens.clear();
        total_in = 0;
        coded_in = 0;
        written = 0;
        clean_end = false;
        out.clear();
        bits = 0;
        bit_count = 0;
    }

    ByteSink* sink;
    bool failed = false;

    std::vector<std::uint8_t> buffer;
    std::size_t pos = 0;       // next byte to code
    std::size_t end = 0;       // end of the buffered input
    std::size_t inserted = 0;  // positions below this are in the hash chains
    std::int32_t stream_start = 0;
    std::array<std::int32_t, kHashSize> head{};
    std::array<std::int32_t, kWindowSize> prev{};

    // Lazy-match state carried between calls.
    bool match_available = false;
    unsigned prev_length = kMinMatch - 1;
    std::int32_t prev_match = 0;

    // A token is a literal/length symbol in the low 9 bits and the distance code above it.
    std::vector<std::uint32_t> tokens;
    std::uint64_t total_in = 0;  // bytes the tokens stand for
    std::uint64_t coded_in = 0;  // bytes the emitted blocks stand for
    std::uint64_t written = 0;   // bytes handed to the sink
    bool clean_end = false;

    std::vector<std::uint8_t> out;
    std::uint64_t bits = 0;
    unsigned bit_count = 0;

    void PutBits(unsigned n, unsigned value) {
        bits = (bits << n) | value;
        bit_count += n;
        if (bit_count >= 32) {
            bit_count -= 32;
            auto word = static_cast<std::uint32_t>(bits >> bit_count);
            out.push_back(static_cast<std::uint8_t>(word >> 24));
            out.push_back(static_cast<std::uint8_t>(word >> 16));
            out.push_back(static_cast<std::uint8_t>(word >> 8));
            out.push_back(static_cast<std::uint8_t>(word));
        }
    }

    void FlushOutput(bool all) {
        if (all) {
            while (bit_count >= 8) {
                bit_count -= 8;
                out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
            }
            if (bit_count > 0) {
                out.push_back(static_cast<std::uint8_t>(bits << (8 - bit_count)));
                bit_count = 0;
            }
        }
        if ((all || out.size() >= kOutputChunk) && !out.empty()) {
            if (!failed && !sink->Write(out)) failed = true;
            written += out.size();
            out.clear();
        }
    }

    void Insert(std::size_t p) {
        std::size_t h = Hash3(&buffer[p]);
        prev[p & kWindowMask] = head[h];
        head[h] = static_cast<std::int32_t>(p);
    }

    // Inserts every position up to `limit` that has three bytes behind it.
    void InsertUpTo(std::size_t limit) {
        std::size_t stop = std::min(limit, end >= 2 ? end - 2 : 0);
        for (; inserted < stop; ++inserted) Insert(inserted);
        if (inserted < limit) inserted = limit;
    }

    unsigned LongestMatch(std::int32_t candidate, unsigned best, std::int32_t& match_start) {
        const std::size_t avail = end - pos;
        const unsigned max_len = static_cast<unsigned>(std::min<std::size_t>(kMaxMatch, avail));
        const unsigned nice = std::min(kNiceLength, max_len);
        int chain = best >= kGoodLength ? kMaxChain / 4 : kMaxChain;
        const std::int32_t limit =
            std::max(static_cast<std::int32_t>(pos) - kMaxDistance, stream_start);
        const std::uint8_t* cur = &buffer[pos];
        if (best >= max_len) return best;
        do {
            const std::uint8_t* m = &buffer[static_cast<std::size_t>(candidate)];
            if (m[best] != cur[best] || m[0] != cur[0] || m[1] != cur[1]) continue;
            unsigned len = CommonLength(m, cur, max_len);
            if (len > best) {
                best = len;
                match_start = candidate;
                if (len >= nice) break;
            }
        } while ((candidate = prev[static_cast<std::size_t>(candidate) & kWindowMask]) >= limit &&
                 --chain > 0);
        return best;
    }

    void EmitLiteral(std::uint8_t byte) { PushToken(byte); }

    void EmitMatch(unsigned length, unsigned distance) {
        unsigned symbol = 256 + length - kMinMatch;
        PushToken(symbol | ((distance - 1) << 9));
    }

    // The last tokens stay behind so that Finish can turn the end of the input into the tail.
    void PushToken(std::uint32_t token) {
        tokens.push_back(token);
        ++total_in;
        if (token >= 256) total_in += (token & 0x1FFu) - 256 + kMinMatch - 1;
        if (tokens.size() >= kBlockTokens + kTailTokens) {
            const auto block = std::span(tokens).first(kBlockTokens);
            EmitBlock(block);
            for (std::uint32_t t : block) coded_in += t < 256 ? 1 : (t & 0x1FFu) - 256 + kMinMatch;
            tokens.erase(tokens.begin(),
                         tokens.begin() + static_cast<std::ptrdiff_t>(kBlockTokens));
        }
    }

    // Codes buffered input; with `flush` false it keeps enough lookahead for full-length matches.
    void Compress(bool flush) {
        while (true) {
            std::size_t avail = end - pos;
            if (avail == 0 || (!flush && avail < kMinLookahead)) break;
            InsertUpTo(pos + 1);
            std::int32_t hash_head = kNil;
            if (avail >= kMinMatch) {
                // InsertUpTo put `pos` at the head of its chain; its predecessor is the
                // candidate.
                hash_head = prev[pos & kWindowMask];
            }
            unsigned match_length = kMinMatch - 1;
            std::int32_t match_start = 0;
            if (hash_head >= static_cast<std::int32_t>(pos) - kMaxDistance &&
                hash_head >= stream_start && prev_length < kMaxLazy) {
                match_length =
                    LongestMatch(hash_head, std::max(prev_length, kMinMatch - 1), match_start);
                if (match_length == kMinMatch &&
                    pos - static_cast<std::size_t>(match_start) > kTooFar) {
                    match_length = kMinMatch - 1;
                }
            }
            if (prev_length >= kMinMatch && match_length <= prev_length) {
                EmitMatch(prev_length,
                          static_cast<unsigned>(pos - 1 - static_cast<std::size_t>(prev_match)));
                std::size_t next = pos - 1 + prev_length;
                InsertUpTo(next);
                pos = next;
                match_available = false;
                prev_length = kMinMatch - 1;
            } else {
                if (match_available) EmitLiteral(buffer[pos - 1]);
                match_available = true;
                prev_length = match_length;
                prev_match = match_start;
                ++pos;
            }
        }
        if (flush && match_available) {
            EmitLiteral(buffer[pos - 1]);
            match_available = false;
            prev_length = kMinMatch - 1;
        }
    }

    // Moves the last window of history to the front of the buffer. Whole windows are dropped so
    // that the chain slots (position modulo the window) stay where they are.
    void Slide() {
        std::size_t keep_from = (pos - std::min(pos, kWindowSize)) / kWindowSize * kWindowSize;
        if (keep_from == 0) return;
        std::memmove(buffer.data(), buffer.data() + keep_from, end - keep_from);
        auto delta = static_cast<std::int32_t>(keep_from);
        auto rebase = [delta](std::int32_t& v) { v = v >= delta ? v - delta : kNil; };
        std::for_each(head.begin(), head.end(), rebase);
        std::for_each(prev.begin(), prev.end(), rebase);
        prev_match = prev_match >= delta ? prev_match - delta : 0;
        stream_start = std::max(stream_start - delta, 0);
        pos -= keep_from;
        end -= keep_from;
        inserted -= keep_from;
    }

    void WriteTableLengths(const std::uint8_t* lengths, unsigned n, unsigned count_bits,
                           int special) {
        while (n > 0 && lengths[n - 1] == 0) --n;
        PutBits(count_bits, n);
        unsigned i = 0;
        while (i < n) {
            unsigned k = lengths[i++];
            if (k <= 6) {
                PutBits(3, k);
            } else {
                PutBits(k - 3, (1u << (k - 3)) - 2);
            }
            if (static_cast<int>(i) == special) {
                unsigned start = i;
                while (i < 6 && i < n && lengths[i] == 0) ++i;
                PutBits(2, i - start);
            }
        }
    }

    void EmitBlock(std::span<const std::uint32_t> block) {
        if (block.empty()) return;
        std::array<std::uint32_t, kNC> c_freq{};
        std::array<std::uint32_t, kNP> p_freq{};
        for (std::uint32_t t : block) {
            unsigned c = t & 0x1FFu;
            ++c_freq[c];
            if (c >= 256) ++p_freq[BitLength(t >> 9)];
        }
        std::array<std::uint8_t, kNC> c_len{};
        std::array<std::uint16_t, kNC> c_code{};
        std::array<std::uint8_t, kNP> p_len{};
        std::array<std::uint16_t, kNP> p_code{};
        int c_single = huffman::Build(c_freq, kMaxCodeLength, c_len, c_code);
        int p_single = huffman::Build(p_freq, kMaxCodeLength, p_len, p_code);

        PutBits(16, static_cast<unsigned>(block.size()));
        if (c_single >= 0 || c_single == huffman::kEmpty) {
            PutBits(kTBit, 0);
            PutBits(kTBit, 0);
            PutBits(kCBit, 0);
            PutBits(kCBit, c_single >= 0 ? static_cast<unsigned>(c_single) : 0);
        } else {
            WriteCTable(c_len);
        }
        if (p_single < 0 && p_single != huffman::kEmpty) {
            WriteTableLengths(p_len.data(), kNP, kPBit, -1);
        } else {
            PutBits(kPBit, 0);
            PutBits(kPBit, p_single >= 0 ? static_cast<unsigned>(p_single) : 0);
        }

        for (std::uint32_t t : block) {
            unsigned c = t & 0x1FFu;
            PutBits(c_len[c], c_code[c]);
            if (c >= 256) {
                unsigned p = t >> 9;
                unsigned nb = BitLength(p);
                PutBits(p_len[nb], p_code[nb]);
                if (nb > 1) PutBits(nb - 1, p & ((1u << (nb - 1)) - 1));
            }
            if (out.size() >= kOutputChunk) FlushOutput(false);
        }
        FlushOutput(false);
    }

    // Codes what is left: the tokens before the tail as usual, then the tail block. False when the
    // input is too short for a tail; the stream is then still complete but ends as it happens to.
    bool EmitLast() {
        if (total_in < kTailBytes || end < kTailBytes) {
            EmitBlock(tokens);
            return false;
        }
        // Give back the tokens that cover the tail; a match reaching into it is cut short, or
        // becomes literals when too little of it stays outside.
        std::size_t covered = 0;
        std::uint32_t boundary = 0;
        while (covered < kTailBytes) {
            boundary = tokens.back();
            tokens.pop_back();
            covered += boundary < 256 ? 1 : (boundary & 0x1FFu) - 256 + kMinMatch;
        }
        const std::size_t outside = covered - kTailBytes;
        if (outside >= kMinMatch) {
            tokens.push_back(static_cast<std::uint32_t>(256 + outside - kMinMatch) |
                             (boundary & ~0x1FFu));
        } else {
            for (std::size_t i = covered; i > kTailBytes; --i) tokens.push_back(buffer[end - i]);
        }
        EmitBlock(tokens);
        tokens.clear();

        // Every literal has the code of its own value; the lengths' code has a single symbol.
        std::array<std::uint8_t, kNC> c_len{};
        std::fill_n(c_len.begin(), 256, static_cast<std::uint8_t>(kTailCodeLength));
        PutBits(16, static_cast<unsigned>(kTailBytes));
        WriteCTable(c_len);
        PutBits(kPBit, 0);
        PutBits(kPBit, 0);
        for (std::size_t i = end - kTailBytes; i < end; ++i) PutBits(kTailCodeLength, buffer[i]);
        return true;
    }

    // The literal/length code lengths are themselves run-length coded with a small Huffman code.
    void WriteCTable(const std::array<std::uint8_t, kNC>& c_len) {
        unsigned n = kNC;
        while (n > 0 && c_len[n - 1] == 0) --n;
        // Runs first as (symbol, extra bits, extra value) so the same pass counts and writes.
        struct Item {
            std::uint8_t symbol;
            std::uint8_t extra_bits;
            std::uint16_t extra;
        };
        std::vector<Item> items;
        items.reserve(n);
        for (unsigned i = 0; i < n;) {
            unsigned k = c_len[i++];
            if (k != 0) {
                items.push_back({static_cast<std::uint8_t>(k + 2), 0, 0});
                continue;
            }
            unsigned count = 1;
            while (i < n && c_len[i] == 0) {
                ++i;
                ++count;
            }
            if (count <= 2) {
                for (unsigned j = 0; j < count; ++j) items.push_back({0, 0, 0});
            } else if (count <= 18) {
                items.push_back({1, 4, static_cast<std::uint16_t>(count - 3)});
            } else if (count == 19) {
                items.push_back({0, 0, 0});
                items.push_back({1, 4, 15});
            } else {
                items.push_back(
                    {2, static_cast<std::uint8_t>(kCBit), static_cast<std::uint16_t>(count - 20)});
            }
        }
        std::array<std::uint32_t, kNT> t_freq{};
        for (const Item& it : items) ++t_freq[it.symbol];
        std::array<std::uint8_t, kNT> t_len{};
        std::array<std::uint16_t, kNT> t_code{};
        int t_single = huffman::Build(t_freq, kMaxCodeLength, t_len, t_code);
        if (t_single >= 0) {
            PutBits(kTBit, 0);
            PutBits(kTBit, static_cast<unsigned>(t_single));
        } else {
            WriteTableLengths(t_len.data(), kNT, kTBit, 3);
        }
        PutBits(kCBit, n);
        for (const Item& it : items) {
            PutBits(t_len[it.symbol], t_code[it.symbol]);
            if (it.extra_bits != 0) PutBits(it.extra_bits, it.extra);
        }
    }
};

Lh5Encoder::Lh5Encoder(ByteSink& sink) : state_(std::make_unique<State>(&sink)) {}
Lh5Encoder::Lh5Encoder() : state_(std::make_unique<State>(nullptr)) {}
Lh5Encoder::~Lh5Encoder() = default;

void Lh5Encoder::Restart(ByteSink& sink) { state_->Restart(&sink); }

bool Lh5Encoder::Write(std::span<const std::uint8_t> bytes) {
    State& s = *state_;
    while (!bytes.empty() && !s.failed) {
        if (s.end == kBufferSize) {
            s.Compress(false);
            s.Slide();
        }
        std::size_t n = std::min(bytes.size(), kBufferSize - s.end);
        std::memcpy(s.buffer.data() + s.end, bytes.data(), n);
        s.end += n;
        bytes = bytes.subspan(n);
        // Coding as the input comes keeps the progress figures current for the caller.
        if (s.end - s.pos >= kCodeAhead) s.Compress(false);
    }
    return !s.failed;
}

bool Lh5Encoder::Finish() {
    State& s = *state_;
    s.Compress(true);
    s.clean_end = s.EmitLast();
    s.FlushOutput(true);
    return !s.failed;
}

bool Lh5Encoder::EndsCleanly() const { return state_->clean_end; }

std::uint64_t Lh5Encoder::CodedInput() const { return state_->coded_in; }

std::uint64_t Lh5Encoder::CodedOutput() const {
    return state_->written + state_->out.size() + state_->bit_count / 8;
}

namespace {

class VectorSink final : public ByteSink {
  public:
    explicit VectorSink(std::vector<std::uint8_t>& v) : v_(v) {}
    bool Write(std::span<const std::uint8_t> bytes) override {
        v_.insert(v_.end(), bytes.begin(), bytes.end());
        return true;
    }

  private:
    std::vector<std::uint8_t>& v_;
};

}  // namespace

std::vector<std::uint8_t> Lh5Compress(std::span<const std::uint8_t> input) {
    std::vector<std::uint8_t> out;
    VectorSink sink(out);
    Lh5Encoder encoder(sink);
    encoder.Write(input);
    encoder.Finish();
    return out;
}

}  // namespace lha
