#include "lzma_decoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "lzma_model.hpp"

namespace sz {
namespace {

using namespace lzma;  // NOLINT(google-build-using-namespace)

// The range decoder's steps must melt into the loop so that its state stays in registers.
#if defined(__GNUC__)
#define LZMA_INLINE __attribute__((always_inline))
#else
#define LZMA_INLINE
#endif

constexpr uint32_t kEndMarker = 0xFFFFFFFFu;
// The state after a literal, by the state before it: a load, where the comparisons were branches
// that the mix of literals and matches made hard to predict.
constexpr std::array<uint8_t, 16> kAfterLiteral = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5, 0, 0, 0, 0};
constexpr size_t kInputSize = size_t{1} << 16;
constexpr size_t kFirstWindow = size_t{1} << 16;
// The history holds this many bytes more than the dictionary reaches back: a short match may
// then be copied as one word, whose bytes past the match's end land where no distance looks.
constexpr size_t kWindowSlack = 16;

// Copies `n` bytes of a match `dist` back into the history at `pos`, all of them before the
// history's end. A source before the target copies eight bytes at a time: a word never reads a
// byte it has to write, and a short distance first lays down a whole period of at least eight.
LZMA_INLINE inline void CopyMatch(uint8_t* window, size_t window_size, size_t pos, uint32_t dist,
                                  uint32_t n) {
    uint8_t* to = window + pos;
    if (pos < dist) {
        // The source starts near the history's end: the part up to there first, then the rest
        // from the start, which is a match that does not wrap.
        const size_t from = pos + window_size - dist;
        const size_t first = std::min<size_t>(n, window_size - from);
        if (window_size - dist >= first) {
            std::memcpy(to, window + from, first);
        } else {
            for (size_t i = 0; i < first; ++i) to[i] = window[from + i];
        }
        n -= static_cast<uint32_t>(first);
        if (n == 0) return;
        to += first;
    }
    size_t step = dist;
    if (dist < 8) {
        if (n < 16) {
            const uint8_t* src = to - dist;
            while (n-- > 0) *to++ = *src++;
            return;
        }
        step = size_t{dist} * ((8 + dist - 1) / dist);
        const uint8_t* period = to - dist;
        for (size_t i = 0; i < step; ++i) to[i] = period[i];
        to += step;
        n -= static_cast<uint32_t>(step);
    }
    const uint8_t* src = to - step;
    if (n < 8) {
        if (step >= 8 && window + window_size - to >= 8) {
            std::memcpy(to, src, 8);
            return;
        }
        while (n-- > 0) *to++ = *src++;
        return;
    }
    uint8_t* const end = to + n;
    for (; end - to >= 8; to += 8, src += 8) std::memcpy(to, src, 8);
    // The last word ends where the match ends; it writes again bytes already right.
    if (to != end) std::memcpy(end - 8, end - 8 - step, 8);
}

uint32_t Lzma2DictSize(uint8_t property) {
    if (property == 40) return 0xFFFFFFFFu;
    return (2u | (property & 1u)) << (property / 2 + 11);
}

}  // namespace

// The steps of the range decoder, as macros over the locals of DecodeRun (range, code, in,
// in_end): see there why not as functions.
#define LZMA_NORMALIZE()                           \
    do {                                           \
        if (range < kTopValue) {                   \
            range <<= 8;                           \
            if (in != in_end) {                    \
                code = (code << 8) | *in++;        \
            } else {                               \
                code = (code << 8) | SlowByte(in); \
                in = InputCursor();                \
                in_end = InputEnd();               \
            }                                      \
        }                                          \
    } while (false)

// A bit that mostly goes one way: a branch the processor predicts well.
#define LZMA_BIT(prob, out)                                                     \
    do {                                                                        \
        Prob& bit_p = (prob);                                                   \
        const uint32_t bit_bound = (range >> 11) * bit_p;                       \
        if (code < bit_bound) {                                                 \
            range = bit_bound;                                                  \
            bit_p = static_cast<Prob>(bit_p + ((kBitModelTotal - bit_p) >> 5)); \
            (out) = 0;                                                          \
        } else {                                                                \
            range -= bit_bound;                                                 \
            code -= bit_bound;                                                  \
            bit_p = static_cast<Prob>(bit_p - (bit_p >> 5));                    \
            (out) = 1;                                                          \
        }                                                                       \
        LZMA_NORMALIZE();                                                       \
    } while (false)

