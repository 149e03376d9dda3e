#pragma once

#include <cstdint>
#include <span>

namespace lha {

// CRC-16 with the reflected polynomial 0xA001, starting from 0, as the format stores it for member
// data and headers.
std::uint16_t Crc16(std::span<const std::uint8_t> bytes, std::uint16_t crc = 0);

}  // namespace lha
