// Writing 7z archives. A new archive is an update of an empty one: both go through the same steps
// in sevenzip_update.cpp.
#pragma once

#include <span>

#include "archive.hpp"
#include "lzma_encoder.hpp"
#include "names.hpp"

namespace sz {

struct SevenZipOptions {
    LzmaOptions lzma;
};

// A 7z archive: one solid LZMA folder holding every non-empty member, empty members as empty
// streams.
WriteResult WriteSevenZip(std::span<const Member> members, MemberOpener& opener, ByteSink& sink,
                          const SevenZipOptions& options = {});

// Adding to an archive that exists: the sink receives a new archive holding every entry of
// `existing` except those a stored member replaces (same key), followed by the members. A member
// that cannot be read is skipped and the existing entry of its name is kept. An existing archive
// that cannot be read, or holds data this writer cannot carry over, fails with
// FailureKind::ArchiveNotUnderstood.
WriteResult UpdateSevenZip(ByteReader& existing, std::span<const Member> members,
                           MemberOpener& opener, ByteSink& sink, NameKey key = AsciiNameKey,
                           const SevenZipOptions& options = {});

}  // namespace sz