// A bit decided without a branch: `zero` becomes all ones for 0, zero for 1, and `pick` takes
// `if1` for a 1 (the next bit's probability, loaded before this bit is known). Masks put the
// compare, the mask and the selects all in the chain from bit to bit (9 cycles); conditional
// moves straight from the compare's flags leave 6, but no compiler here makes them from C++.
// A symbol grows as symbol * 2 + 1 + zero: one addition after the flags.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define LZMA_DECIDE_PICK(prob, zero, pick, if1)                                                  \
    do {                                                                                         \
        const uint32_t decide_bound = (range >> 11) * (prob);                                    \
        const uint32_t decide_range1 = range - decide_bound;                                     \
        const uint32_t decide_code1 = code - decide_bound;                                       \
        const uint32_t decide_if1 = (if1);                                                       \
        range = decide_bound;                                                                    \
        __asm__(                                                                                 \
            "cmpl %[bound], %[code]\n\t"                                                         \
            "cmovael %[range1], %[range]\n\t"                                                    \
            "cmovael %[code1], %[code]\n\t"                                                      \
            "cmovael %[one], %[picked]\n\t"                                                      \
            "sbbl %[zeros], %[zeros]"                                                            \
            : [range] "+r"(range), [code] "+r"(code), [picked] "+r"(pick), [zeros] "=r"(zero)    \
            : [bound] "r"(decide_bound), [range1] "r"(decide_range1), [code1] "r"(decide_code1), \
              [one] "r"(decide_if1)                                                              \
            : "cc");                                                                             \
    } while (false)
#else
#define LZMA_DECIDE_PICK(prob, zero, pick, if1)                               \
    do {                                                                      \
        const uint32_t decide_bound = (range >> 11) * (prob);                 \
        (zero) = 0u - (code < decide_bound ? 1u : 0u);                        \
        code -= decide_bound & ~(zero);                                       \
        range = ((range - decide_bound) & ~(zero)) | (decide_bound & (zero)); \
        (pick) ^= ((pick) ^ (if1)) & ~(zero);                                 \
    } while (false)
#endif

// The bits of a slot or a length are close to random: masks instead of branches. A tree's next
// probability is one of this node's two children, loaded side by side while this
// bit is decoded (as for literals, below); the last level has no children to load. `node` ends
// as the leaf reached, `reversed` as the bits taken, the first one lowest.
// The walks and the literal loops are unrolled: the exit of a loop of eight, predicted after the
// normalizations' branches inside it, was missed often (on the host-like folders' streams 9 %
// fewer instructions and a fifth fewer missed branches, as cachegrind counts them).
#define LZMA_TREE_WALK(probs, bits, node, reversed)                                            \
    do {                                                                                       \
        Prob* const tree_p = (probs);                                                          \
        uint32_t tree_prob = tree_p[1];                                                        \
        (node) = 1;                                                                            \
        (reversed) = 0;                                                                        \
        _Pragma("GCC unroll 8") for (uint32_t tree_i = 0; tree_i < (bits); ++tree_i) {         \
            uint32_t tree_children = 0;                                                        \
            if (tree_i + 1 < (bits)) {                                                         \
                std::memcpy(&tree_children, &tree_p[size_t{node} * 2], sizeof(tree_children)); \
            }                                                                                  \
            uint32_t tree_zero = 0;                                                            \
            const uint32_t tree_this = tree_prob;                                              \
            tree_prob = tree_children & 0xFFFFu;                                               \
            LZMA_DECIDE_PICK(tree_this, tree_zero, tree_prob, tree_children >> 16);            \
            tree_p[(node)] = UpdatedProb(tree_this, ~tree_zero);                               \
            (node) = (node)*2 + 1 + tree_zero;                                                 \
            (reversed) |= (1u + tree_zero) << tree_i;                                          \
            LZMA_NORMALIZE();                                                                  \
        }                                                                                      \
    } while (false)

#define LZMA_TREE(probs, bits, out)                            \
    do {                                                       \
        uint32_t tree_node = 0;                                \
        uint32_t tree_reversed = 0;                            \
        LZMA_TREE_WALK(probs, bits, tree_node, tree_reversed); \
        (out) = tree_node - (1u << (bits));                    \
    } while (false)

