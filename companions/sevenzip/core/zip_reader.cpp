/*
 * Walks a ZIP archive from its end: the end record gives the directory, the directory gives the
 * entries, and each entry's offset leads to its local header. Both public readers run the same
 * template, which loads the directory as one block, resolves each record's ZIP64 values, measures
 * the entry's bytes in the archive and passes the entry to a callback. Errors travel as text, with
 * an empty string for success. Overlaps are looked for only after the last entry, so a callback
 * may already have received entries when an error comes back. Member data is neither decompressed
 * nor checked against its CRC.
 */
#include "zip_reader.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "names.hpp"

namespace sz {
namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kDescriptorSignature = 0x08074b50;
constexpr size_t kEndSize = 22;
constexpr size_t kLongestComment = 0xFFFF;

// Starts from the highest byte, so 50 4B 03 04 gives 0x04034b50. There is no bounds check: callers
// make sure that `bytes` bytes, at most 8, are there.
uint64_t Le(const uint8_t* p, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

// Reads little-endian fields from a block, refusing to go past its end.
class Fields {
  public:
    explicit Fields(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    bool Take(int bytes, uint64_t& value) {
        // `at_` never passes the end, so the subtraction cannot wrap. A refused read leaves both
        // the position and `value` as they were.
        if (bytes_.size() - at_ < static_cast<size_t>(bytes)) return false;
        value = Le(bytes_.data() + at_, bytes);
        at_ += static_cast<size_t>(bytes);
        return true;
    }
    bool TakeBytes(size_t count, std::span<const uint8_t>& out) {
        if (bytes_.size() - at_ < count) return false;
        out = bytes_.subspan(at_, count);
        at_ += count;
        return true;
    }
    size_t At() const { return at_; }

  private:
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

bool ReadBlock(ByteReader& archive, uint64_t offset, uint64_t length, std::vector<uint8_t>& out) {
    // Subtracting instead of adding keeps a huge offset or length from wrapping around. The test
    // comes before the resize, so a damaged length cannot ask for more memory than the archive's
    // own size.
    if (offset > archive.Size() || archive.Size() - offset < length) return false;
    out.resize(static_cast<size_t>(length));
    return archive.ReadAt(offset, out);
}

struct Directory {
    uint64_t count = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
    uint64_t end = 0;  // where the directory's end records begin: entries lie before it
};

std::string FindDirectory(ByteReader& archive, Directory& directory) {
    const uint64_t size = archive.Size();
    if (size < kEndSize) return "not a ZIP archive";
    // The end record lies within the last 22 + 65535 = 65557 bytes, since its comment length has
    // 16 bits.
    const uint64_t tail_length = std::min<uint64_t>(size, kEndSize + kLongestComment);
    std::vector<uint8_t> tail;
    if (!ReadBlock(archive, size - tail_length, tail_length, tail))
        return "cannot read the archive";
    // The last end record whose comment reaches exactly to the end of the file.
    size_t at = tail.size() - kEndSize + 1;
    bool found = false;
    while (at-- > 0) {
        if (Le(&tail[at], 4) == kEndSignature &&
            at + kEndSize + Le(&tail[at + 20], 2) == tail.size()) {
            found = true;
            break;
        }
    }
    if (!found) return "not a ZIP archive";
    const uint8_t* end = &tail[at];
    const uint64_t end_offset = size - tail_length + at;
    if (Le(end + 4, 2) != 0 || Le(end + 6, 2) != 0 || Le(end + 8, 2) != Le(end + 10, 2)) {
        return "the archive is spread over several disks";
    }
    directory.count = Le(end + 10, 2);
    directory.size = Le(end + 12, 4);
    directory.offset = Le(end + 16, 4);
    directory.end = end_offset;

    std::vector<uint8_t> locator;
    // The ZIP64 locator, if there is one, takes the 20 bytes right before the end record. Its
    // signature alone decides, whatever the end record's own fields hold.
    if (end_offset >= 20 && ReadBlock(archive, end_offset - 20, 20, locator) &&
        Le(locator.data(), 4) == kZip64LocatorSignature) {
        const uint64_t record_offset = Le(&locator[8], 8);
        std::vector<uint8_t> record;
        // The record's 56 fixed bytes must end at or before the locator. The first test keeps the
        // subtraction in the second from wrapping.
        if (record_offset > end_offset - 20 || end_offset - 20 - record_offset < 56 ||
            !ReadBlock(archive, record_offset, 56, record) ||
            Le(record.data(), 4) != kZip64EndSignature) {
            return "the archive's ZIP64 end record is damaged";
        }
        if (Le(&record[16], 4) != 0 || Le(&record[20], 4) != 0 ||
            Le(&record[24], 8) != Le(&record[32], 8)) {
            return "the archive is spread over several disks";
        }
        directory.count = Le(&record[32], 8);
        directory.size = Le(&record[40], 8);
        directory.offset = Le(&record[48], 8);
        directory.end = record_offset;
    }
    // The directory may end before its end records, but must not run into them.
    if (directory.offset > directory.end || directory.end - directory.offset < directory.size) {
        return "the archive's central directory is damaged";
    }
    return {};
}

// Takes the ZIP64 extra field's values for the fields marked 0xFFFFFFFF, and keeps the rest.
bool SplitExtra(std::span<const uint8_t> extra, ZipEntry& e, bool big_size, bool big_packed,
                bool big_offset) {
    Fields f(extra);
    while (f.At() < extra.size()) {
        uint64_t id = 0;
        uint64_t length = 0;
        std::span<const uint8_t> data;
        if (!f.Take(2, id) || !f.Take(2, length) || !f.TakeBytes(length, data)) {
            return false;
        }
        if (id != 0x0001) {
            // Steps back over the id and length just read, so the field is kept whole: 32 bytes of
            // data are copied as 36.
            const auto* begin = data.data() - 4;
            e.extra.insert(e.extra.end(), begin, data.data() + data.size());
            continue;
        }
        Fields z(data);
        // Only marked values are present, in this fixed order: if just the offset is marked, the
        // first 8 bytes are the offset.
        if (big_size && !z.Take(8, e.size)) return false;
        if (big_packed && !z.Take(8, e.packed)) return false;
        if (big_offset && !z.Take(8, e.offset)) return false;
        // Cleared once filled, so a later ZIP64 field changes nothing and the final return fails
        // only if a marked value was never supplied.
        big_size = big_packed = big_offset = false;
    }
    return !big_size && !big_packed && !big_offset;
}

// The local header, the data and the data descriptor, if the entry has one.
bool LocateRaw(ByteReader& archive, ZipEntry& e, uint64_t limit) {
    std::vector<uint8_t> local;
    if (e.offset > limit || limit - e.offset < 30 || !ReadBlock(archive, e.offset, 30, local) ||
        Le(local.data(), 4) != kLocalSignature) {
        return false;
    }
    // These lengths come from the local header because its extra field can differ from the central
    // one. The packed size comes from the directory, as the local one may be zero when a
    // descriptor follows.
    const uint64_t name_length = Le(&local[26], 2);
    const uint64_t extra_length = Le(&local[28], 2);
    uint64_t length = 30 + name_length + extra_length;
    if (limit - e.offset < length || limit - e.offset - length < e.packed) return false;
    length += e.packed;
    if ((e.flags & 0x0008) != 0) {
        // CRC and sizes follow the data, with or without a signature, sizes of 4 or 8 bytes.
        std::vector<uint8_t> d;
        // The longest descriptor is 4 + 4 + 8 + 8 = 24 bytes; near the directory there may be less
        // to read.
        const uint64_t room = std::min<uint64_t>(24, limit - e.offset - length);
        if (!ReadBlock(archive, e.offset + length, room, d)) return false;
        // Whether the CRC and sizes after `skip` bytes, in fields of `width` bytes, are the
        // entry's.
        auto matches = [&](size_t skip, size_t width) {
            const uint64_t mask = width == 8 ? ~uint64_t{0} : 0xFFFFFFFFu;
            return d.size() >= skip + 4 + 2 * width && Le(&d[skip], 4) == e.crc &&
                   Le(&d[skip + 4], static_cast<int>(width)) == (e.packed & mask) &&
                   Le(&d[skip + 4 + width], static_cast<int>(width)) == (e.size & mask);
        };
        const bool big = e.packed > 0xFFFFFFFFu || e.size > 0xFFFFFFFFu;
        auto descriptor = [&](size_t skip) -> uint64_t {  // its length, 0 when it does not fit
            // If both widths match, as they can for an empty entry followed by zeros, the short
            // form wins unless a size needs 64 bits. With a signature the lengths are 16 and 24.
            if (matches(skip, 8) && (big || !matches(skip, 4))) return skip + 20;
            return matches(skip, 4) ? skip + 12 : 0;
        };
        const bool has_signature = d.size() >= 4 && Le(d.data(), 4) == kDescriptorSignature;
        // An unsigned descriptor's CRC can happen to equal the signature, so a failed match after
        // the signature is tried again from the first byte.
        const uint64_t found = has_signature && descriptor(4) != 0 ? descriptor(4) : descriptor(0);
        if (found == 0) return false;
        length += found;
    }
    e.raw_start = e.offset;
    e.raw_length = length;
    return true;
}

// Hands each entry to `each` as soon as it is read (false from `each` stops there, without an
// error); `start` learns the number of entries first.
template <typename Start, typename Each>
std::string ReadDirectory(ByteReader& archive, Start&& start, Each&& each) {
    Directory directory;
    if (std::string error = FindDirectory(archive, directory); !error.empty()) return error;
    constexpr uint64_t kSmallestRecord = 46;
    // A record takes at least 46 bytes, so 460 bytes hold at most 10 entries. This bounds the
    // count before memory is reserved for it.
    if (directory.count > directory.size / kSmallestRecord)
        return "the archive's central directory is damaged";
    std::vector<uint8_t> block;
    if (!ReadBlock(archive, directory.offset, directory.size, block)) {
        return "cannot read the archive";
    }
    Fields f(block);
    start(static_cast<size_t>(directory.count));
    // Where each entry's bytes lie, to check that no two share any.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    ranges.reserve(static_cast<size_t>(directory.count));
    for (uint64_t i = 0; i < directory.count; ++i) {
        ZipEntry e;
        uint64_t signature = 0;
        uint64_t v[16] = {};
        std::span<const uint8_t> name;
        std::span<const uint8_t> extra;
        std::span<const uint8_t> comment;
        bool ok = f.Take(4, signature) && signature == kCentralSignature;
        // made by, needed, flags, method, time, crc, packed, size, name, extra, comment length,
        // disk, internal and external attributes, offset
        const int widths[] = {2, 2, 2, 2, 4, 4, 4, 4, 2, 2, 2, 2, 2, 4, 4};
        for (size_t k = 0; ok && k < std::size(widths); ++k) ok = f.Take(widths[k], v[k]);
        ok = ok && f.TakeBytes(v[8], name) && f.TakeBytes(v[9], extra) &&
             f.TakeBytes(v[10], comment);
        if (!ok || v[11] != 0) return "the archive's central directory is damaged";
        e.made_by = static_cast<uint16_t>(v[0]);
        e.needed = static_cast<uint16_t>(v[1]);
        e.flags = static_cast<uint16_t>(v[2]);
        e.method = static_cast<uint16_t>(v[3]);
        e.dos_time = static_cast<uint32_t>(v[4]);
        e.crc = static_cast<uint32_t>(v[5]);
        e.packed = v[6];
        e.size = v[7];
        e.internal_attributes = static_cast<uint16_t>(v[12]);
        e.external_attributes = static_cast<uint32_t>(v[13]);
        e.offset = v[14];
        e.name.assign(name.begin(), name.end());
        e.comment.assign(comment.begin(), comment.end());
        // The order matters: LocateRaw relies on the offset and sizes that SplitExtra may replace.
        if (!SplitExtra(extra, e, v[7] == 0xFFFFFFFFu, v[6] == 0xFFFFFFFFu, v[14] == 0xFFFFFFFFu) ||
            !LocateRaw(archive, e, directory.offset)) {
            return "an entry of the archive is damaged";
        }
        // Noted before the callback, which may change the entry or move it away.
        ranges.emplace_back(e.raw_start, e.raw_length);
        // Stopping here also skips the overlap check below.
        if (!each(e)) return {};
    }
    // Entries must not share bytes: copying them would otherwise duplicate or tear data.
    std::sort(ranges.begin(), ranges.end());
    // Once sorted by start, any overlap shows between neighbours: a range at 0 of length 100
    // conflicts with one starting at 80, but not with one starting at 100.
    for (size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i - 1].first + ranges[i - 1].second > ranges[i].first) {
            return "an entry of the archive is damaged";
        }
    }
    return {};
}

}  // namespace

// After an error `entries` may still hold those read before it, so the result has to be looked at
// first.
std::string ReadZipDirectory(ByteReader& archive, std::vector<ZipEntry>& entries) {
    entries.clear();
    return ReadDirectory(
        archive, [&entries](size_t count) { entries.reserve(count); },
        [&entries](ZipEntry& e) {
            entries.push_back(std::move(e));
            return true;
        });
}

std::string VisitZipDirectory(ByteReader& archive, const std::function<bool(ZipEntry&)>& each) {
    return ReadDirectory(
        archive, [](size_t) {}, each);
}

std::u16string ZipEntryName(const ZipEntry& entry) {
    if ((entry.flags & 0x0800) != 0) return Utf8ToUtf16(entry.name);
    std::u16string out;
    // Without the cast, a signed char such as 0x82 would be widened to 0xFF82 instead of 0x0082.
    for (char c : entry.name) out.push_back(static_cast<unsigned char>(c));
    return out;
}

}  // namespace sz
