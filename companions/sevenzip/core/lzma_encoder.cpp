#include "lzma_encoder.hpp"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "lzma_model.hpp"

namespace sz {
namespace {

using namespace lzma;  // NOLINT(google-build-using-namespace)

constexpr uint32_t kMatchMaxLen = 273;
constexpr size_t kOutChunk = 1u << 16;

uint8_t PropertiesByte(const LzmaOptions& options) {
    return static_cast<uint8_t>((options.pb * 5 + options.lp) * 9 + options.lc);
}

// The MinGW build left the coding of each bit as a call where the native one inlines it, and
// under the Windows calling convention every such call saves and restores registers: the hot
// path is marked to be inlined on both.
class RangeEncoder {
  public:
    // With a sink the bytes go out in pieces of kOutChunk; without one they stay in the buffer
    // until Take (an LZMA2 chunk is at most 64 KiB packed).
    explicit RangeEncoder(ByteSink* sink)
        : sink_(sink), buffer_(std::make_unique<uint8_t[]>(kOutChunk * 2)) {}

    // Literal bits and most others are close to random, so a branch on the bit would be
    // mispredicted about every second time: both ways are taken by masks.
    [[gnu::always_inline]] void Bit(Prob& p, uint32_t bit) {
        const uint32_t mask = 0u - bit;
        const uint32_t bound = (range_ >> 11) * p;
        low_ += bound & mask;
        range_ = Select(bit, range_ - bound, bound);
        p = UpdatedProb(p, mask);
        if (range_ < kTopValue) {
            range_ <<= 8;
            ShiftLow();
        }
    }

    // A literal's eight bits, highest first, down the tree of `probs`.
    [[gnu::always_inline]] void Literal(Prob* probs, uint32_t byte) {
        uint32_t symbol = byte | 0x100u;
        for (int i = 0; i < 8; ++i) {
            Bit(probs[symbol >> 8], (symbol >> 7) & 1u);
            symbol <<= 1;
        }
    }

    // A literal after a match, coded against the byte the last distance points at: while their
    // bits agree the probabilities of the match byte's bit are used, from the first difference
    // on the plain ones. `offs` is 0x100 while they agree and 0 after.
    [[gnu::always_inline]] void MatchedLiteral(Prob* probs, uint32_t byte, uint32_t match_byte) {
        uint32_t symbol = byte | 0x100u;
        uint32_t offs = 0x100;
        for (int i = 0; i < 8; ++i) {
            match_byte <<= 1;
            const uint32_t match_bit = match_byte & offs;
            Bit(probs[offs + match_bit + (symbol >> 8)], (symbol >> 7) & 1u);
            symbol <<= 1;
            offs &= ~(match_byte ^ symbol);
        }
    }

    void DirectBits(uint32_t value, uint32_t count) {
        while (count-- > 0) {
            range_ >>= 1;
            low_ += range_ & (0u - ((value >> count) & 1u));
            if (range_ < kTopValue) {
                range_ <<= 8;
                ShiftLow();
            }
        }
    }

    [[gnu::always_inline]] void Tree(Prob* probs, uint32_t bits, uint32_t symbol) {
        uint32_t m = 1;
        while (bits-- > 0) {
            const uint32_t bit = (symbol >> bits) & 1u;
            Bit(probs[m], bit);
            m = (m << 1) | bit;
        }
    }

    [[gnu::always_inline]] void ReverseTree(Prob* probs, uint32_t bits, uint32_t symbol) {
        uint32_t m = 1;
        for (uint32_t i = 0; i < bits; ++i) {
            const uint32_t bit = symbol & 1u;
            symbol >>= 1;
            Bit(probs[m], bit);
            m = (m << 1) | bit;
        }
    }

    // What the stream would take if it were finished now.
    uint64_t PendingSize() const { return used_ + cacheSize_ + 4; }

    bool Finish() {
        for (int i = 0; i < 5; ++i) ShiftLow();
        return sink_ == nullptr || Drain();
    }

    // The finished bytes of a stream without a sink; starts the next one.
    std::span<const uint8_t> Take() const { return {buffer_.get(), used_}; }
    void Restart() {
        used_ = 0;
        low_ = 0;
        range_ = 0xFFFFFFFFu;
        cache_ = 0;
        cacheSize_ = 1;
    }

    bool Ok() const { return ok_; }

  private:
    // `if1` when `bit` is 1, else `if0`. The range waits on this after each multiplication: a
    // conditional move on the bit (known long before) adds one cycle to that chain, the masks
    // the compilers make of a plain ?: add three.
    [[gnu::always_inline]] static uint32_t Select(uint32_t bit, uint32_t if1, uint32_t if0) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
        __asm__(
            "testl %[bit], %[bit]\n\t"
            "cmovnzl %[one], %[out]"
            : [out] "+r"(if0)
            : [bit] "r"(bit), [one] "r"(if1)
            : "cc");
        return if0;
#else
        return bit != 0 ? if1 : if0;
#endif
    }

    void ShiftLow() {
        if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
            const auto carry = static_cast<uint8_t>(low_ >> 32);
            uint8_t temp = cache_;
            do {
                if (used_ == kOutChunk * 2) Drain();
                buffer_[used_++] = static_cast<uint8_t>(temp + carry);
                temp = 0xFF;
            } while (--cacheSize_ != 0);
            cache_ = static_cast<uint8_t>(low_ >> 24);
            if (used_ >= kOutChunk && sink_ != nullptr) Drain();
        }
        ++cacheSize_;
        low_ = (low_ & 0x00FFFFFFu) << 8;
    }

    bool Drain() {
        if (sink_ == nullptr) return ok_;  // a chunk never grows this far
        if (ok_ && used_ > 0) ok_ = sink_->Write(std::span<const uint8_t>(buffer_.get(), used_));
        used_ = 0;
        return ok_;
    }

    ByteSink* sink_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t used_ = 0;
    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    uint8_t cache_ = 0;
    uint64_t cacheSize_ = 1;
    bool ok_ = true;
};