#define LZMA_REVERSE_TREE(probs, bits, out)           \
    do {                                              \
        uint32_t rev_node = 0;                        \
        LZMA_TREE_WALK(probs, bits, rev_node, (out)); \
    } while (false)

#define LZMA_LENGTH(probs, pos_state, out)                   \
    do {                                                     \
        LengthProbabilities& len_p = (probs);                \
        uint32_t len_b = 0;                                  \
        LZMA_BIT(len_p.choice, len_b);                       \
        if (len_b == 0) {                                    \
            LZMA_TREE(len_p.low[(pos_state)], 3, (out));     \
            (out) += 2;                                      \
        } else {                                             \
            LZMA_BIT(len_p.choice2, len_b);                  \
            if (len_b == 0) {                                \
                LZMA_TREE(len_p.mid[(pos_state)], 3, (out)); \
                (out) += 10;                                 \
            } else {                                         \
                LZMA_TREE(len_p.high, 8, (out));             \
                (out) += 18;                                 \
            }                                                \
        }                                                    \
    } while (false)

// The hot loop works on local copies of the range coder, the input cursor and the history, so
// that the byte stores into the history do not force them back to memory.
class LzmaReader::Decoder {
  public:
    Decoder(ByteSource& packed, uint64_t unpack_size, uint32_t dict_size, bool lzma2)
        : source_(packed),
          input_(kInputSize),
          windowLimit_(static_cast<size_t>(
              std::max<uint64_t>(std::min<uint64_t>(dict_size, unpack_size), 1))),
          unpackSize_(unpack_size),
          lzma2_(lzma2) {
        // A stream read to its end byte is one this program has just written, whose dictionary
        // it fills: the history is taken whole at once rather than grown through blocks freed.
        if (unpack_size == LzmaReader::kUntilEnd) window_.reserve(windowLimit_ + kWindowSlack);
    }

    bool SetProperties(uint32_t byte, bool lzma2) {
        if (byte >= 9 * 5 * 5) return false;
        const uint32_t lc = byte % 9;
        const uint32_t lp = (byte / 9) % 5;
        const uint32_t pb = byte / 45;
        if (lzma2 && lc + lp > 4) return false;
        lc_ = lc;
        lpMask_ = (1u << lp) - 1;
        pbMask_ = (1u << pb) - 1;
        literal_.assign(size_t{0x300} << (lc + lp), Prob{kBitModelTotal / 2});
        return true;
    }

    bool Read(std::span<uint8_t> buffer, size_t& got) {
        got = 0;
        if (failed_) return false;
        while (got < buffer.size()) {
            std::span<const uint8_t> piece;
            if (!View(buffer.size() - got, piece)) return false;
            if (piece.empty()) break;
            std::memcpy(buffer.data() + got, piece.data(), piece.size());
            got += piece.size();
        }
        return true;
    }

    // Up to `most` decoded bytes not yet handed out, in the history itself.
    bool View(size_t most, std::span<const uint8_t>& piece) {
        piece = {};
        if (failed_) return false;
        while (outPos_ == pos_) {
            if (produced_ == unpackSize_ || ended_) return true;
            if (!Step()) return Fail();
        }
        const size_t n = std::min(pos_ - outPos_, most);
        piece = std::span<const uint8_t>(window_.data() + outPos_, n);
        outPos_ += n;
        return true;
    }

  private:
    bool Fail() {
        failed_ = true;
        return false;
    }

    // Decodes what comes next into the history: a chunk's header, stored bytes, or symbols up
    // to the end of the history, the chunk or the data. Called only once every decoded byte has
    // been handed out; false on damaged data.
    bool Step() {
        if (!MakeRoom()) return false;
        const uint64_t unpack_left = unpackSize_ - produced_;
        size_t limit = window_.size() - pos_;
        if (unpack_left < limit) limit = static_cast<size_t>(unpack_left);
        if (lzma2_) {
            if (chunkLeft_ == 0) return NextChunk();
            if (chunkLeft_ < limit) limit = chunkLeft_;
            if (uncompressed_) return CopyStored(limit);
        } else if (!started_) {
            started_ = true;
            ResetState();
            if (!InitRange()) return false;
        }
        return DecodeRun(pos_ + limit);
    }

