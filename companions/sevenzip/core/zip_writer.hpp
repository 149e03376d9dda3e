// Writing ZIP archives, new or added to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "archive.hpp"
#include "names.hpp"

namespace sz {

struct ZipOptions {
    // The Deflate level for machine code; 10 and above parse near-optimally.
    int level = 10;
    // Sizes and offsets at or above this are written as ZIP64 records; lowered only in tests.
    uint64_t zip64_threshold = 0xFFFFFFFFu;
    // The level's match search, narrowed: at level 10 these keep nearly all of its gain over
    // lazy parsing at about half its time. 0 keeps the level's own.
    unsigned search_depth = 12;
    unsigned nice_length = 40;
    unsigned passes = 1;
    // A member is compressed in parts of this many bytes, which bounds the memory used; the
    // parts' outputs form one Deflate stream.
    size_t part_size = size_t{4} << 20;
    // The level for other data that compresses (records, text), if lower than `level`: there a
    // deep lazy search comes within a fraction of a percent of the near-optimal parse at about
    // half its time.
    int lazy_level = 8;
    // Its search depth, 0 for the level's own: records hold long chains of equal four-byte
    // starts, and past about 200 candidates the longer walks find little.
    unsigned lazy_depth = 200;
};

// A ZIP archive: Deflate, or stored entries for empty members and those that do not compress.
WriteResult WriteZip(std::span<const Member> members, MemberOpener& opener, ByteSink& sink,
                     const ZipOptions& options = {});

// Adding to an archive that exists: the sink receives a new archive holding every entry of
// `existing` except those a stored member replaces (same key), and the members. A member that
// cannot be read is skipped and the existing entry of its name is kept. An existing archive that
// cannot be read fails with FailureKind::ArchiveNotUnderstood.
WriteResult UpdateZip(ByteReader& existing, std::span<const Member> members, MemberOpener& opener,
                      ByteSink& sink, NameKey key = AsciiNameKey, const ZipOptions& options = {});

}  // namespace sz
