// The CRC-32 of ZIP and 7z, with the processor's carry-less multiply where it has one: the
// writers and the read-back sum every byte several times over.
#pragma once

#include <cstdint>
#include <span>

namespace sz {

uint32_t Crc32(uint32_t crc, std::span<const uint8_t> bytes);

// The CRC-32 of two pieces one after the other, from the CRC of each and the length of the
// second: a whole stream's sum is checked against the sums of its files without a second pass.
uint32_t Crc32Combine(uint32_t first, uint32_t second, uint64_t second_size);

}  // namespace sz
