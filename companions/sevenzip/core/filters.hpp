// The reversible filters a 7z folder may run before its compressor: x86 branch conversion (coder
// 03 03 01 03) and byte delta (coder 03). Both are streaming and keep their state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "byte_io.hpp"

namespace sz {

// Relative CALL and JMP targets (E8, E9) become absolute on encoding, so that calls to one
// function look alike wherever they are; decoding turns them back.
class X86Filter {
  public:
    explicit X86Filter(bool encoding) : encoding_(encoding) {}

    // Converts what it can of `data`, the stream's next bytes, and returns how many of them are
    // final. The rest (at most four) must be handed in again, followed by more bytes; at the end
    // of the stream they stay as they are.
    size_t Convert(std::span<uint8_t> data);

  private:
    bool encoding_;
    uint32_t position_ = 0;    // the stream offset of data[0], modulo 2^32
    uint32_t mask_ = 0;        // which of the three bytes before the last opcode were opcodes
    uint32_t since_last_ = 4;  // bytes from the last opcode met to data[0], 4 meaning far
};

// Each byte minus (encoding) or plus (decoding) the byte `distance` places before it.
class DeltaFilter {
  public:
    DeltaFilter(uint32_t distance, bool encoding) : distance_(distance), encoding_(encoding) {}
    void Convert(std::span<uint8_t> data);

  private:
    uint32_t distance_;  // 1 .. 256
    bool encoding_;
    std::array<uint8_t, 256> history_{};  // the last bytes of the original data
    uint8_t at_ = 0;
};

enum class FilterKind : uint8_t { X86, Delta };

struct FilterSetting {
    FilterKind kind = FilterKind::X86;
    uint32_t distance = 1;  // Delta only
};

// The bytes of `inner` passed through a filter; the same class encodes and decodes.
std::unique_ptr<ByteSource> FilteredSource(ByteSource& inner, FilterSetting setting, bool encoding);

}  // namespace sz
