// Whatever goes in must come back out of the strict decoder unchanged.
#include <algorithm>
#include <cstdlib>

#include "lha/lh5.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    std::vector<std::uint8_t> packed = lha::Lh5Compress(input);
    lha::Lh5DecodeResult back = lha::Lh5Decompress(packed, size);
    if (!back.ok || !std::equal(back.bytes.begin(), back.bytes.end(), input.begin(), input.end())) {
        std::abort();
    }
    return 0;
}
