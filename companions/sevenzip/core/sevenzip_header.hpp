// The container around the packed streams: 32 bytes reserved for the signature header at the
// start, the header after the packed streams, and the signature header pointing at it.
#pragma once

#include <cstdint>
#include <vector>

#include "byte_io.hpp"
#include "sevenzip_reader.hpp"

namespace sz::sevenzip {

// What the header lists. Folders in packed-stream order, one or more packed streams each;
// entries with streams in the folders' file order.
struct HeaderContent {
    std::vector<Folder> folders;
    std::vector<uint64_t> pack_sizes;
    std::vector<Entry> entries;
};

// Reserves the signature header's place; returns its offset in `start`.
bool ReserveSignatureHeader(ByteSink& sink, uint64_t& start);

// Writes the header after the packed streams and the signature header, which points at it, over
// the place reserved at `start`. An archive without entries has no header at all.
// The content is let go of once the header is made, before the header is packed.
bool WriteHeader(ByteSink& sink, uint64_t start, HeaderContent content);

}  // namespace sz::sevenzip
