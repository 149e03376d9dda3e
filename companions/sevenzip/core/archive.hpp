#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "byte_io.hpp"
#include "lzma_encoder.hpp"

namespace sz {

struct Member {
    std::u16string name;         // relative path, either slash as separator
    uint32_t attributes = 0x20;  // Windows file attributes
    uint64_t mtime = 0;          // 100 ns units since 1601-01-01 UTC
    uint32_t dos_time = 0;       // the same moment in local time, DOS date << 16 | DOS time
    uint64_t size_hint = 0;      // size when listed; the bytes read are what is stored
};

// Opens a member's data; nullptr means it cannot be read and is left out of the archive.
class MemberOpener {
  public:
    virtual ~MemberOpener() = default;
    virtual std::unique_ptr<ByteSource> Open(size_t index) = 0;
};

struct WriteResult {
    bool ok = true;
    std::string error;                // set when !ok; the sink's content is then unusable
    std::vector<size_t> skipped;      // members whose Open returned nullptr
    size_t stored = 0;                // members in the archive
    size_t kept = 0;                  // entries carried over from an existing archive
    bool unreadable_archive = false;  // with !ok: the existing archive could not be taken over
};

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

// The key under which two stored names count as the same member: both slashes made "/" and
// letter case folded as the file system folds it. The portable default folds ASCII only; the
// DLL passes the system's own upper-casing.
using NameKey = std::u16string (*)(std::u16string_view name);
std::u16string AsciiNameKey(std::u16string_view name);

struct SevenZipOptions {
    LzmaOptions lzma;
};

struct ZipOptions {
    int level = 9;
    // Sizes and offsets at or above this are written as ZIP64 records; lowered only in tests.
    uint64_t zip64_threshold = 0xFFFFFFFFu;
    // Hash chain limit at level 9: zlib's own 4096 costs much time for a fraction of a percent.
    int max_chain = 400;
};

// A 7z archive: one solid LZMA folder holding every non-empty member, empty members as empty
// streams.
WriteResult WriteSevenZip(std::span<const Member> members, MemberOpener& opener, ByteSink& sink,
                          const SevenZipOptions& options = {});

// A ZIP archive: Deflate through zlib, stored entries for empty members.
WriteResult WriteZip(std::span<const Member> members, MemberOpener& opener, ByteSink& sink,
                     const ZipOptions& options = {});

// Adding to an archive that exists: the sink receives a new archive holding every entry of
// `existing` except those a stored member replaces (same key), followed by the members. A member
// that cannot be read is skipped and the existing entry of its name is kept. An existing archive
// that cannot be read, or holds data this writer cannot carry over, gives !ok with
// unreadableArchive set.
WriteResult UpdateSevenZip(ByteReader& existing, std::span<const Member> members,
                           MemberOpener& opener, ByteSink& sink, NameKey key = AsciiNameKey,
                           const SevenZipOptions& options = {});
WriteResult UpdateZip(ByteReader& existing, std::span<const Member> members, MemberOpener& opener,
                      ByteSink& sink, NameKey key = AsciiNameKey, const ZipOptions& options = {});

std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace sz