    // Grows the history while it is smaller than the dictionary and its slack, then wraps it
    // around. Called only once every decoded byte has been handed out.
    bool MakeRoom() {
        if (pos_ < window_.size()) return true;
        if (window_.size() < windowLimit_ + kWindowSlack) {
            window_.resize(
                std::min(windowLimit_ + kWindowSlack, std::max(window_.size() * 2, kFirstWindow)));
        } else {
            pos_ = 0;
            outPos_ = 0;
        }
        return true;
    }

    void ResetWindow() { total_ = 0; }

    void ResetState() {
        auto* probs = reinterpret_cast<Prob*>(&model_);
        std::fill(probs, probs + sizeof(Model) / sizeof(Prob), Prob{kBitModelTotal / 2});
        std::fill(literal_.begin(), literal_.end(), Prob{kBitModelTotal / 2});
        state_ = 0;
        reps_[0] = reps_[1] = reps_[2] = reps_[3] = 0;
    }

    // The slow path of the input: the buffer ran out or the chunk's packed size is used up.
    // Past the end it hands out zeros and remembers the fault.
#if defined(__GNUC__)
    __attribute__((noinline))
#endif
    uint8_t
    NextByte() {
        if (limited_ && limit_ == 0) {
            broken_ = true;
            return 0;
        }
        if (inPos_ == inFill_) {
            size_t got = 0;
            if (broken_ || !source_.Read(input_, got) || got == 0) {
                broken_ = true;
                return 0;
            }
            inPos_ = 0;
            inFill_ = got;
        }
        if (limited_) --limit_;
        return input_[inPos_++];
    }

    // The span of input the hot loop may read without a check beyond `cursor != end`.
    const uint8_t* InputCursor() const { return input_.data() + inPos_; }
    const uint8_t* InputEnd() const {
        size_t n = inFill_ - inPos_;
        if (limited_ && limit_ < n) n = static_cast<size_t>(limit_);
        return InputCursor() + n;
    }

    uint8_t SlowByte(const uint8_t* cursor) {
        StoreInput(cursor);
        return NextByte();
    }

    void StoreInput(const uint8_t* p) {
        const auto used = static_cast<size_t>(p - (input_.data() + inPos_));
        inPos_ += used;
        if (limited_) limit_ -= used;
    }

    bool InitRange() {
        range_ = 0xFFFFFFFFu;
        code_ = 0;
        const uint8_t first = NextByte();
        for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | NextByte();
        return first == 0 && !broken_;
    }

    uint32_t Be16() {
        const uint32_t high = NextByte();
        return (high << 8) | NextByte();
    }

    // Reads an LZMA2 chunk header. Every LZMA chunk restarts the range decoder and must use up
    // exactly its packed size.
    bool NextChunk() {
        if (!uncompressed_ && started_ && limit_ != 0) return false;
        limited_ = false;
        const uint8_t control = NextByte();
        if (control == 0x01 || control == 0x02) {
            if (control == 0x01) {
                ResetWindow();
                needDictReset_ = false;
            } else if (needDictReset_) {
                return false;
            }
            chunkLeft_ = Be16() + 1u;
            uncompressed_ = true;
            started_ = true;
            return !broken_;
        }
        if (control == 0x00 && unpackSize_ == LzmaReader::kUntilEnd) {
            ended_ = true;
            return !broken_;
        }
        if (control < 0x80) return false;  // 0x00 ends the stream before the declared size
        chunkLeft_ = ((control & 0x1Fu) << 16) + Be16() + 1u;
        const uint32_t packed_size = Be16() + 1u;
        const uint32_t reset = (control >> 5) & 3u;
        if (reset == 3) {
            ResetWindow();
            needDictReset_ = false;
        } else if (needDictReset_) {
            return false;
        }
        if (reset >= 2) {
            if (!SetProperties(NextByte(), true)) return false;
            needProperties_ = false;
        } else if (needProperties_) {
            return false;
        }
        if (broken_) return false;
        if (reset >= 1) ResetState();
        uncompressed_ = false;
        started_ = true;
        limited_ = true;
        limit_ = packed_size;
        return InitRange();
    }

    bool CopyStored(size_t limit) {
        while (limit > 0) {
            if (inPos_ == inFill_) {
                const uint8_t byte = NextByte();
                if (broken_) return false;
                Advance(&byte, 1);
                --limit;
                continue;
            }
            const size_t n = std::min(limit, inFill_ - inPos_);
            Advance(input_.data() + inPos_, n);
            inPos_ += n;
            limit -= n;
        }
        return true;
    }