[[gnu::always_inline]] inline void EncodeLength(RangeEncoder& rc, LengthProbabilities& p,
                                                uint32_t len, uint32_t pos_state) {
    len -= 2;
    if (len < 8) {
        rc.Bit(p.choice, 0);
        rc.Tree(p.low[pos_state], 3, len);
    } else if (len < 16) {
        rc.Bit(p.choice, 1);
        rc.Bit(p.choice2, 0);
        rc.Tree(p.mid[pos_state], 3, len - 8);
    } else {
        rc.Bit(p.choice, 1);
        rc.Bit(p.choice2, 1);
        rc.Tree(p.high, 8, len - 16);
    }
}

struct Model : Probabilities {};

uint32_t PosSlot(uint32_t dist) {
    if (dist < 4) return dist;
    const auto top = static_cast<uint32_t>(31 - std::countl_zero(dist));
    return 2 * top + ((dist >> (top - 1)) & 1u);
}

uint32_t Read32(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

uint32_t Read16(const uint8_t* p) {
    uint16_t v = 0;
    std::memcpy(&v, p, 2);
    return v;
}

// Candidates a bucket of four-byte strings holds: the depth, as a power of two from 4 to 16.
uint32_t BucketWays(const LzmaOptions& options) {
    return std::clamp(std::bit_ceil(std::max(options.chain_depth, 1u)), 4u, 16u);
}

// Buckets in proportion to the dictionary, so that a bucket's candidates span about one
// dictionary: with fewer, other strings of the same hash push the useful ones out.
uint32_t BucketBits(const LzmaOptions& options, uint32_t table_size) {
    if (options.hash_bits != 0) return options.hash_bits;
    const auto log = static_cast<uint32_t>(std::bit_width(std::max(table_size, 1u)) - 1);
    const auto ways = static_cast<uint32_t>(std::countr_zero(BucketWays(options)));
    const uint32_t shrunk = log > options.table_shrink ? log - options.table_shrink : 0;
    return std::clamp(shrunk, 16u, 22u) - ways;
}

// Newest first: the oldest candidate falls out. The bucket is one or two cache lines, so
// an insertion costs one miss, where a hash chain costs two. The shift goes through registers:
// a call to the C library's memmove per position cost a fifth of the encoder under Wine.
template <uint32_t Ways>
void PushCandidate(uint32_t* bucket, uint32_t pos) {
    if constexpr (Ways >= 8) {
        // In pieces of four, the last one overlapping the one before: the fewest moves.
        constexpr uint32_t kPieces = (Ways + 2) / 4;
        uint32_t kept[kPieces][4];
        for (uint32_t i = 0; i < kPieces; ++i) {
            std::memcpy(kept[i], bucket + std::min(4 * i, Ways - 5), 16);
        }
        for (uint32_t i = kPieces; i-- > 0;) {
            std::memcpy(bucket + 1 + std::min(4 * i, Ways - 5), kept[i], 16);
        }
    } else {
        uint32_t kept[Ways - 1];
        std::memcpy(kept, bucket, sizeof(kept));
        std::memcpy(bucket + 1, kept, sizeof(kept));
    }
    bucket[0] = pos;
}

uint32_t MatchLen(const uint8_t* a, const uint8_t* b, uint32_t limit) {
    uint32_t len = 0;
    while (len + 8 <= limit) {
        uint64_t x = 0;
        uint64_t y = 0;
        std::memcpy(&x, a + len, 8);
        std::memcpy(&y, b + len, 8);
        if (x != y) {
            return len + static_cast<uint32_t>(std::countr_zero(x ^ y) >> 3);
        }
        len += 8;
    }
    while (len < limit && a[len] == b[len]) ++len;
    return len;
}

class Encoder {
  public:
    // A raw LZMA stream of everything `in` yields, to `out`.
    Encoder(ByteSource& in, ByteSink& out, const LzmaOptions& options)
        : Encoder(&in, &out, options,
                  static_cast<size_t>(options.dict_size) * 2 + (1u << 20) + kMatchMaxLen,
                  options.dict_size) {}

    // The encoder of LZMA2 blocks, one after another through the same tables (StartBlock), for
    // blocks whose tables take up to `table_size` dictionary bytes.
    Encoder(const LzmaOptions& options, uint32_t table_size)
        : Encoder(nullptr, nullptr, options, 0, table_size) {
        options_ = options;
    }

    // One LZMA2 block: `block` after its first `history` bytes, as chunks appended to `chunks`.
    // Without history the first chunk resets the dictionary. With it, the history is what the
    // decoder holds already, so matches reach into it and only the model starts afresh. The
    // block becomes the window; Release hands it back.
    void StartBlock(std::vector<uint8_t>& block, size_t history, std::vector<uint8_t>& chunks) {
        // What the tables hold of the last block is put out of reach by moving the positions on
        // by more than a dictionary past it. Writing the tables afresh instead (5 MB a block)
        // cost a tenth of the encoder's time under Wine, whose allocator returns such blocks
        // to the system, so that every block paid its pages' faults again.
        const uint64_t next = uint64_t{posBias_} + end_ + dictSize_;
        if (next + block.size() + dictSize_ >= rebaseAt_) {
            std::fill(head3_.begin(), head3_.end(), 0u);
            std::fill(buckets_.begin(), buckets_.end(), 0u);
            posBias_ = 1;
        } else if (end_ > 0) {
            posBias_ = static_cast<uint32_t>(next);
        }
        const auto table_size =
            static_cast<uint32_t>(std::min<size_t>(options_.dict_size, block.size()));
        hashShift_ = 32 - BucketBits(options_, table_size);
        window_.swap(block);
        end_ = window_.size();
        eof_ = true;
        chunks_ = &chunks;
        chunkCount_ = 0;
        needProperties_ = false;
        needStateReset_ = false;
        resetDictionary_ = true;
        cur_ = 0;
        pos_ = 0;
        chunkStart_ = 0;
        ResetState();
        rc_.Restart();
        if (history > 0) {
            resetDictionary_ = false;
            // Every block before this one may have gone out stored, so that no chunk has stated
            // the properties yet: the first compressed chunk of each block states them (a byte).
            needProperties_ = true;
            needStateReset_ = true;
            InsertHistory(std::min(history, end_ - std::min<size_t>(end_, 3)));
            cur_ = history;
            pos_ = history;
            chunkStart_ = history;
        }
    }

    void Release(std::vector<uint8_t>& block) { block.swap(window_); }

    // Before its last kHistoryNear bytes the history goes in every fourth position and into the
    // buckets only: a match found there a few bytes late costs about as much as one found in
    // time, and the three-byte heads serve only near the block. Every position of the history
    // took a tenth of the encoder's time, each insert a cache miss; every second one against every
    // fourth wrote 0.02 % less on the host-like programs and records.
    void InsertHistory(size_t history) {
        if (!findMatches_) return;
        const size_t older = history - std::min(history, kHistoryNear);
        if (chainDepth_ != 0) {
            // Nothing waits on an insert, so the prefetch may run far ahead.
            constexpr size_t kAhead = 32;
            for (size_t i = 0; i < older; i += 4) {
                if (i + kAhead + 4 <= end_) __builtin_prefetch(Bucket(&window_[i + kAhead]));
                Push(Bucket(&window_[i]), Pos32(i));
            }
        }
        InsertRange(older, history);
    }

    Encoder(ByteSource* in, ByteSink* out, const LzmaOptions& options, size_t window_size,
            uint32_t table_size)
        : in_(in),
          rc_(out),
          dictSize_(options.dict_size),
          niceLen_(std::min(options.nice_len, kMatchMaxLen)),
          chainDepth_(std::min(options.chain_depth, BucketWays(options))),
          ways_(BucketWays(options)),
          waysLog_(static_cast<uint32_t>(std::countr_zero(ways_))),
          hashShift_(32 - BucketBits(options, table_size)),
          rebaseAt_(options.rebase_at),
          window_(window_size),
          findMatches_(options.find_matches),
          frame_(options.find_matches ? 0 : options.frame),
          hash3Shift_(32 - std::clamp(options.head3_bits, 1u, 24u)),
          head3_(findMatches_ && options.head3_bits != 0 ? size_t{1} << (32 - hash3Shift_) : 0, 0),
          // Without candidates to search the buckets would only be written.
          buckets_(findMatches_ && options.chain_depth != 0
                       ? (size_t{ways_} << BucketBits(options, table_size)) + kBucketAlign
                       : 0,
                   0),
          lc_(options.lc),
          lpMask_((1u << options.lp) - 1),
          pbMask_((1u << options.pb) - 1),
          properties_(PropertiesByte(options)),
          model_(std::make_unique<Model>()),
          literal_(size_t{0x300} << (options.lc + options.lp)) {
        const auto misalign = reinterpret_cast<uintptr_t>(buckets_.data()) % 64 / sizeof(uint32_t);
        bucket0_ = buckets_.data() + (misalign == 0 ? 0 : kBucketAlign - misalign);
        ResetState();
    }

    bool Run(uint64_t& consumed) {
        if (!Fill()) return false;
        if (end_ == 0) {
            consumed = 0;
            return true;
        }
        uint32_t pending_len = 0;
        uint32_t pending_dist = 0;
        bool have_pending = false;
        while (true) {
            if (end_ - cur_ < kMatchMaxLen && !eof_ && !Fill()) return false;
            if (chunks_ != nullptr && (pos_ - chunkStart_ >= kChunkUnpacked - kMatchMaxLen ||
                                       rc_.PendingSize() >= kChunkPacked - 32)) {
                EndChunk();
            }
            if (cur_ == end_) break;
            const auto avail = static_cast<uint32_t>(std::min<size_t>(end_ - cur_, kMatchMaxLen));
            uint32_t main_len = 0;
            uint32_t main_dist = 0;
            if (have_pending) {
                main_len = pending_len;
                main_dist = pending_dist;
                have_pending = false;
            } else {
                main_len = FindMatch(avail, main_dist);
            }

            const uint8_t* p = &window_[cur_];
            uint32_t rep_len = 0;
            uint32_t rep_index = 0;
            // Every repeat distance is one a match took within the coded bytes, or the 1 of a fresh
            // model: only the very first byte has nothing behind it.
            if (avail >= 2 && pos_ > 0) {
                // Which repeats start with this position's two bytes, found without a branch per
                // repeat: on data that seldom repeats those branches went either way.
                // Without a match search the repeats hold at most two distances, 1 and the
                // frame's (each repeat taken comes first), so the first one or two answer for all.
                const uint32_t here = Read16(p);
                const uint32_t reps = findMatches_ ? 4 : (frame_ != 0 ? 2 : 1);
                uint32_t hits = 0;
                for (uint32_t r = 0; r < reps; ++r) {
                    const uint32_t there = Read16(p - (uint64_t{reps_[r]} + 1));
                    hits |= static_cast<uint32_t>(there == here) << r;
                }
                while (hits != 0) {
                    const auto r = static_cast<uint32_t>(std::countr_zero(hits));
                    hits &= hits - 1;
                    const uint32_t len = MatchLen(p, p - (uint64_t{reps_[r]} + 1), avail);
                    if (len > rep_len) {
                        rep_len = len;
                        rep_index = r;
                    }
                }
            }

            if (rep_len >= niceLen_ || (rep_len >= 2 && rep_len + 1 >= main_len) ||
                (rep_len >= 2 && rep_len + 2 >= main_len && main_dist > (1u << 9)) ||
                (rep_len >= 3 && rep_len + 3 >= main_len && main_dist > (1u << 15))) {
                EncodeRep(rep_index, rep_len);
                Skip(rep_len - 1);
                continue;
            }
            if (main_len == 3 && main_dist > (1u << 14)) main_len = 0;
            if (frame_ != 0 && reps_[0] != frame_ - 1 && avail >= 2 && pos_ >= frame_ &&
                Read16(p) == Read16(p - frame_)) {
                EncodeMatch(frame_, 2);
                Skip(1);
                continue;
            }
            if (main_len < 2) {
                // In sound a byte as a frame before is cheaper as a one-byte repeat after a
                // literal too: the high bytes of slow samples often are.
                const bool short_rep = pos_ > reps_[0] && p[0] == p[-int64_t{reps_[0]} - 1];
                if (short_rep && (state_ >= 7 || frame_ != 0)) {
                    EncodeShortRep();
                } else {
                    EncodeLiteral();
                }
                continue;
            }
            if (main_len < niceLen_ && avail > main_len) {
                uint32_t next_dist = 0;
                const uint32_t next_len = FindMatchAt(cur_ + 1, avail - 1, next_dist);
                // A literal now pays when the next position starts a longer match, one as long
                // but nearer, one a byte shorter but far nearer, or a repeat nearly as long.
                if (next_len > main_len + 1 ||
                    (next_len == main_len + 1 && (next_dist >> 7) <= main_dist) ||
                    (next_len >= main_len && next_dist < main_dist) ||
                    (next_len + 1 >= main_len && main_len >= 3 && next_dist < (main_dist >> 7)) ||
                    RepLenAt(cur_ + 1, avail - 1, main_len - 1) + 1 >= main_len) {
                    EncodeLiteral();
                    pending_len = next_len;
                    pending_dist = next_dist;
                    have_pending = true;
                    continue;
                }
                EncodeMatch(main_dist, main_len);
                cur_ += 1;  // the next position is already in the tables
                pos_ += 1;
                Skip(main_len - 2);
                continue;
            }
            EncodeMatch(main_dist, main_len);
            Skip(main_len - 1);
        }
        consumed = pos_;
        if (chunks_ != nullptr) {
            if (pos_ > chunkStart_) EndChunk();
            return true;
        }
        return rc_.Finish();
    }

  private:
    static constexpr uint32_t kChunkUnpacked = 1u << 21;
    static constexpr uint32_t kChunkPacked = 1u << 16;
    static constexpr uint32_t kStoredChunk = 1u << 16;
    static constexpr size_t kHistoryNear = size_t{1} << 16;

    void ResetState() {
        auto* probs = reinterpret_cast<Prob*>(model_.get());
        std::fill(probs, probs + sizeof(Model) / sizeof(Prob), Prob{kBitModelTotal / 2});
        std::fill(literal_.begin(), literal_.end(), Prob{kBitModelTotal / 2});
        state_ = 0;
        reps_[0] = reps_[1] = reps_[2] = reps_[3] = 0;
    }

    // Closes the LZMA2 chunk of the bytes since chunkStart_, which are still in the window.
    // Where LZMA does not make them smaller they go stored, and since the decoder then never
    // sees the symbols this model learnt from, both sides start the next chunk afresh.
    void EndChunk() {
        rc_.Finish();
        const auto packed = rc_.Take();
        const auto unpacked = static_cast<uint32_t>(pos_ - chunkStart_);
        const uint8_t* data = &window_[cur_ - unpacked];
        auto& out = *chunks_;
        if (packed.size() < unpacked && packed.size() <= kChunkPacked) {
            uint8_t control = 0x80;
            if (chunkCount_ == 0 && resetDictionary_) {
                control = 0xE0;
            } else if (needProperties_) {
                control = 0xC0;
            } else if (needStateReset_) {
                control = 0xA0;
            }
            out.push_back(static_cast<uint8_t>(control | ((unpacked - 1) >> 16)));
            out.push_back(static_cast<uint8_t>((unpacked - 1) >> 8));
            out.push_back(static_cast<uint8_t>(unpacked - 1));
            out.push_back(static_cast<uint8_t>((packed.size() - 1) >> 8));
            out.push_back(static_cast<uint8_t>(packed.size() - 1));
            if (control >= 0xC0) out.push_back(properties_);
            out.insert(out.end(), packed.begin(), packed.end());
            needProperties_ = false;
            needStateReset_ = false;
        } else {
            for (uint32_t done = 0; done < unpacked;) {
                const uint32_t n = std::min(unpacked - done, kStoredChunk);
                // A stored chunk that resets the dictionary also asks for properties again.
                const bool reset = chunkCount_ == 0 && done == 0 && resetDictionary_;
                if (reset) needProperties_ = true;
                out.push_back(reset ? 0x01 : 0x02);
                out.push_back(static_cast<uint8_t>((n - 1) >> 8));
                out.push_back(static_cast<uint8_t>(n - 1));
                out.insert(out.end(), data + done, data + done + n);
                done += n;
            }
            needStateReset_ = true;
            ResetState();
        }
        ++chunkCount_;
        chunkStart_ = pos_;
        rc_.Restart();
    }

    uint32_t Pos32(size_t index) const { return posBias_ + static_cast<uint32_t>(index); }

    // Keeps one dictionary of history before cur_ and reads until the window is full.
    bool Fill() {
        if (eof_) return true;
        if (end_ == window_.size()) {
            const size_t keep_from = cur_ > dictSize_ ? cur_ - dictSize_ : 0;
            if (keep_from == 0) return true;
            std::memmove(window_.data(), window_.data() + keep_from, end_ - keep_from);
            cur_ -= keep_from;
            end_ -= keep_from;
            posBias_ += static_cast<uint32_t>(keep_from);
            if (posBias_ >= rebaseAt_) Rebase();
        }
        while (end_ < window_.size()) {
            size_t got = 0;
            if (!in_->Read(std::span<uint8_t>(window_.data() + end_, window_.size() - end_), got)) {
                return false;
            }
            if (got == 0) {
                eof_ = true;
                break;
            }
            end_ += got;
        }
        return true;
    }

    // Table entries are positions plus a bias; 0 means "none". Lowering the bias keeps them
    // within 32 bits on inputs of any length.
    void Rebase() {
        const uint32_t sub = posBias_ - 1;
        auto lower = [sub](std::vector<uint32_t>& table) {
            for (auto& v : table) v = v > sub ? v - sub : 0;
        };
        lower(head3_);
        lower(buckets_);
        posBias_ -= sub;
    }

    uint32_t Hash4(const uint8_t* p) const { return (Read32(p) * 2654435761u) >> hashShift_; }
    uint32_t Hash3(const uint8_t* p) const {
        return ((Read32(p) & 0xFFFFFFu) * 506832829u) >> hash3Shift_;
    }

    // The tables are far larger than the caches and each position's entries lie at random, so
    // fetching a later position's bucket while this one is coded hides most of the wait (on the
    // host-like records 10-15 % of the encoder's time, the output unchanged).
    static constexpr size_t kPrefetchAhead = 4;
    void Prefetch(size_t index) const { PrefetchAt(index + kPrefetchAhead); }
    void PrefetchAt(size_t index) const {
        if (end_ < index + 4 || !findMatches_) return;
        const uint8_t* p = &window_[index];
        if (chainDepth_ != 0) __builtin_prefetch(Bucket(p));
        if (!head3_.empty()) __builtin_prefetch(&head3_[Hash3(p)]);
    }

    uint32_t* Bucket(const uint8_t* p) const { return &bucket0_[size_t{Hash4(p)} << waysLog_]; }

    void Push(uint32_t* bucket, uint32_t pos) const {
        if (ways_ == 8) {
            PushCandidate<8>(bucket, pos);
        } else if (ways_ == 16) {
            PushCandidate<16>(bucket, pos);
        } else {
            PushCandidate<4>(bucket, pos);
        }
    }

    // Positions [from, to) into the tables, in order, each with four bytes or more before the
    // window's end. A run's hashes are all taken and its entries fetched before the first is
    // written: the fetches overlap, and no hash is taken twice (a prefetch a few positions ahead
    // of each insert took every hash twice).
    void InsertRange(size_t from, size_t to) {
        if (!findMatches_) return;
        constexpr size_t kRun = 32;
        uint32_t* const head3 = head3_.data();
        const bool heads = !head3_.empty();
        const bool buckets = chainDepth_ != 0;
        uint32_t third[kRun];
        uint32_t* bucket[kRun];
        while (from < to) {
            const size_t n = std::min(to - from, kRun);
            const uint8_t* const p = &window_[from];
            for (size_t k = 0; k < n; ++k) {
                if (heads) {
                    third[k] = Hash3(p + k);
                    __builtin_prefetch(&head3[third[k]]);
                }
                if (buckets) {
                    bucket[k] = Bucket(p + k);
                    __builtin_prefetch(bucket[k]);
                }
            }
            const uint32_t pos = Pos32(from);
            for (size_t k = 0; k < n; ++k) {
                const uint32_t at = pos + static_cast<uint32_t>(k);
                if (heads) head3[third[k]] = at;
                if (buckets) Push(bucket[k], at);
            }
            from += n;
        }
    }

    // Inside a long match only the positions near its ends go into the tables: the middle ones
    // would mostly find the same match again. On records this cost under 0.01 % of the size.
    void Skip(uint32_t count) {
        constexpr uint32_t kEdge = 16;
        const size_t first = cur_ + 1;
        const size_t after = first + count;
        cur_ = after;
        pos_ += count + 1;
        const size_t limit = end_ - std::min<size_t>(end_, 3);
        if (count <= 2 * kEdge) {
            InsertRange(first, std::min(after, limit));
        } else {
            InsertRange(first, std::min(first + kEdge, limit));
            InsertRange(after - kEdge, std::min(after, limit));
        }
        // The next positions to be searched.
        for (size_t k = 0; k < kPrefetchAhead; ++k) PrefetchAt(cur_ + k);
    }

    uint32_t FindMatch(uint32_t avail, uint32_t& dist) { return FindMatchAt(cur_, avail, dist); }

    // The longest repeat at `index`, up to `limit`; 0 when none reaches two bytes.
    uint32_t RepLenAt(size_t index, uint32_t avail, uint32_t limit) const {
        const uint8_t* p = &window_[index];
        const uint64_t pos = pos_ + (index - cur_);
        uint32_t best = 0;
        limit = std::min(limit, avail);
        if (limit < 2) return 0;
        for (const uint32_t rep : reps_) {
            const uint64_t d = uint64_t{rep} + 1;
            if (d > pos) continue;
            const uint8_t* q = p - d;
            if (p[0] != q[0] || p[1] != q[1]) continue;
            best = std::max(best, MatchLen(p, q, limit));
        }
        return best;
    }

    // Returns the longest match found (0 when shorter than 3) and its 1-based distance.
    uint32_t FindMatchAt(size_t index, uint32_t avail, uint32_t& dist) {
        dist = 0;
        if (avail < 4 || !findMatches_) return 0;
        const uint8_t* p = &window_[index];
        const uint32_t pos = Pos32(index);
        // In locals: the stores into the tables could alias the fields, which were read again
        // after each.
        const uint32_t dict = dictSize_;
        const uint32_t nice = niceLen_;
        uint32_t depth = chainDepth_;
        uint32_t best_len = 0;
        uint32_t best_dist = 0;
        Prefetch(index);

        // No two-byte matches are looked for: their own table cost more time than the bytes they
        // saved (on the host-like records they saved none, on programs 0.15 %).
        // Entries are positions before this one, newest first in a bucket; 0, for none, lies
        // below every position, so one compare tells whether an entry is within reach.
        const uint32_t lowest = pos > dict ? pos - dict + 1 : 1;
        if (!head3_.empty()) {
            uint32_t& head3 = head3_[Hash3(p)];
            const uint32_t cand3 = head3;
            head3 = pos;
            if (cand3 >= lowest) {
                const uint8_t* q = p - (pos - cand3);
                if (q[0] == p[0] && q[1] == p[1] && q[2] == p[2]) {
                    best_len = MatchLen(p, q, avail);
                    best_dist = pos - cand3;
                }
            }
        }

        if (depth != 0) {
            uint32_t* bucket = Bucket(p);
            uint32_t cands[16];
            // Whole quarters of a cache line (a bucket holds at least four): no library call.
            for (uint32_t k = 0; k < depth; k += 4) std::memcpy(cands + k, bucket + k, 16);
            Push(bucket, pos);
            // The candidates do not depend on each other, so their bytes are fetched side by side.
            const uint32_t first = Read32(p);
            if (best_len >= nice || best_len == avail) depth = 0;
            // A candidate can only win when it holds the byte at the best length so far; the
            // window address of an entry is p - pos + entry, the same for all of them.
            uint8_t want = depth != 0 ? p[best_len] : 0;
            for (uint32_t k = 0; k < depth; ++k) {
                const uint32_t cand = cands[k];
                if (cand < lowest) break;
                const uint8_t* q = p + (int64_t{cand} - int64_t{pos});
                if (q[best_len] != want || Read32(q) != first) continue;
                const uint32_t len = MatchLen(p, q, avail);
                if (len <= best_len) continue;
                best_len = len;
                best_dist = pos - cand;
                if (len >= nice || len == avail) break;
                want = p[best_len];
            }
        }
        dist = best_dist;
        return best_len;
    }

    uint32_t PosState() const { return static_cast<uint32_t>(pos_) & pbMask_; }

    [[gnu::always_inline]] void EncodeLiteral() {
        const uint8_t byte = window_[cur_];
        const uint32_t prev = pos_ > 0 ? window_[cur_ - 1] : 0;
        rc_.Bit(model_->is_match[state_][PosState()], 0);
        const uint32_t context =
            ((static_cast<uint32_t>(pos_) & lpMask_) << lc_) + (prev >> (8 - lc_));
        Prob* probs = &literal_[size_t{0x300} * context];
        if (state_ < 7) {
            rc_.Literal(probs, byte);
        } else {
            rc_.MatchedLiteral(probs, byte, window_[cur_ - reps_[0] - 1]);
        }
        state_ = state_ < 4 ? 0 : (state_ < 10 ? state_ - 3 : state_ - 6);
        ++cur_;
        ++pos_;
    }

    [[gnu::always_inline]] void EncodeMatch(uint32_t dist1, uint32_t len) {
        const uint32_t pos_state = PosState();
        rc_.Bit(model_->is_match[state_][pos_state], 1);
        rc_.Bit(model_->is_rep[state_], 0);
        EncodeLength(rc_, model_->length, len, pos_state);
        const uint32_t dist = dist1 - 1;
        const uint32_t slot = PosSlot(dist);
        rc_.Tree(model_->pos_slot[std::min(len - 2, 3u)], 6, slot);
        if (slot >= 4) {
            const uint32_t footer_bits = (slot >> 1) - 1;
            const uint32_t base = (2 | (slot & 1u)) << footer_bits;
            const uint32_t reduced = dist - base;
            if (slot < kEndPosModelIndex) {
                rc_.ReverseTree(model_->pos_special + base - slot, footer_bits, reduced);
            } else {
                rc_.DirectBits(reduced >> 4, footer_bits - 4);
                rc_.ReverseTree(model_->align, 4, reduced & 15u);
            }
        }
        reps_[3] = reps_[2];
        reps_[2] = reps_[1];
        reps_[1] = reps_[0];
        reps_[0] = dist;
        state_ = state_ < 7 ? 7 : 10;
    }

    [[gnu::always_inline]] void EncodeRep(uint32_t rep_index, uint32_t len) {
        const uint32_t pos_state = PosState();
        rc_.Bit(model_->is_match[state_][pos_state], 1);
        rc_.Bit(model_->is_rep[state_], 1);
        if (rep_index == 0) {
            rc_.Bit(model_->is_rep_g0[state_], 0);
            rc_.Bit(model_->is_rep0_long[state_][pos_state], 1);
        } else {
            rc_.Bit(model_->is_rep_g0[state_], 1);
            const uint32_t dist = reps_[rep_index];
            if (rep_index == 1) {
                rc_.Bit(model_->is_rep_g1[state_], 0);
            } else {
                rc_.Bit(model_->is_rep_g1[state_], 1);
                rc_.Bit(model_->is_rep_g2[state_], rep_index - 2);
                if (rep_index == 3) reps_[3] = reps_[2];
                reps_[2] = reps_[1];
            }
            reps_[1] = reps_[0];
            reps_[0] = dist;
        }
        EncodeLength(rc_, model_->rep_length, len, pos_state);
        state_ = state_ < 7 ? 8 : 11;
    }

    [[gnu::always_inline]] void EncodeShortRep() {
        const uint32_t pos_state = PosState();
        rc_.Bit(model_->is_match[state_][pos_state], 1);
        rc_.Bit(model_->is_rep[state_], 1);
        rc_.Bit(model_->is_rep_g0[state_], 0);
        rc_.Bit(model_->is_rep0_long[state_][pos_state], 0);
        state_ = state_ < 7 ? 9 : 11;
        ++cur_;
        ++pos_;
    }

    ByteSource* in_;
    RangeEncoder rc_;
    const uint32_t dictSize_;
    const uint32_t niceLen_;
    const uint32_t chainDepth_;
    const uint32_t ways_;
    const uint32_t waysLog_;
    uint32_t hashShift_;
    const uint32_t rebaseAt_;
    std::vector<uint8_t> window_;
    const bool findMatches_;
    const uint32_t frame_;
    const uint32_t hash3Shift_;
    std::vector<uint32_t> head3_;  // the newest position of each three-byte hash
    static constexpr size_t kBucketAlign = 64 / sizeof(uint32_t);
    std::vector<uint32_t> buckets_;
    uint32_t* bucket0_ = nullptr;
    const uint32_t lc_;
    const uint32_t lpMask_;
    const uint32_t pbMask_;
    const uint8_t properties_;
    std::unique_ptr<Model> model_;
    std::vector<Prob> literal_;
    LzmaOptions options_;
    std::vector<uint8_t>* chunks_ = nullptr;
    uint64_t chunkStart_ = 0;
    uint64_t chunkCount_ = 0;
    bool needProperties_ = false;
    bool needStateReset_ = false;
    bool resetDictionary_ = true;
    size_t cur_ = 0;
    size_t end_ = 0;
    uint32_t posBias_ = 1;
    bool eof_ = false;
    uint64_t pos_ = 0;
    uint32_t state_ = 0;
    uint32_t reps_[4] = {0, 0, 0, 0};
};

}  // namespace

