#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "byte_io.hpp"

namespace sz {

struct LzmaOptions {
    uint32_t dict_size = 1u << 18;  // a power of two, 4 KiB .. 1 GiB
    uint32_t nice_len = 32;         // a match this long is taken without looking further
    // Hash chain candidates examined per position. The walk is bound by memory latency: 4 takes
    // about 12% less time than 8 for under 3% more output.
    uint32_t chain_depth = 4;
    uint32_t hash_bits = 16;
    uint32_t rebase_at = 0x80000000u;  // lowered only in tests, to reach the rare path
};

// The five property bytes a reader needs: lc=3, lp=0, pb=2 and the dictionary size.
std::array<uint8_t, 5> LzmaProperties(const LzmaOptions& options);

// Compresses everything `in` yields into a raw LZMA stream without an end marker (the 7z
// header carries the unpacked size). Writes nothing at all when `in` is empty. `consumed`
// receives the number of bytes read. Returns false when reading or writing fails.
bool LzmaEncode(ByteSource& in, ByteSink& out, const LzmaOptions& options, uint64_t& consumed);

std::vector<uint8_t> LzmaCompress(std::span<const uint8_t> data, const LzmaOptions& options = {});

}  // namespace sz
