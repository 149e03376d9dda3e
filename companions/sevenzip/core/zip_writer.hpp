// Writing ZIP archives, new or added to.
#pragma once

#include <cstdint>
#include <span>

#include "archive.hpp"
#include "names.hpp"

namespace sz {

struct ZipOptions {
    int level = 9;
    // Sizes and offsets at or above this are written as ZIP64 records; lowered only in tests.
    uint64_t zip64_threshold = 0xFFFFFFFFu;
    // Hash chain limit at level 9: zlib's own 4096 costs much time for a fraction of a percent.
    int max_chain = 400;
};

// A ZIP archive: Deflate through zlib, stored entries for empty members.
WriteResult WriteZip(std::span<const Member> members, MemberOpener& opener, ByteSink& sink,
                     const ZipOptions& options = {});

// Adding to an archive that exists: the sink receives a new archive holding every entry of
// `existing` except those a stored member replaces (same key), and the members. A member that
// cannot be read is skipped and the existing entry of its name is kept. An existing archive that
// cannot be read fails with FailureKind::ArchiveNotUnderstood.
WriteResult UpdateZip(ByteReader& existing, std::span<const Member> members, MemberOpener& opener,
                      ByteSink& sink, NameKey key = AsciiNameKey, const ZipOptions& options = {});

}  // namespace sz