std::array<uint8_t, 5> LzmaProperties(const LzmaOptions& options) {
    return {PropertiesByte(options), static_cast<uint8_t>(options.dict_size),
            static_cast<uint8_t>(options.dict_size >> 8),
            static_cast<uint8_t>(options.dict_size >> 16),
            static_cast<uint8_t>(options.dict_size >> 24)};
}

bool LzmaEncode(ByteSource& in, ByteSink& out, const LzmaOptions& options, uint64_t& consumed) {
    consumed = 0;
    Encoder encoder(in, out, options);
    return encoder.Run(consumed);
}

std::vector<uint8_t> LzmaCompress(std::span<const uint8_t> data, const LzmaOptions& options) {
    MemorySource in(data);
    MemorySink out;
    uint64_t consumed = 0;
    LzmaEncode(in, out, options, consumed);
    return std::move(out.data);
}

uint8_t Lzma2PropertyByte(uint32_t dict_size) {
    for (uint32_t p = 0; p < 40; ++p) {
        if (((2u | (p & 1u)) << (p / 2 + 11)) >= dict_size) return static_cast<uint8_t>(p);
    }
    return 40;
}

size_t Lzma2BlockSize(const LzmaOptions& options) {
    if (options.lzma2_block != 0) return options.lzma2_block;
    // Four dictionaries cost under 1 % against one stream; 8 MiB keeps two threads' blocks,
    // tables and output within 64 MiB.
    return std::clamp<size_t>(size_t{options.dict_size} * 4, size_t{1} << 21, size_t{1} << 23);
}