    void Advance(const uint8_t* bytes, size_t n) {
        std::memcpy(window_.data() + pos_, bytes, n);
        pos_ += n;
        total_ += n;
        produced_ += n;
        chunkLeft_ -= static_cast<uint32_t>(n);
    }

    // Decodes symbols into the history until `limit`; a match running past it is finished by
    // the next run. The range coder, the input cursor and the model's state are plain locals
    // worked by the macros above, so that they stay in registers: a closure holding references
    // to them, or a call taking their address, would pin them to memory.
    bool DecodeRun(size_t limit) {
        uint8_t* const window = window_.data();
        const size_t window_size = window_.size();
        const size_t start = pos_;
        size_t pos = pos_;
        // Bytes before `pos` since the last dictionary reset, as far as the history holds them.
        const uint64_t total_base = total_ - start;
        const auto pos_base = static_cast<uint32_t>(total_base);
        const uint32_t pb_mask = pbMask_;
        const uint32_t lp_mask = lpMask_;
        const uint32_t lc = lc_;
        // Members read in the loop are copied: every byte stored into the history could alias
        // them and would force a reload.
        const uint64_t window_limit = windowLimit_;
        const bool lzma2 = lzma2_;
        const uint32_t chunk_left = chunkLeft_;
        Prob* const literal = literal_.data();
        Model& m = model_;
        uint32_t range = range_;
        uint32_t code = code_;
        uint32_t state = state_;
        uint32_t rep0 = reps_[0];
        uint32_t rep1 = reps_[1];
        uint32_t rep2 = reps_[2];
        uint32_t rep3 = reps_[3];
        const uint8_t* in = InputCursor();
        const uint8_t* in_end = InputEnd();
        uint32_t pending = pendingLen_;
        bool ok = true;
        // The byte before `pos`, kept here as it is written: read back from the history, each
        // literal's context waited on the store of the byte before it.
        uint32_t prev = total_base + pos > 0 ? window[pos > 0 ? pos - 1 : window_size - 1] : 0u;

        while (true) {
            if (pending > 0) {
                const auto n = static_cast<uint32_t>(std::min<size_t>(pending, limit - pos));
                pending -= n;
                CopyMatch(window, window_size, pos, rep0 + 1, n);
                pos += n;
                if (n > 0) prev = window[pos - 1];
            }
            if (pos >= limit) break;
            const uint32_t at = pos_base + static_cast<uint32_t>(pos);
            const uint32_t pos_state = at & pb_mask;
            // Bytes the history holds before `pos`.
            const uint64_t history = std::min<uint64_t>(total_base + pos, window_limit);
            uint32_t b = 0;
            LZMA_BIT(m.is_match[state][pos_state], b);
            if (b == 0) {
                Prob* probs =
                    literal + size_t{0x300} * (((at & lp_mask) << lc) + (prev >> (8 - lc)));
                uint32_t symbol = 1;
                if (state >= 7 && uint64_t{rep0} + 1 <= history) {
                    uint32_t match_byte =
                        window[pos > rep0 ? pos - rep0 - 1 : pos + window_size - rep0 - 1];
                    // As below, the next bit's probability is loaded for either value of this
                    // bit; which one it comes from depends on whether the bits still agree with
                    // the match byte's (offs 0x100) or no longer (offs 0). The last bit has no
                    // next one, and the loads would leave the table.
                    uint32_t offs = 0x100;
                    match_byte <<= 1;
                    uint32_t index = offs + (match_byte & offs) + 1;
                    uint32_t prob = probs[index];
#pragma GCC unroll 8
                    for (int i = 0; i < 8; ++i) {
                        const uint32_t match_bit = match_byte & offs;
                        const uint32_t next_match = match_byte << 1;
                        const uint32_t offs_if0 = offs & ~match_bit;
                        const uint32_t offs_if1 = offs & match_bit;
                        const uint32_t index0 = offs_if0 + (next_match & offs_if0) + symbol * 2;
                        const uint32_t index1 = offs_if1 + (next_match & offs_if1) + symbol * 2 + 1;
                        const uint32_t prob1 = i < 7 ? probs[index1] : 0u;
                        const uint32_t this_prob = prob;
                        prob = i < 7 ? probs[index0] : 0u;
                        uint32_t zero = 0;
                        LZMA_DECIDE_PICK(this_prob, zero, prob, prob1);
                        const uint32_t mask = ~zero;
                        probs[index] = UpdatedProb(this_prob, mask);
                        symbol = symbol * 2 + 1 + zero;
                        offs = offs_if0 ^ ((offs_if0 ^ offs_if1) & mask);
                        index = index0 ^ ((index0 ^ index1) & mask);
                        match_byte = next_match;
                        LZMA_NORMALIZE();
                    }
                } else {
                    // Each bit's probability waits on the bit before it. Both children's are
                    // loaded (one word) while this bit is decoded, and the bit picks one: the
                    // load leaves the chain from bit to bit.
                    uint32_t prob = probs[1];
#pragma GCC unroll 8
                    for (int i = 0; i < 8; ++i) {
                        uint32_t children = 0;
                        std::memcpy(&children, &probs[size_t{symbol} * 2], sizeof(children));
                        const uint32_t this_prob = prob;
                        prob = children & 0xFFFFu;
                        uint32_t zero = 0;
                        LZMA_DECIDE_PICK(this_prob, zero, prob, children >> 16);
                        probs[symbol] = UpdatedProb(this_prob, ~zero);
                        symbol = symbol * 2 + 1 + zero;
                        LZMA_NORMALIZE();
                    }
                }
                state = kAfterLiteral[state];
                prev = symbol & 0xFFu;  // its ninth bit falls off
                window[pos++] = static_cast<uint8_t>(prev);
                continue;
            }
            uint32_t len = 0;
            LZMA_BIT(m.is_rep[state], b);
            if (b == 0) {
                LZMA_LENGTH(m.length, pos_state, len);
                uint32_t slot = 0;
                LZMA_TREE(m.pos_slot[std::min(len - 2, 3u)], 6, slot);
                uint32_t dist = slot;
                if (slot >= 4) {
                    const uint32_t footer_bits = (slot >> 1) - 1;
                    dist = (2u | (slot & 1u)) << footer_bits;
                    uint32_t low = 0;
                    if (slot < kEndPosModelIndex) {
                        LZMA_REVERSE_TREE(m.pos_special + dist - slot, footer_bits, low);
                    } else {
                        uint32_t direct = 0;
                        for (uint32_t i = footer_bits - 4; i > 0; --i) {
                            range >>= 1;
                            const uint32_t d = code >= range ? 1u : 0u;
                            code -= range & (0u - d);
                            direct = (direct << 1) | d;
                            LZMA_NORMALIZE();
                        }
                        LZMA_REVERSE_TREE(m.align, 4, low);
                        low += direct << 4;
                    }
                    dist += low;
                }
                if (dist == kEndMarker) {  // only the declared size ends the data
                    ok = false;
                    break;
                }
                rep3 = rep2;
                rep2 = rep1;
                rep1 = rep0;
                rep0 = dist;
                state = 7 + 3 * static_cast<uint32_t>(state >= 7);
            } else {
                LZMA_BIT(m.is_rep_g0[state], b);
                if (b == 0) {
                    LZMA_BIT(m.is_rep0_long[state][pos_state], b);
                    if (b == 0) {
                        if (uint64_t{rep0} + 1 > history) {
                            ok = false;
                            break;
                        }
                        state = 9 + 2 * static_cast<uint32_t>(state >= 7);
                        prev = window[pos > rep0 ? pos - rep0 - 1 : pos + window_size - rep0 - 1];
                        window[pos++] = static_cast<uint8_t>(prev);
                        continue;
                    }
                } else {
                    uint32_t dist = 0;
                    LZMA_BIT(m.is_rep_g1[state], b);
                    if (b == 0) {
                        dist = rep1;
                    } else {
                        LZMA_BIT(m.is_rep_g2[state], b);
                        if (b == 0) {
                            dist = rep2;
                        } else {
                            dist = rep3;
                            rep3 = rep2;
                        }
                        rep2 = rep1;
                    }
                    rep1 = rep0;
                    rep0 = dist;
                }
                LZMA_LENGTH(m.rep_length, pos_state, len);
                state = 8 + 3 * static_cast<uint32_t>(state >= 7);
            }
            if (uint64_t{rep0} + 1 > history || (lzma2 && len > chunk_left - (pos - start))) {
                ok = false;
                break;
            }
            pending = len;
        }

        StoreInput(in);
        range_ = range;
        code_ = code;
        state_ = state;
        reps_[0] = rep0;
        reps_[1] = rep1;
        reps_[2] = rep2;
        reps_[3] = rep3;
        pendingLen_ = pending;
        const size_t n = pos - start;
        pos_ = pos;
        total_ += n;
        produced_ += n;
        if (lzma2_) chunkLeft_ -= static_cast<uint32_t>(n);
        return ok && !broken_;
    }

