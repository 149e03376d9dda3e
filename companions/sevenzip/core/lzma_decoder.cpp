#include "lzma_decoder.hpp"

#include <algorithm>
#include <vector>

#include "lzma_model.hpp"

namespace sz {
namespace {

using namespace lzma;  // NOLINT(google-build-using-namespace)

constexpr uint32_t kEndMarker = 0xFFFFFFFFu;

// Packed bytes, optionally limited to one LZMA2 chunk. Past the end it hands out zeros and
// remembers the fault, so the hot path needs no check per byte.
class Input {
  public:
    explicit Input(ByteSource& source) : source_(source), buffer_(size_t{1} << 16) {}

    uint8_t Next() {
        if (limited_) {
            if (limit_ == 0) {
                broken_ = true;
                return 0;
            }
            --limit_;
        }
        if (pos_ == end_) {
            size_t got = 0;
            if (broken_ || !source_.Read(buffer_, got) || got == 0) {
                broken_ = true;
                return 0;
            }
            pos_ = 0;
            end_ = got;
        }
        return buffer_[pos_++];
    }

    void Limit(uint64_t bytes) {
        limited_ = true;
        limit_ = bytes;
    }
    void Unlimit() { limited_ = false; }
    uint64_t LimitLeft() const { return limit_; }
    bool Broken() const { return broken_; }

  private:
    ByteSource& source_;
    std::vector<uint8_t> buffer_;
    size_t pos_ = 0;
    size_t end_ = 0;
    uint64_t limit_ = 0;
    bool limited_ = false;
    bool broken_ = false;
};

class RangeDecoder {
  public:
    explicit RangeDecoder(Input& in) : in_(in) {}

    bool Init() {
        range_ = 0xFFFFFFFFu;
        code_ = 0;
        const uint8_t first = in_.Next();
        for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | in_.Next();
        return first == 0 && !in_.Broken();
    }

    uint32_t Bit(Prob& p) {
        const uint32_t bound = (range_ >> 11) * p;
        uint32_t bit = 0;
        if (code_ < bound) {
            range_ = bound;
            p = static_cast<Prob>(p + ((kBitModelTotal - p) >> 5));
        } else {
            range_ -= bound;
            code_ -= bound;
            p = static_cast<Prob>(p - (p >> 5));
            bit = 1;
        }
        Normalize();
        return bit;
    }

    uint32_t Direct(uint32_t count) {
        uint32_t value = 0;
        while (count-- > 0) {
            range_ >>= 1;
            uint32_t bit = 0;
            if (code_ >= range_) {
                code_ -= range_;
                bit = 1;
            }
            value = (value << 1) | bit;
            Normalize();
        }
        return value;
    }

    uint32_t Tree(Prob* probs, uint32_t bits) {
        uint32_t m = 1;
        for (uint32_t i = 0; i < bits; ++i) m = (m << 1) | Bit(probs[m]);
        return m - (1u << bits);
    }

    uint32_t ReverseTree(Prob* probs, uint32_t bits) {
        uint32_t m = 1;
        uint32_t symbol = 0;
        for (uint32_t i = 0; i < bits; ++i) {
            const uint32_t bit = Bit(probs[m]);
            m = (m << 1) | bit;
            symbol |= bit << i;
        }
        return symbol;
    }

    uint32_t Literal(Prob* probs) {
        uint32_t symbol = 1;
        while (symbol < 0x100) symbol = (symbol << 1) | Bit(probs[symbol]);
        return symbol & 0xFFu;
    }

    // While the bits agree with the byte at the last distance, they have their own contexts.
    uint32_t MatchedLiteral(Prob* probs, uint32_t match_byte) {
        uint32_t symbol = 1;
        bool same = true;
        while (symbol < 0x100) {
            if (!same) {
                symbol = (symbol << 1) | Bit(probs[symbol]);
                continue;
            }
            const uint32_t match_bit = (match_byte >> 7) & 1u;
            match_byte <<= 1;
            const uint32_t bit = Bit(probs[((1 + match_bit) << 8) + symbol]);
            symbol = (symbol << 1) | bit;
            same = match_bit == bit;
        }
        return symbol & 0xFFu;
    }

  private:
    void Normalize() {
        if (range_ < kTopValue) {
            range_ <<= 8;
            code_ = (code_ << 8) | in_.Next();
        }
    }