namespace {

// Reads up to `size` bytes into `block` after its first `keep` bytes.
bool ReadFull(ByteSource& in, std::vector<uint8_t>& block, size_t keep, size_t size) {
    block.resize(keep + size);
    size_t have = keep;
    while (have < block.size()) {
        size_t got = 0;
        if (!in.Read(std::span<uint8_t>(block.data() + have, block.size() - have), got)) {
            return false;
        }
        if (got == 0) break;
        have += got;
    }
    block.resize(have);
    return true;
}

void EncodeBlock(std::unique_ptr<Encoder>& encoder, std::vector<uint8_t>& block, size_t history,
                 const LzmaOptions& options, uint32_t table_size, std::vector<uint8_t>& chunks) {
    chunks.clear();
    if (!encoder) encoder = std::make_unique<Encoder>(options, table_size);
    encoder->StartBlock(block, history, chunks);
    uint64_t consumed = 0;
    encoder->Run(consumed);
    encoder->Release(block);
}

// How much of the stream before a block its encoder is given: one dictionary, so that blocks
// cost little against one stream. Decoders take positions modulo 16 from the start of the
// stream or of the last state reset, so the history keeps that alignment or is not used.
size_t HistoryFor(const LzmaOptions& options, size_t block_size) {
    const size_t history = options.dict_size;
    if (history % 16 != 0 || block_size % 16 != 0 || history > block_size) return 0;
    return history;
}

// The blocks of a series of streams, each taken by whichever thread comes free first: one
// thread at a time reads the next block (the sources are read in order, and reading means file
// reads, sums and filters) while the others encode theirs, and the packed blocks go out in input
// order. A fixed round of one block per thread made the faster core wait for the slower one at
// every block and left both idle while the next round was read; a stream that had to end before
// the next began left one idle for its last block. A thread may run ahead of the oldest
// unwritten block by at most `threads` blocks, which bounds the packed blocks waiting.
class BlockPipeline {
  public:
    BlockPipeline(std::span<StreamJob> jobs, ByteSink& out, unsigned threads,
                  SeriesWatcher* watcher)
        : jobs_(jobs), out_(out), threads_(threads), watcher_(watcher), starts_(jobs.size()) {
        for (const StreamJob& job : jobs) {
            // Stored bytes need no history and no tables, and are put out in small blocks: a
            // thread runs ahead through them while a costly block before is still encoded.
            const size_t block_size = job.store ? size_t{1} << 18 : Lzma2BlockSize(job.options);
            const size_t history = job.store ? 0 : HistoryFor(job.options, block_size);
            const auto table_size = static_cast<uint32_t>(
                std::min<size_t>(job.options.dict_size, history + block_size));
            shapes_.push_back({block_size, history, table_size});
        }
        for (StreamJob& job : jobs_) job.consumed = job.packed = 0;
        all_read_ = jobs.empty();
    }

