#pragma once

#include <cstdint>
#include <span>

namespace lha::huffman {

constexpr int kEmpty = -2;
constexpr int kMultiple = -1;

// Builds a complete canonical code no longer than `max_length` bits for the symbols with a
// non-zero frequency. Returns kMultiple when a code was built, kEmpty when no symbol occurs, or
// the only symbol that occurs (its length is then 0: the stream names it once, in the table).
int Build(std::span<const std::uint32_t> freq, unsigned max_length, std::span<std::uint8_t> lengths,
          std::span<std::uint16_t> codes);

// Canonical codes from lengths: shorter codes first, equal lengths in symbol order.
void AssignCodes(std::span<const std::uint8_t> lengths, std::span<std::uint16_t> codes);

}  // namespace lha::huffman
