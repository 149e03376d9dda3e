#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "byte_io.hpp"

namespace sz {

struct LzmaOptions {
    uint32_t dict_size = 1u << 18;  // a power of two, 4 KiB .. 1 GiB
    uint32_t nice_len = 32;         // a match this long is taken without looking further
    // Four-byte candidates examined per position (0 to 16): the newest ones of the position's
    // bucket. Against 7zz -mx=1 on the records of a host-like folder (its 256 KiB dictionary,
    // ours 1 MiB): 8 writes 3 % more at about 0.85x its encoding time, 16 1.3 % more at 1.05x.
    uint32_t chain_depth = 12;
    uint32_t hash_bits = 0;  // buckets of candidates, log2 (0: from the dictionary and the depth)
    // Without hash_bits: the buckets take 2^table_shrink times fewer than one slot per dictionary
    // byte. Programs lose little by it (their matches are mostly near), and a table that stays in
    // the caches costs far less per position.
    uint32_t table_shrink = 0;
    // The newest position of each three-byte hash, log2 of their number (0: none, so that no
    // match is shorter than four bytes).
    uint32_t head3_bits = 16;
    // false: no match search at all, only repeats of the last distances (sound, whose samples
    // seldom repeat: on the host-like folder's, searching wrote more, and took longer).
    bool find_matches = true;
    // Without a match search, for sound: the bytes of a sample's lane lie this far apart (0:
    // unknown). A byte equal to the one this far before goes out as a one-byte repeat, the
    // first two such bytes making the distance a repeat (on the host-like folder's sound, 0.9 %
    // fewer bytes).
    uint32_t frame = 0;
    uint32_t rebase_at = 0x80000000u;  // lowered only in tests, to reach the rare path
    // Input bytes per LZMA2 block (0: four dictionaries, 2 to 8 MiB). Each block starts with a
    // fresh model, its encoder given the dictionary before it as history, which is what lets
    // blocks be encoded side by side.
    uint32_t lzma2_block = 0;
    // The literal context (lc high bits of the previous byte, lp low bits of the position) and
    // the position bits of the other symbols. LZMA2 takes lc + lp <= 4.
    uint32_t lc = 3;
    uint32_t lp = 0;
    uint32_t pb = 2;
};

// The five property bytes a reader needs: lc, lp, pb and the dictionary size.
std::array<uint8_t, 5> LzmaProperties(const LzmaOptions& options);

// Compresses everything `in` yields into a raw LZMA stream without an end marker (the 7z
// header carries the unpacked size). Writes nothing at all when `in` is empty. `consumed`
// receives the number of bytes read. Returns false when reading or writing fails.
bool LzmaEncode(ByteSource& in, ByteSink& out, const LzmaOptions& options, uint64_t& consumed);

std::vector<uint8_t> LzmaCompress(std::span<const uint8_t> data, const LzmaOptions& options = {});

// The one property byte of an LZMA2 coder: the smallest dictionary size it can state that holds
// `dict_size`.
uint8_t Lzma2PropertyByte(uint32_t dict_size);

size_t Lzma2BlockSize(const LzmaOptions& options);

// Compresses everything `in` yields into an LZMA2 stream (the 7z coder 21) of blocks, each
// starting with a fresh model, `threads` of them encoded at a time (1 to 4), written in order,
// with the end byte. Memory: per thread a block and one dictionary before it, its packed chunks
// and the match tables (four bytes per dictionary byte); besides, up to `threads` packed blocks
// that finished before an earlier one. The threads live for the call.
bool Lzma2Encode(ByteSource& in, ByteSink& out, const LzmaOptions& options, unsigned threads,
                 uint64_t& consumed);

// One stream of a series that goes into one sink, one stream after another.
struct StreamJob {
    // Called, on whichever thread reads, once the stream before has been read to its end: the
    // source of this stream's bytes, which must live until the series ends.
    std::function<ByteSource*()> begin;
    LzmaOptions options;
    bool store = false;  // the bytes as they are: no chunks, no end byte
    // Nothing at all, not even the end byte, when the source yields no bytes: for a stream
    // whose container leaves an empty stream out, so that what follows starts where it looks.
    bool omit_if_empty = false;
    // Once the series has been written: the bytes read, and those written.
    uint64_t consumed = 0;
    uint64_t packed = 0;
};

// Told of a series' bytes as they reach the sink, on the thread that writes them, with the sink
// flushed: whatever lies before `end` may be read back from the file.
class SeriesWatcher {
  public:
    virtual ~SeriesWatcher() = default;
    // The stream `job` began at `start` and has been written up to `end`; `done` once its last
    // block is out.
    virtual void Written(size_t job, uint64_t start, uint64_t end, bool done) = 0;
    // The series stops short: nothing more will be written.
    virtual void Stopped() = 0;
};

// The streams of `jobs` in order, each as Lzma2Encode (or stored) would write it, the same bytes
// for any number of threads. A stream's blocks may be read and encoded while the stream before
// still ends, so that no core waits at the turn. `watcher`, when given, hears of every block.
bool EncodeStreams(std::span<StreamJob> jobs, ByteSink& out, unsigned threads,
                   SeriesWatcher* watcher = nullptr);

std::vector<uint8_t> Lzma2Compress(std::span<const uint8_t> data, const LzmaOptions& options = {},
                                   unsigned threads = 1);

}  // namespace sz