    bool Run() {
        Work(true);
        for (auto& helper : helpers_) helper.join();
        if (failed_ && watcher_ != nullptr) watcher_->Stopped();
        return !failed_;
    }

  private:
    struct Shape {
        size_t block_size;
        size_t history;
        uint32_t table_size;
    };

    struct Block {
        size_t job = 0;
        bool last = false;  // of its stream
        size_t kept = 0;    // bytes of history before the block's own
        std::vector<uint8_t> bytes;
    };

    struct Packed {
        size_t job = 0;
        bool last = false;
        std::vector<uint8_t> chunks;
        uint64_t consumed = 0;
    };

    void Work(bool caller) {
        std::unique_ptr<Encoder> encoder;  // its tables sized for the largest block of its stream
        size_t encoder_job = 0;
        Block block;
        Packed packed;
        uint64_t index = 0;
        while (Take(block, index)) {
            // Helpers only once a second block is sure to come: a thread costs a good deal
            // under Wine, and most folders are smaller than a block.
            if (caller && helpers_.empty() && threads_ > 1 && !AllRead()) {
                for (unsigned t = 1; t < threads_; ++t)
                    helpers_.emplace_back([this] { Work(false); });
            }
            const StreamJob& job = jobs_[block.job];
            packed.job = block.job;
            packed.last = block.last;
            packed.consumed = block.bytes.size() - block.kept;
            if (packed.consumed == 0) {
                packed.chunks.clear();
            } else if (job.store) {
                // Copied, not swapped: a block's buffer, history and all, is larger than any
                // packed block, and would stay so among the spares.
                packed.chunks.assign(block.bytes.begin(), block.bytes.end());
            } else {
                if (encoder && encoder_job != block.job) encoder.reset();
                encoder_job = block.job;
                EncodeBlock(encoder, block.bytes, block.kept, job.options,
                            shapes_[block.job].table_size, packed.chunks);
            }
            if (!Put(index, packed)) break;
        }
    }

