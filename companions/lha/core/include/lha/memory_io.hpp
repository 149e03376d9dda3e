// The byte interfaces over memory and over a range of an input: members decoded from a span,
// and the archives the tests, fuzzers and benchmarks write and read back without a file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lha/io.hpp"

namespace lha {

// Hands out the bytes of a span front to back; with `fail_at`, a read at or past that offset fails,
// as a file on a failing disk would.
class SpanSource final : public ByteSource {
  public:
    explicit SpanSource(std::span<const std::uint8_t> bytes, std::size_t fail_at = SIZE_MAX)
        : bytes_(bytes), fail_at_(fail_at) {}
    std::optional<std::size_t> Read(std::span<std::uint8_t> buffer) override {
        if (at_ >= fail_at_ && at_ < bytes_.size()) return std::nullopt;
        const std::size_t n =
            std::min({buffer.size(), bytes_.size() - at_, std::max(fail_at_, at_ + 1) - at_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
        at_ += n;
        return n;
    }
    bool Rewind() override {
        at_ = 0;
        return true;
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t fail_at_;
    std::size_t at_ = 0;
};

// `length` bytes of an input from `offset` on, front to back: one member's data.
class RangeSource final : public ByteSource {
  public:
    RangeSource(RandomAccessInput& in, std::uint64_t offset, std::uint64_t length)
        : in_(in), offset_(offset), length_(length) {}
    std::optional<std::size_t> Read(std::span<std::uint8_t> buffer) override {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length_ - at_));
        if (n > 0 && !in_.ReadAt(offset_ + at_, buffer.first(n))) return std::nullopt;
        at_ += n;
        return n;
    }
    bool Rewind() override {
        at_ = 0;
        return true;
    }

  private:
    RandomAccessInput& in_;
    std::uint64_t offset_;
    std::uint64_t length_;
    std::uint64_t at_ = 0;
};

// An archive in memory, written, patched and cut as a file is, and read back. Writes that would
// end past `fail_after` fail, as on a full disk.
class MemoryArchive final : public ArchiveOutput, public RandomAccessInput {
  public:
    MemoryArchive() = default;
    explicit MemoryArchive(std::span<const std::uint8_t> content)
        : bytes(content.begin(), content.end()) {}

    bool Write(std::span<const std::uint8_t> data) override {
        if (position + data.size() > fail_after) return false;
        if (position + data.size() > bytes.size()) bytes.resize(position + data.size());
        std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(position));
        position += data.size();
        return true;
    }
    std::optional<std::uint64_t> Tell() override { return position; }
    bool Seek(std::uint64_t offset) override {
        if (offset > bytes.size()) return false;
        position = static_cast<std::size_t>(offset);
        return true;
    }
    bool TruncateHere() override {
        bytes.resize(position);
        return true;
    }
    std::optional<std::uint64_t> Size() override { return bytes.size(); }
    bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
        if (offset > bytes.size() || out.size() > bytes.size() - offset) return false;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
        return true;
    }

    std::vector<std::uint8_t> bytes;
    std::size_t position = 0;
    std::size_t fail_after = SIZE_MAX;
};

}  // namespace lha
