#include "lha/crc16.hpp"

#include <array>

namespace lha {
namespace {

constexpr std::array<std::uint16_t, 256> MakeTable() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xA001u : c >> 1;
        table[i] = static_cast<std::uint16_t>(c);
    }
    return table;
}

constexpr auto kTable = MakeTable();

}  // namespace

std::uint16_t Crc16(std::span<const std::uint8_t> bytes, std::uint16_t crc) {
    unsigned c = crc;
    for (std::uint8_t b : bytes) c = (c >> 8) ^ kTable[(c ^ b) & 0xFFu];
    return static_cast<std::uint16_t>(c);
}

}  // namespace lha
