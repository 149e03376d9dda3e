#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lha/io.hpp"

// Archives hold many small members, each written with a header patched afterwards and read back
// header by header. These put large buffers between that traffic and the files, so that the number
// of system calls follows the archive's size, not its member count.
namespace lha {

// Writes through a buffer that also takes the seeks back to a member's header; only what leaves
// the buffer reaches `raw`, which must start empty and positioned at 0.
class BufferedOutput final : public ArchiveOutput {
  public:
    explicit BufferedOutput(ArchiveOutput& raw, std::size_t capacity = std::size_t{1} << 20);
    bool Write(std::span<const std::uint8_t> bytes) override;
    std::optional<std::uint64_t> Tell() override { return base_ + at_; }
    bool Seek(std::uint64_t offset) override;
    bool TruncateHere() override;
    // Hands everything to `raw`, leaving it positioned at Tell().
    bool Flush();

  private:
    bool Drain();

    ArchiveOutput& raw_;
    std::size_t capacity_;
    std::vector<std::uint8_t> buffer_;  // the bytes from `base_` on, over what `raw` holds
    std::uint64_t base_ = 0;            // where `raw` is positioned
    std::size_t at_ = 0;                // the position, within the buffer
    std::uint64_t raw_end_ = 0;         // how long `raw` is
};

// Reads through a cache of the last block read: headers and small members cost no system call
// of their own.
class CachedInput final : public RandomAccessInput {
  public:
    explicit CachedInput(RandomAccessInput& raw, std::size_t capacity = std::size_t{1} << 18);
    std::optional<std::uint64_t> Size() override;
    bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override;

  private:
    RandomAccessInput& raw_;
    std::vector<std::uint8_t> cache_;
    std::uint64_t start_ = 0;  // offset of cache_[0]
    std::size_t length_ = 0;   // valid bytes in the cache
    std::optional<std::uint64_t> size_;
};

}  // namespace lha