    using Model = Probabilities;

    ByteSource& source_;
    std::vector<uint8_t> input_;
    size_t inPos_ = 0;
    size_t inFill_ = 0;
    uint64_t limit_ = 0;  // packed bytes left in the LZMA2 chunk, when limited_
    bool limited_ = false;
    bool broken_ = false;

    uint32_t range_ = 0xFFFFFFFFu;
    uint32_t code_ = 0;

    std::vector<uint8_t> window_;
    const size_t windowLimit_;
    size_t pos_ = 0;
    size_t outPos_ = 0;
    uint64_t total_ = 0;  // bytes since the last dictionary reset

    const uint64_t unpackSize_;
    bool ended_ = false;  // the end byte of a stream read until it
    const bool lzma2_;
    Model model_{};
    std::vector<Prob> literal_;
    uint32_t lc_ = 0;
    uint32_t lpMask_ = 0;
    uint32_t pbMask_ = 0;
    uint32_t state_ = 0;
    uint32_t reps_[4] = {0, 0, 0, 0};
    uint32_t pendingLen_ = 0;
    uint64_t produced_ = 0;
    uint32_t chunkLeft_ = 0;
    bool uncompressed_ = false;
    bool started_ = false;
    bool needDictReset_ = true;
    bool needProperties_ = true;
    bool failed_ = false;
};
LzmaReader::LzmaReader(std::unique_ptr<Decoder> decoder) : decoder_(std::move(decoder)) {}
LzmaReader::~LzmaReader() = default;

