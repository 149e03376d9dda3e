#include "crc32.hpp"

#include <libdeflate.h>

namespace sz {
namespace {

constexpr uint32_t kPolynomial = 0xEDB88320;  // reflected: bit 31 is x^0

// a * b modulo the polynomial, both reflected.
uint32_t MultiplyModP(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t bit = uint32_t{1} << 31; bit != 0; bit >>= 1) {
        if ((a & bit) != 0) product ^= b;
        b = (b & 1) != 0 ? (b >> 1) ^ kPolynomial : b >> 1;
    }
    return product;
}

}  // namespace

uint32_t Crc32(uint32_t crc, std::span<const uint8_t> bytes) {
    return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

// Not zlib's crc32_combine: its length is a long, 32 bits on Windows, and a folder's files
// may pass 2 GiB.
uint32_t Crc32Combine(uint32_t first, uint32_t second, uint64_t second_size) {
    // first * x^(8 * second_size): the register's pre- and post-inversions cancel between the
    // two pieces, so shifting the first sum past the second's bytes is all that is left.
    uint32_t power = uint32_t{1} << 23;  // x^8
    uint32_t shift = uint32_t{1} << 31;  // x^0
    for (uint64_t n = second_size; n != 0; n >>= 1) {
        if ((n & 1) != 0) shift = MultiplyModP(shift, power);
        power = MultiplyModP(power, power);
    }
    return MultiplyModP(first, shift) ^ second;
}

}  // namespace sz
