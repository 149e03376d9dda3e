#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive.hpp"

namespace sz {

// One central directory record, with ZIP64 values already folded into the sizes and offset.
struct ZipEntry {
    std::string name;  // as stored: UTF-8 when flag 0x0800 is set, else the creator's code page
    uint16_t made_by = 20;
    uint16_t needed = 20;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t dos_time = 0;
    uint32_t crc = 0;
    uint64_t packed = 0;
    uint64_t size = 0;
    uint64_t offset = 0;  // of the local header
    uint16_t internal_attributes = 0;
    uint32_t external_attributes = 0;
    std::vector<uint8_t> extra;  // the central extra fields other than the ZIP64 one
    std::vector<uint8_t> comment;
    // Where the entry's bytes lie: local header, data and any data descriptor, copied as they are.
    uint64_t raw_start = 0;
    uint64_t raw_length = 0;
};

// Reads the central directory and locates every entry's bytes. Returns an empty error on
// success; any inconsistency (not a ZIP archive, spanned, truncated, overlapping entries) is an
// error, so that nothing is carried over from an archive that is not understood.
std::string ReadZipDirectory(ByteReader& archive, std::vector<ZipEntry>& entries);

// The same, entry by entry: `each` is handed every entry as soon as it is read and checked, and
// false from it stops the reading there (with no error). Nothing is kept from one entry to the
// next but where its bytes lie.
std::string VisitZipDirectory(ByteReader& archive, const std::function<bool(ZipEntry&)>& each);

// The stored name as UTF-16: UTF-8 when flagged so; otherwise each byte is taken as its own code
// point, which keeps ASCII names exact (the only ones the key has to match across writers).
std::u16string ZipEntryName(const ZipEntry& entry);

}  // namespace sz
