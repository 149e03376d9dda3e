#pragma once
#include <cstddef>
#include <cstdint>

#include "backup/line_reader.hpp"

namespace fuzz {

// Hands out the bytes in pieces of a fixed size, so that line ends, CR look-ahead and UTF-8 units
// land on every side of a buffer refill.
class ChunkedSource final : public backup::ByteSource {
  public:
    ChunkedSource(const uint8_t* data, size_t size, size_t chunk) noexcept
        : data_(data), size_(size), chunk_(chunk == 0 ? 1 : chunk) {}

    size_t Read(uint8_t* buffer, size_t capacity) override {
        size_t count = size_ - offset_;
        if (count > chunk_) count = chunk_;
        if (count > capacity) count = capacity;
        for (size_t i = 0; i < count; ++i) buffer[i] = data_[offset_ + i];
        offset_ += count;
        return count;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t chunk_;
    size_t offset_ = 0;
};

}  // namespace fuzz
