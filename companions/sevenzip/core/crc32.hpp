// The CRC-32 of ZIP and 7z, with the processor's carry-less multiply where it has one: the
// writers and the read-back sum every byte several times over.
#pragma once

#include <cstdint>
#include <span>

namespace sz {

uint32_t Crc32(uint32_t crc, std::span<const uint8_t> bytes);

}  // namespace sz
