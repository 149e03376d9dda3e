// What the 7z reader and the header's builder share: the property ids and the number encoding.
#pragma once

#include <cstdint>
#include <vector>

#include "byte_io.hpp"

namespace sz::sevenzip {

// Property ids of the header.
constexpr uint8_t kEnd = 0x00;
constexpr uint8_t kHeader = 0x01;
constexpr uint8_t kArchiveProperties = 0x02;
constexpr uint8_t kAdditionalStreamsInfo = 0x03;
constexpr uint8_t kMainStreamsInfo = 0x04;
constexpr uint8_t kFilesInfo = 0x05;
constexpr uint8_t kPackInfo = 0x06;
constexpr uint8_t kUnPackInfo = 0x07;
constexpr uint8_t kSubStreamsInfo = 0x08;
constexpr uint8_t kSize = 0x09;
constexpr uint8_t kCrc = 0x0A;
constexpr uint8_t kFolder = 0x0B;
constexpr uint8_t kCodersUnPackSize = 0x0C;
constexpr uint8_t kNumUnPackStream = 0x0D;
constexpr uint8_t kEmptyStream = 0x0E;
// Like kAnti, holds one bit per entry without a stream, not per entry: with 5 entries of which 2
// lack a stream, 2 bits.
constexpr uint8_t kEmptyFile = 0x0F;
constexpr uint8_t kAnti = 0x10;
constexpr uint8_t kName = 0x11;
constexpr uint8_t kCTime = 0x12;
constexpr uint8_t kATime = 0x13;
constexpr uint8_t kMTime = 0x14;
constexpr uint8_t kAttributes = 0x15;
// Takes the place of kHeader as the first byte when the header itself is packed.
constexpr uint8_t kEncodedHeader = 0x17;

// The first byte's leading one bits count the bytes that follow.
inline void PutNumber(std::vector<uint8_t>& out, uint64_t value) {
    // Each extra byte adds seven bits of range: below 0x80 none is needed, below 0x4000 one.
    int extra = 0;
    while (extra < 8 && value >= (uint64_t{1} << (7 * (extra + 1)))) ++extra;
    // From 2^56 up the first byte has no room for value bits, and the shift by 8 * extra below
    // would be by 64, which is undefined.
    if (extra == 8) {
        out.push_back(0xFF);
        PutLe(out, value, 8);
        return;
    }
    // The cast keeps the low byte, `extra` ones from the top; the value's highest bits fill the
    // rest. 0x1234 gives extra 1, mask 0x80, bytes 92 34.
    const auto mask = static_cast<uint8_t>(0xFF00u >> extra);
    out.push_back(static_cast<uint8_t>(mask | (value >> (8 * extra))));
    PutLe(out, value, extra);
}

inline std::vector<uint8_t> BitVector(const std::vector<bool>& bits) {
    std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i) {
        // The first item is the highest bit: item 9 sets 0x40 in byte 1. Unused low bits stay
        // zero.
        if (bits[i]) out[i / 8] = static_cast<uint8_t>(out[i / 8] | (0x80u >> (i % 8)));
    }
    return out;
}

// The length precedes the data, so `data` must be complete here.
inline void PutProperty(std::vector<uint8_t>& out, uint64_t id, const std::vector<uint8_t>& data) {
    PutNumber(out, id);
    PutNumber(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
}

}  // namespace sz::sevenzip