std::unique_ptr<LzmaReader> LzmaReader::ForLzma(std::span<const uint8_t> properties,
                                                ByteSource& packed, uint64_t unpack_size) {
    if (properties.size() != 5) return nullptr;
    const uint32_t dict_size = properties[1] | uint32_t{properties[2]} << 8 |
                               uint32_t{properties[3]} << 16 | uint32_t{properties[4]} << 24;
    auto decoder =
        std::make_unique<Decoder>(packed, unpack_size, std::max(dict_size, 1u << 12), false);
    if (!decoder->SetProperties(properties[0], false)) return nullptr;
    return std::make_unique<LzmaReader>(std::move(decoder));
}

std::unique_ptr<LzmaReader> LzmaReader::ForLzma2(std::span<const uint8_t> properties,
                                                 ByteSource& packed, uint64_t unpack_size) {
    if (properties.size() != 1 || properties[0] > 40) return nullptr;
    auto decoder =
        std::make_unique<Decoder>(packed, unpack_size, Lzma2DictSize(properties[0]), true);
    return std::make_unique<LzmaReader>(std::move(decoder));
}

bool LzmaReader::Read(std::span<uint8_t> buffer, size_t& got) {
    return decoder_->Read(buffer, got);
}

bool LzmaReader::View(std::span<uint8_t> scratch, std::span<const uint8_t>& piece) {
    return decoder_->View(scratch.size(), piece);
}

bool LzmaDecode(std::span<const uint8_t, 5> properties, ByteSource& packed, uint64_t unpack_size,
                ByteSink& out) {
    auto reader = LzmaReader::ForLzma(properties, packed, unpack_size);
    if (!reader) return false;
    std::vector<uint8_t> buffer(size_t{1} << 16);
    while (true) {
        size_t got = 0;
        if (!reader->Read(buffer, got)) return false;
        if (got == 0) return true;
        if (!out.Write(std::span<const uint8_t>(buffer.data(), got))) return false;
    }
}

#undef LZMA_LENGTH
#undef LZMA_REVERSE_TREE
#undef LZMA_TREE
#undef LZMA_TREE_WALK
#undef LZMA_DECIDE_PICK
#undef LZMA_BIT
#undef LZMA_NORMALIZE

}  // namespace sz