    Input& in_;
    uint32_t range_ = 0xFFFFFFFFu;
    uint32_t code_ = 0;
};

uint32_t DecodeLength(RangeDecoder& rc, LengthProbabilities& p, uint32_t pos_state) {
    if (rc.Bit(p.choice) == 0) return 2 + rc.Tree(p.low[pos_state], 3);
    if (rc.Bit(p.choice2) == 0) return 10 + rc.Tree(p.mid[pos_state], 3);
    return 18 + rc.Tree(p.high, 8);
}

using Model = Probabilities;

// The history a match copies from. It starts small and grows up to the dictionary size, so a
// stream that claims a huge dictionary costs only what it really decodes.
class Window {
  public:
    explicit Window(uint64_t limit) : limit_(static_cast<size_t>(std::max<uint64_t>(limit, 1))) {}

    void Reset() {
        pos_ = 0;
        total_ = 0;
    }

    void Put(uint8_t byte) {
        if (pos_ == buffer_.size()) {
            if (buffer_.size() < limit_) {
                buffer_.resize(std::min(limit_, std::max(buffer_.size() * 2, size_t{1} << 16)));
            } else {
                pos_ = 0;
            }
        }
        buffer_[pos_++] = byte;
        ++total_;
    }

    // dist is 1-based and at most Available().
    uint8_t Get(uint64_t dist) const {
        return buffer_[pos_ >= dist ? pos_ - dist : buffer_.size() + pos_ - dist];
    }

    uint64_t Available() const { return std::min<uint64_t>(total_, limit_); }
    uint64_t Total() const { return total_; }

  private:
    std::vector<uint8_t> buffer_;
    size_t limit_;
    size_t pos_ = 0;
    uint64_t total_ = 0;
};

uint32_t Lzma2DictSize(uint8_t property) {
    if (property == 40) return 0xFFFFFFFFu;
    return (2u | (property & 1u)) << (property / 2 + 11);
}

}  // namespace

class LzmaReader::Decoder {
  public:
    Decoder(ByteSource& packed, uint64_t unpack_size, uint32_t dict_size, bool lzma2)
        : in_(packed),
          rc_(in_),
          window_(std::min<uint64_t>(dict_size, unpack_size)),
          unpackSize_(unpack_size),
          lzma2_(lzma2),
          model_(std::make_unique<Model>()) {}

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
        while (got < buffer.size() && produced_ < unpackSize_) {
            if (pendingLen_ > 0) {
                CopyMatch(buffer, got);
                continue;
            }
            if (lzma2_) {
                if (chunkLeft_ == 0) {
                    if (!NextChunk()) return Fail();
                    continue;
                }
                if (uncompressed_) {
                    const uint8_t byte = in_.Next();
                    if (in_.Broken()) return Fail();
                    Emit(byte, buffer, got);
                    continue;
                }
            } else if (!started_) {
                started_ = true;
                ResetState();
                if (!rc_.Init()) return Fail();
            }
            if (!DecodeSymbol(buffer, got) || in_.Broken()) return Fail();
        }
        return true;
    }

  private:
    bool Fail() {
        failed_ = true;
        return false;
    }