    bool AllRead() {
        const std::lock_guard lock(read_mutex_);
        return all_read_;
    }

    // Reads the next block, after its history, into `block`: the last block of a stream may be
    // empty. False when every stream has been read or the series has failed.
    bool Take(Block& block, uint64_t& index) {
        const std::lock_guard read(read_mutex_);
        if (all_read_) return false;
        index = next_block_;
        {
            std::unique_lock lock(write_mutex_);
            // The block `written_` is being encoded by another thread, which needs no lock held
            // here to put it out.
            written_cv_.wait(lock,
                             [this] { return failed_ || next_block_ <= written_ + threads_; });
            if (failed_) return false;
        }
        if (source_ == nullptr) {
            source_ = jobs_[job_].begin();
            tail_.clear();
        }
        const Shape& shape = shapes_[job_];
        block.job = job_;
        block.bytes.assign(tail_.begin(), tail_.end());
        block.kept = tail_.size();
        if (!ReadFull(*source_, block.bytes, block.kept, shape.block_size)) {
            all_read_ = true;
            Fail();
            return false;
        }
        const size_t got = block.bytes.size() - block.kept;
        block.last = got < shape.block_size;
        if (block.last) {
            source_ = nullptr;
            all_read_ = ++job_ == jobs_.size();
        } else if (shape.history > 0 && block.bytes.size() >= shape.history) {
            tail_.assign(block.bytes.end() - static_cast<std::ptrdiff_t>(shape.history),
                         block.bytes.end());
        }
        ++next_block_;
        return true;
    }

