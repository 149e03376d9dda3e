// Writing 7z archives. A new archive is an update of an empty one: both go through the same steps
// in sevenzip_update.cpp.
#pragma once

#include <span>

#include "archive.hpp"
#include "lzma_encoder.hpp"
#include "names.hpp"
#include "sevenzip_kinds.hpp"

namespace sz {

class ReadBack;

struct SevenZipOptions {
    // lzma.dict_size is the largest dictionary a folder gets; each takes the smallest power of
    // two that holds its data.
    LzmaOptions lzma = DefaultLzma();

    static LzmaOptions DefaultLzma() {
        LzmaOptions options;
        options.dict_size = sevenzip::kMaxDictionary;
        // Eight candidates: on a host-like folder twelve wrote 0.2 % less, sixteen 0.4 % less,
        // each for about a tenth more time.
        options.chain_depth = 8;
        // Half the buckets: on its records 0.5 % more, for about a seventh less encoding time;
        // on 20 000 small icons no more at all.
        options.table_shrink = 1;
        return options;
    }

    // Told of the new folders' streams as they are written, to read them back meanwhile.
    ReadBack* read_back = nullptr;
};

// A 7z archive: a solid folder per kind of data (programs with the x86 filter, packed data
// stored, the rest compressed), empty members as empty streams.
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