    void CopyMatch(std::span<uint8_t> buffer, size_t& got) {
        const auto n = static_cast<uint32_t>(
            std::min<uint64_t>({pendingLen_, buffer.size() - got, unpackSize_ - produced_}));
        const uint64_t dist = uint64_t{reps_[0]} + 1;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t byte = window_.Get(dist);
            window_.Put(byte);
            buffer[got++] = byte;
        }
        pendingLen_ -= n;
        produced_ += n;
        if (lzma2_) chunkLeft_ -= n;
    }

    void Emit(uint8_t byte, std::span<uint8_t> buffer, size_t& got) {
        window_.Put(byte);
        buffer[got++] = byte;
        ++produced_;
        if (lzma2_) --chunkLeft_;
    }

    void ResetState() {
        auto* probs = reinterpret_cast<Prob*>(model_.get());
        std::fill(probs, probs + sizeof(Model) / sizeof(Prob), Prob{kBitModelTotal / 2});
        std::fill(literal_.begin(), literal_.end(), Prob{kBitModelTotal / 2});
        state_ = 0;
        reps_[0] = reps_[1] = reps_[2] = reps_[3] = 0;
    }

    uint32_t Be16() {
        const uint32_t high = in_.Next();
        return (high << 8) | in_.Next();
    }

    // Reads an LZMA2 chunk header. Every LZMA chunk restarts the range decoder and must use up
    // exactly its packed size.
    bool NextChunk() {
        if (!uncompressed_ && started_ && in_.LimitLeft() != 0) return false;
        in_.Unlimit();
        const uint8_t control = in_.Next();
        if (control == 0x01 || control == 0x02) {
            if (control == 0x01) {
                window_.Reset();
                needDictReset_ = false;
            } else if (needDictReset_) {
                return false;
            }
            chunkLeft_ = Be16() + 1u;
            uncompressed_ = true;
            started_ = true;
            return !in_.Broken();
        }
        if (control < 0x80) return false;  // 0x00 ends the stream before the declared size
        chunkLeft_ = ((control & 0x1Fu) << 16) + Be16() + 1u;
        const uint32_t packed_size = Be16() + 1u;
        const uint32_t reset = (control >> 5) & 3u;
        if (reset == 3) {
            window_.Reset();
            needDictReset_ = false;
        } else if (needDictReset_) {
            return false;
        }
        if (reset >= 2) {
            if (!SetProperties(in_.Next(), true)) return false;
            needProperties_ = false;
        } else if (needProperties_) {
            return false;
        }
        if (in_.Broken()) return false;
        if (reset >= 1) ResetState();
        uncompressed_ = false;
        started_ = true;
        in_.Limit(packed_size);
        return rc_.Init();
    }

    uint32_t DecodeDistance(uint32_t len) {
        const uint32_t slot = rc_.Tree(model_->pos_slot[std::min(len - 2, 3u)], 6);
        if (slot < 4) return slot;
        const uint32_t footer_bits = (slot >> 1) - 1;
        uint32_t dist = (2u | (slot & 1u)) << footer_bits;
        if (slot < kEndPosModelIndex) {
            return dist + rc_.ReverseTree(model_->pos_special + dist - slot, footer_bits);
        }
        dist += rc_.Direct(footer_bits - 4) << 4;
        return dist + rc_.ReverseTree(model_->align, 4);
    }

    bool DecodeSymbol(std::span<uint8_t> buffer, size_t& got) {
        const auto pos_state = static_cast<uint32_t>(window_.Total()) & pbMask_;
        if (rc_.Bit(model_->is_match[state_][pos_state]) == 0) {
            DecodeLiteral(buffer, got);
            return true;
        }
        uint32_t len = 0;
        if (rc_.Bit(model_->is_rep[state_]) == 0) {
            len = DecodeLength(rc_, model_->length, pos_state);
            const uint32_t dist = DecodeDistance(len);
            if (dist == kEndMarker) return false;  // only the declared size ends the data
            reps_[3] = reps_[2];
            reps_[2] = reps_[1];
            reps_[1] = reps_[0];
            reps_[0] = dist;
            state_ = state_ < 7 ? 7 : 10;
        } else {
            if (rc_.Bit(model_->is_rep_g0[state_]) == 0) {
                if (rc_.Bit(model_->is_rep0_long[state_][pos_state]) == 0) {
                    if (uint64_t{reps_[0]} + 1 > window_.Available()) return false;
                    state_ = state_ < 7 ? 9 : 11;
                    Emit(window_.Get(uint64_t{reps_[0]} + 1), buffer, got);
                    return true;
                }
            } else {
                uint32_t dist = 0;
                if (rc_.Bit(model_->is_rep_g1[state_]) == 0) {
                    dist = reps_[1];
                } else {
                    if (rc_.Bit(model_->is_rep_g2[state_]) == 0) {
                        dist = reps_[2];
                    } else {
                        dist = reps_[3];
                        reps_[3] = reps_[2];
                    }
                    reps_[2] = reps_[1];
                }
                reps_[1] = reps_[0];
                reps_[0] = dist;
            }
            len = DecodeLength(rc_, model_->rep_length, pos_state);
            state_ = state_ < 7 ? 8 : 11;
        }
        if (uint64_t{reps_[0]} + 1 > window_.Available()) return false;
        if (lzma2_) {
            if (len > chunkLeft_) return false;
        } else {
            len = static_cast<uint32_t>(std::min<uint64_t>(len, unpackSize_ - produced_));
        }
        pendingLen_ = len;
        return true;
    }

    void DecodeLiteral(std::span<uint8_t> buffer, size_t& got) {
        const uint32_t prev = window_.Total() > 0 ? window_.Get(1) : 0;
        const uint32_t context =
            ((static_cast<uint32_t>(window_.Total()) & lpMask_) << lc_) + (prev >> (8 - lc_));
        Prob* probs = literal_.data() + size_t{0x300} * context;
        const bool matched = state_ >= 7 && uint64_t{reps_[0]} + 1 <= window_.Available();
        const uint32_t symbol = matched
                                    ? rc_.MatchedLiteral(probs, window_.Get(uint64_t{reps_[0]} + 1))
                                    : rc_.Literal(probs);
        state_ = state_ < 4 ? 0 : (state_ < 10 ? state_ - 3 : state_ - 6);
        Emit(static_cast<uint8_t>(symbol), buffer, got);
    }

    Input in_;
    RangeDecoder rc_;
    Window window_;
    const uint64_t unpackSize_;
    const bool lzma2_;
    std::unique_ptr<Model> model_;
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

}  // namespace sz