    // Writes the block if its turn has come, with the blocks that waited for it; otherwise
    // keeps it (`packed` then starts anew with a spare buffer).
    bool Put(uint64_t index, Packed& packed) {
        const std::lock_guard lock(write_mutex_);
        if (failed_) return false;
        if (index != written_) {
            waiting_.emplace(index, std::move(packed));
            packed = {};
            if (!spares_.empty()) {
                packed.chunks = std::move(spares_.back());
                spares_.pop_back();
            }
            return true;
        }
        bool ok = Write(packed);
        for (auto next = waiting_.begin(); ok && next != waiting_.end() && next->first == written_;
             next = waiting_.erase(next)) {
            ok = Write(next->second);
            spares_.push_back(std::move(next->second.chunks));
        }
        if (!ok) {
            failed_ = true;
            waiting_.clear();
            spares_.clear();
        }
        written_cv_.notify_all();
        return ok;
    }

    bool Write(const Packed& packed) {
        StreamJob& job = jobs_[packed.job];
        if (job.packed == 0) starts_[packed.job] = out_.Position();
        if (!out_.Write(packed.chunks)) return false;
        job.consumed += packed.consumed;
        job.packed += packed.chunks.size();
        if (packed.last && !job.store && !(job.omit_if_empty && job.consumed == 0)) {
            const uint8_t end = 0x00;
            if (!out_.Write(std::span<const uint8_t>(&end, 1))) return false;
            ++job.packed;
        }
        ++written_;
        if (watcher_ != nullptr) {
            if (!out_.Flush()) return false;
            watcher_->Written(packed.job, starts_[packed.job], out_.Position(), packed.last);
        }
        return true;
    }

