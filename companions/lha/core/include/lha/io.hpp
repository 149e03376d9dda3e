#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// The archive code sees files only through these, so it stays free of any platform API and can be
// driven from memory in tests, fuzzers and benchmarks.
namespace lha {

class ByteSink {
  public:
    virtual ~ByteSink() = default;
    virtual bool Write(std::span<const std::uint8_t> bytes) = 0;
};

// The archive being written: members are written in place and their headers patched afterwards.
class ArchiveOutput : public ByteSink {
  public:
    virtual std::optional<std::uint64_t> Tell() = 0;
    virtual bool Seek(std::uint64_t offset) = 0;
    // Cuts the output at the current position.
    virtual bool TruncateHere() = 0;
};

// A file to be stored: read front to back, possibly twice.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Number of bytes read, 0 at the end, nullopt on a read error.
    virtual std::optional<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
    virtual bool Rewind() = 0;
};

// An existing archive being updated.
class RandomAccessInput {
  public:
    virtual ~RandomAccessInput() = default;
    virtual std::optional<std::uint64_t> Size() = 0;
    virtual bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
};

}  // namespace lha
