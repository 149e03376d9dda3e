// The container around the packed streams: 32 bytes reserved for the signature header at the
// start, the header after the packed streams, and the signature header pointing at it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "byte_io.hpp"
#include "sevenzip_reader.hpp"

namespace sz::sevenzip {

// One entry of the header, its name, times and attributes read only while the header is written,
// from where they already are: an old entry of the archive added to, or a member (its
// modification time and attributes; every separator of its name stored as '/'). A list of many
// small files is not copied once more for its header.
struct EntrySource {
    uint32_t index = 0;  // into HeaderContent::old, or with `member` into HeaderContent::members
    bool member = false;
    bool has_stream = false;
    bool empty_file = false;  // without a stream: a file, not a folder
    bool anti = false;
};

// What the header lists. Folders in packed-stream order, one or more packed streams each;
// entries with streams in the folders' file order. `old` and `members` outlive the header.
struct HeaderContent {
    std::vector<Folder> folders;
    std::vector<uint64_t> pack_sizes;
    std::vector<EntrySource> entries;
    std::span<const Entry> old;
    std::span<const Member> members;
};

// Reserves the signature header's place; returns its offset in `start`.
bool ReserveSignatureHeader(ByteSink& sink, uint64_t& start);

// Writes the header after the packed streams and the signature header, which points at it, over
// the place reserved at `start`. An archive without entries has no header at all. A header large
// enough is packed as it is made, never held whole.
bool WriteHeader(ByteSink& sink, uint64_t start, const HeaderContent& content);

}  // namespace sz::sevenzip
