// The LZMA2 encoder and decoder on one file's bytes, timed inside the process, so that the same
// work can be set side by side natively and as a Windows program under Wine.
// Usage: coder_time FILE [THREADS [RUNS [DEPTH]]]
// Prints per run: CPU and wall seconds of the encoding and of the decoding, and the packed size.
// CT_FILTER=x86 or CT_FILTER=deltaN passes the bytes through that filter first (as a folder of
// that kind is); CT_LC, CT_LP, CT_PB, CT_NICE, CT_DICT_KIB, CT_BLOCK_KIB, CT_HASH_BITS, CT_SHRINK,
// CT_HEAD3 (bits of the three-byte heads, 0: none), CT_FIND (0: repeats only), CT_FRAME (with
// CT_FIND=0: a sound frame's bytes) try other settings.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "filters.hpp"
#include "lzma_decoder.hpp"
#include "lzma_encoder.hpp"
#include "sevenzip_update.hpp"
#include "timing.hpp"

using sz::bench::OwnCpu;
using sz::bench::WallNow;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: coder_time FILE [THREADS [RUNS [DEPTH]]]\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    std::vector<uint8_t> data{std::istreambuf_iterator<char>(file),
                              std::istreambuf_iterator<char>()};
    if (const char* filter = std::getenv("CT_FILTER")) {
        sz::FilterSetting setting;
        if (std::strncmp(filter, "delta", 5) == 0) {
            setting.kind = sz::FilterKind::Delta;
            setting.distance = static_cast<uint32_t>(std::strtoul(filter + 5, nullptr, 10));
        }
        sz::MemorySource raw(data);
        auto filtered = sz::FilteredSource(raw, setting, true);
        std::vector<uint8_t> converted;
        std::vector<uint8_t> buffer(1u << 16);
        size_t got = 1;
        while (got > 0 && filtered->Read(buffer, got)) {
            converted.insert(converted.end(), buffer.begin(),
                             buffer.begin() + static_cast<std::ptrdiff_t>(got));
        }
        data.swap(converted);
    }
    const unsigned threads =
        argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 1;
    const long runs = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 3;
    // The settings the 7z writer gives a folder of this size.
    sz::LzmaOptions options = sz::SevenZipOptions::DefaultLzma();
    while (options.dict_size > (64u << 10) && options.dict_size / 2 >= data.size()) {
        options.dict_size /= 2;
    }
    options.lzma2_block = std::max(2 * options.dict_size, 2u << 20);
    if (argc > 4) options.chain_depth = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    auto take = [](const char* name, uint32_t& field, unsigned shift) {
        if (const char* value = std::getenv(name)) {
            field = static_cast<uint32_t>(std::strtoul(value, nullptr, 10)) << shift;
        }
    };
    take("CT_LC", options.lc, 0);
    take("CT_LP", options.lp, 0);
    take("CT_PB", options.pb, 0);
    take("CT_NICE", options.nice_len, 0);
    take("CT_DICT_KIB", options.dict_size, 10);
    take("CT_BLOCK_KIB", options.lzma2_block, 10);
    take("CT_HASH_BITS", options.hash_bits, 0);
    take("CT_SHRINK", options.table_shrink, 0);
    take("CT_HEAD3", options.head3_bits, 0);
    uint32_t find = 1;
    take("CT_FIND", find, 0);
    options.find_matches = find != 0;
    take("CT_FRAME", options.frame, 0);
    const uint8_t property = sz::Lzma2PropertyByte(options.dict_size);
    for (long run = 0; run < runs; ++run) {
        double cpu = OwnCpu();
        double wall = WallNow();
        const std::vector<uint8_t> packed = sz::Lzma2Compress(data, options, threads);
        const double encode_cpu = OwnCpu() - cpu;
        const double encode_wall = WallNow() - wall;

        cpu = OwnCpu();
        wall = WallNow();
        sz::MemorySource source(packed);
        auto reader = sz::LzmaReader::ForLzma2(std::span(&property, 1), source, data.size());
        std::vector<uint8_t> buffer(1u << 18);
        size_t at = 0;
        bool same = reader != nullptr;
        while (same) {
            size_t got = 0;
            if (!reader->Read(buffer, got)) same = false;
            if (got == 0) break;
            same = same && at + got <= data.size() &&
                   std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got),
                              data.begin() + static_cast<std::ptrdiff_t>(at));
            at += got;
        }
        const double decode_cpu = OwnCpu() - cpu;
        const double decode_wall = WallNow() - wall;
        uint64_t digest = 14695981039346656037ull;  // of the packed bytes, to see a change
        for (const uint8_t b : packed) digest = (digest ^ b) * 1099511628211ull;
        std::printf("encode cpu %.3f wall %.3f  decode cpu %.3f wall %.3f  size %zu %s %016llx\n",
                    encode_cpu, encode_wall, decode_cpu, decode_wall, packed.size(),
                    same && at == data.size() ? "ok" : "MISMATCH",
                    static_cast<unsigned long long>(digest));
        if (!same || at != data.size()) return 1;
    }
    return 0;
}
