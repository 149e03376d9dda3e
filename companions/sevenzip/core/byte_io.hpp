#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sz {

// Where archive bytes go. WriteAt patches bytes already written (headers whose sizes are known
// only afterwards), so a sink is a seekable file or a memory block.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    virtual bool Write(std::span<const uint8_t> bytes) = 0;
    virtual bool WriteAt(uint64_t offset, std::span<const uint8_t> bytes) = 0;
    virtual uint64_t Position() const = 0;
    // Hands what was written so far on to the file, for a reader of the file to find.
    virtual bool Flush() { return true; }
};

// Where member bytes come from. Read sets got to 0 only at the end of the data.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual bool Read(std::span<uint8_t> buffer, size_t& got) = 0;
    // As Read into `scratch`, but a source that already holds its next bytes (a decoder's
    // history, a filter's buffer) hands them out where they are, no more than scratch.size() of
    // them: `piece` stays valid until the next call and is empty only at the end of the data.
    virtual bool View(std::span<uint8_t> scratch, std::span<const uint8_t>& piece) {
        size_t got = 0;
        piece = {};
        if (!Read(scratch, got)) return false;
        piece = scratch.first(got);
        return true;
    }
};

class MemorySink final : public ByteSink {
  public:
    bool Write(std::span<const uint8_t> bytes) override {
        data.insert(data.end(), bytes.begin(), bytes.end());
        return true;
    }
    bool WriteAt(uint64_t offset, std::span<const uint8_t> bytes) override {
        if (offset > data.size() || data.size() - offset < bytes.size()) return false;
        std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
        return true;
    }
    uint64_t Position() const override { return data.size(); }
    std::vector<uint8_t> data;
};

class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    bool Read(std::span<uint8_t> buffer, size_t& got) override {
        got = std::min(buffer.size(), bytes_.size() - offset_);
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_), got, buffer.begin());
        offset_ += got;
        return true;
    }

  private:
    std::span<const uint8_t> bytes_;
    size_t offset_ = 0;
};

// Little-endian; bytes beyond the eighth are zero, which writes runs of zero bytes.
inline void PutLe(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(i < 8 ? static_cast<uint8_t>(value >> (8 * i)) : uint8_t{0});
    }
}

}  // namespace sz
