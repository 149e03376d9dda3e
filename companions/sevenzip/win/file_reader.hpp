// An archive file on disk as the core reads it: at any offset, through the handle it is given.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <span>

#include "archive.hpp"

namespace sz_win {

class FileReader final : public sz::ByteReader {
  public:
    FileReader(HANDLE file, uint64_t size) : file_(file), size_(size) {}
    uint64_t Size() const override { return size_; }
    bool ReadAt(uint64_t offset, std::span<uint8_t> buffer) override {
        while (!buffer.empty()) {
            OVERLAPPED at{};
            at.Offset = static_cast<DWORD>(offset);
            at.OffsetHigh = static_cast<DWORD>(offset >> 32);
            DWORD n = 0;
            const auto want = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1u << 30));
            if (!ReadFile(file_, buffer.data(), want, &n, &at) || n == 0) return false;
            offset += n;
            buffer = buffer.subspan(n);
        }
        return true;
    }

  private:
    HANDLE file_;
    uint64_t size_;
};

}  // namespace sz_win
