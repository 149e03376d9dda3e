#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "byte_io.h"
#include "lzma_encoder.h"

namespace sz {

struct Member {
    std::u16string name;         // relative path, either slash as separator
    uint32_t attributes = 0x20;  // Windows file attributes
    uint64_t mtime = 0;          // 100 ns units since 1601-01-01 UTC
    uint32_t dosTime = 0;        // the same moment in local time, DOS date << 16 | DOS time
    uint64_t sizeHint = 0;       // size when listed; the bytes read are what is stored
};

// Opens a member's data; nullptr means it cannot be read and is left out of the archive.
class MemberOpener {
  public:
    virtual ~MemberOpener() = default;
    virtual std::unique_ptr<ByteSource> Open(size_t index) = 0;
};

struct WriteResult {
    bool ok = true;
    std::string error;            // set when !ok; the sink's content is then unusable
    std::vector<size_t> skipped;  // members whose Open returned nullptr
    size_t stored = 0;            // members in the archive
};

struct SevenZipOptions {
    LzmaOptions lzma;
};

struct ZipOptions {
    int level = 9;
    // Sizes and offsets at or above this are written as ZIP64 records; lowered only in tests.
    uint64_t zip64Threshold = 0xFFFFFFFFu;
    // Hash chain limit at level 9: zlib's own 4096 costs much time for a fraction of a percent.
    int maxChain = 400;
};

// A 7z archive: one solid LZMA folder holding every non-empty member, empty members as empty
// streams.
WriteResult WriteSevenZip(std::span<const Member> members, MemberOpener& opener, ByteSink& sink,
                          const SevenZipOptions& options = {});

// A ZIP archive: Deflate through zlib, stored entries for empty members.
WriteResult WriteZip(std::span<const Member> members, MemberOpener& opener, ByteSink& sink,
                     const ZipOptions& options = {});

std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace sz