    void Fail() {
        {
            const std::lock_guard lock(write_mutex_);
            failed_ = true;
        }
        written_cv_.notify_all();
    }

    std::span<StreamJob> jobs_;
    ByteSink& out_;
    const unsigned threads_;
    SeriesWatcher* const watcher_;
    std::vector<uint64_t> starts_;  // per stream: where its first byte went
    std::vector<Shape> shapes_;
    std::vector<std::thread> helpers_;  // started and joined by the calling thread only

    std::mutex read_mutex_;  // the sources and what follows
    size_t job_ = 0;         // the stream being read
    ByteSource* source_ = nullptr;
    std::vector<uint8_t> tail_;  // the last bytes read, the history of the next block
    uint64_t next_block_ = 0;
    bool all_read_ = false;

    std::mutex write_mutex_;  // the sink, the jobs' counts and what follows
    std::condition_variable written_cv_;
    uint64_t written_ = 0;  // blocks put out
    bool failed_ = false;
    std::map<uint64_t, Packed> waiting_;  // finished before an earlier block
    std::vector<std::vector<uint8_t>> spares_;
};

}  // namespace

bool EncodeStreams(std::span<StreamJob> jobs, ByteSink& out, unsigned threads,
                   SeriesWatcher* watcher) {
    BlockPipeline pipeline(jobs, out, std::clamp(threads, 1u, 4u), watcher);
    return pipeline.Run();
}

bool Lzma2Encode(ByteSource& in, ByteSink& out, const LzmaOptions& options, unsigned threads,
                 uint64_t& consumed) {
    StreamJob job;
    job.begin = [&in] { return &in; };
    job.options = options;
    const bool ok = EncodeStreams(std::span(&job, 1), out, threads);
    consumed = job.consumed;
    return ok;
}

std::vector<uint8_t> Lzma2Compress(std::span<const uint8_t> data, const LzmaOptions& options,
                                   unsigned threads) {
    MemorySource in(data);
    MemorySink out;
    uint64_t consumed = 0;
    Lzma2Encode(in, out, options, threads, consumed);
    return std::move(out.data);
}

}  // namespace sz
