// What every writer shares: the members to store, where their bytes come from, an existing
// archive to add to, and the result of a write.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "byte_io.hpp"

namespace sz {

constexpr uint32_t kFolderAttribute = 0x10;  // FILE_ATTRIBUTE_DIRECTORY

// A file, or a folder (kFolderAttribute set): a folder has no data and is never opened; its name
// has no trailing slash, each format adds its own. The fields run from the widest down, so that a
// list of many members holds no padding.
struct Member {
    std::u16string name;  // relative path, either slash as separator
    uint64_t mtime = 0;   // 100 ns units since 1601-01-01 UTC
    uint64_t atime = 0;   // last access and creation, the same units; 0 when unknown
    uint64_t ctime = 0;
    uint64_t size_hint = 0;      // size when listed; the bytes read are what is stored
    uint32_t attributes = 0x20;  // Windows file attributes
    uint32_t dos_time = 0;       // mtime in local time, DOS date << 16 | DOS time

    bool IsFolder() const { return (attributes & kFolderAttribute) != 0; }
};

// Opens a member's data; nullptr means it cannot be read and is left out of the archive.
class MemberOpener {
  public:
    virtual ~MemberOpener() = default;
    virtual std::unique_ptr<ByteSource> Open(size_t index) = 0;
    // Hands back a source that was opened only to look at the member's first bytes. An opener
    // may keep it and give it back, read from the start again, to the next Open of the member,
    // which then costs no second opening; by default it is closed here.
    virtual void HandBack(size_t /*index*/, std::unique_ptr<ByteSource> /*source*/) {}
};

enum class FailureKind : uint8_t {
    MemberUnreadable,      // `member` failed while its bytes were being read
    MemberGrew,            // `member` grew past what its ZIP local header had room for
    ArchiveUnwritable,     // the sink refused bytes
    ExistingUnreadable,    // ZIP: the existing archive failed while its entries were copied
    ExistingUncopyable,    // 7z: the existing archive's packed streams could not be copied
    OutOfMemory,           // the compressor could not start
    CompressionFailed,     // the compressor reported an error
    ArchiveNotUnderstood,  // the existing archive cannot be added to, for `reason`
};

// Why a write stopped. Texts for people are made by whoever shows the failure.
struct Failure {
    Failure(FailureKind failure_kind, size_t member_index = 0, std::string why = {})
        : kind(failure_kind), member(member_index), reason(std::move(why)) {}

    FailureKind kind;
    size_t member;       // with MemberUnreadable and MemberGrew: the member's index
    std::string reason;  // with ArchiveNotUnderstood: what the reader found, a short phrase

    friend bool operator==(const Failure&, const Failure&) = default;
};

struct WriteResult {
    std::optional<Failure> failure;  // set: the sink's content is unusable
    std::vector<size_t> skipped;     // members whose Open returned nullptr
    size_t stored = 0;               // members in the archive
    size_t kept = 0;                 // entries carried over from an existing archive

    bool Ok() const { return !failure; }
    // The existing archive could not be taken over; it is to be left as it is.
    bool ArchiveNotUnderstood() const {
        return failure && failure->kind == FailureKind::ArchiveNotUnderstood;
    }
};

inline WriteResult Failed(Failure failure) {
    WriteResult result;
    result.failure = std::move(failure);
    return result;
}

// An archive already on disk, read at any offset.
class ByteReader {
  public:
    virtual ~ByteReader() = default;
    virtual uint64_t Size() const = 0;
    // Fills the whole buffer from offset; false on a read error or when the data ends first.
    virtual bool ReadAt(uint64_t offset, std::span<uint8_t> buffer) = 0;
};

class MemoryReader final : public ByteReader {
  public:
    explicit MemoryReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint64_t Size() const override { return bytes_.size(); }
    bool ReadAt(uint64_t offset, std::span<uint8_t> buffer) override {
        if (offset > bytes_.size() || bytes_.size() - offset < buffer.size()) return false;
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), buffer.size(),
                    buffer.begin());
        return true;
    }

  private:
    std::span<const uint8_t> bytes_;
};

}  // namespace sz
