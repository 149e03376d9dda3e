/*
 * Reads the directory of a ZIP or 7z archive into one common list of items, then decodes the
 * wanted ones and reports each outcome to a visitor. ReadIndex tells the format by the first bytes
 * and has to fill the index before DecodeItems, which relies on item i standing at the same
 * position as the ZIP or 7z entry it was made from. Decoded bytes pass through a Delivery, which
 * sums and counts them whether or not the visitor still takes them. CheckZipItems checks a ZIP
 * archive entry by entry without building an index.
 */
#include "extract.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>

#include "crc32.hpp"

namespace sz {
namespace {

constexpr size_t kChunk = size_t{1} << 18;
// Members up to this size, packed and unpacked, are inflated in one call (about twice as fast as
// inflating in pieces); larger ones in pieces, in bounded memory.
constexpr uint64_t kWholeMember = uint64_t{8} << 20;
constexpr uint32_t kReadOnly = 0x01;
constexpr uint32_t kKeptAttributes = 0x27;  // read-only, hidden, system, archive
constexpr uint32_t kDirectory = 0x10;
constexpr uint32_t kReparsePoint = 0x400;
constexpr uint32_t kUnixExtension = 0x8000;  // the high 16 bits hold a Unix mode
constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixLink = 0120000;
constexpr uint32_t kUnixFolder = 0040000;
constexpr uint64_t kUnixEpoch = 116444736000000000ull;  // 1970-01-01 in FILETIME units
constexpr int kUnixHost = 3;

// Little-endian, read from the last byte down: the bytes 0x34 0x12 give 0x1234, and an empty span
// gives 0.
uint64_t Le(std::span<const uint8_t> bytes) {
    uint64_t value = 0;
    for (size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

// The modification time from the NTFS (0x000A) or the Unix time (0x5455) extra field.
std::optional<uint64_t> ZipExtraTime(std::span<const uint8_t> extra) {
    // Held back until the walk ends: an NTFS time found in a later field returns at once and wins
    // over this one.
    std::optional<uint64_t> unix_time;
    size_t at = 0;
    while (extra.size() - at >= 4) {
        const uint64_t id = Le(extra.subspan(at, 2));
        const auto length = static_cast<size_t>(Le(extra.subspan(at + 2, 2)));
        // A field that claims more bytes than remain ends the walk, and a time found before it
        // still counts. As at never passes the end, the subtraction cannot wrap.
        if (extra.size() - at - 4 < length) break;
        const auto data = extra.subspan(at + 4, length);
        at += 4 + length;
        if (id == 0x000A && data.size() >= 4) {
            // Four reserved bytes come before the NTFS attributes; the one tagged 1 begins with
            // the modification time, already in FILETIME units.
            for (size_t t = 4; data.size() - t >= 4;) {
                const uint64_t tag = Le(data.subspan(t, 2));
                const auto size = static_cast<size_t>(Le(data.subspan(t + 2, 2)));
                if (data.size() - t - 4 < size) break;
                if (tag == 1 && size >= 8) return Le(data.subspan(t + 4, 8));
                t += 4 + size;
            }
        } else if (id == 0x5455 && data.size() >= 5 && (data[0] & 1) != 0) {
            // Bit 0 of the first byte says that a modification time follows. Its seconds are
            // scaled to 100 ns units, so 1 gives kUnixEpoch + 10000000.
            unix_time = kUnixEpoch + Le(data.subspan(1, 4)) * 10000000u;
        }
    }
    return unix_time;
}

Item ZipItem(const ZipEntry& e) {
    Item item;
    item.name = ZipEntryName(e);
    item.size = e.size;
    item.crc = e.crc;
    item.dos_time = e.dos_time;
    item.mtime = ZipExtraTime(e.extra);
    const uint32_t dos = e.external_attributes & 0xFFFFu;
    // The high half is a Unix mode only if the entry was made on a Unix host or carries the
    // extension bit; otherwise 0 turns the mode tests below off. Attributes 0x81A40000 from a Unix
    // host give mode 0100644, a regular file its owner may write, so it is not marked read-only.
    const uint32_t mode = (e.made_by >> 8) == kUnixHost || (dos & kUnixExtension) != 0
                              ? e.external_attributes >> 16
                              : 0;
    item.attributes = dos & kKeptAttributes;
    if (mode != 0 && (mode & 0200) == 0) item.attributes |= kReadOnly;
    const bool slash =
        !item.name.empty() && (item.name.back() == u'/' || item.name.back() == u'\\');
    // Links are tested before folders, because a link to a folder can carry the directory bit as
    // well. The tests use the raw attributes, since kKeptAttributes has dropped both bits from the
    // item's.
    if ((mode & kUnixTypeMask) == kUnixLink || (dos & kReparsePoint) != 0) {
        item.kind = ItemKind::Link;
    } else if (slash || (dos & kDirectory) != 0 || (mode & kUnixTypeMask) == kUnixFolder) {
        item.kind = ItemKind::Folder;
    }
    // Flag bit 0 marks encryption, and of the methods only 0 (stored) and 8 (Deflate) are decoded.
    // The item is still listed; the text only keeps it from being decoded.
    if ((e.flags & 0x0001) != 0) {
        item.unsupported = "encrypted";
    } else if (e.method != 0 && e.method != 8) {
        item.unsupported = "compression method " + std::to_string(e.method) + " not supported";
    }
    return item;
}

Item SevenZipItem(const sevenzip::Archive& archive, const sevenzip::Entry& e) {
    Item item;
    item.name = e.name;
    item.mtime = e.Time(sevenzip::Entry::HasMTime);
    const uint32_t attributes = e.Attributes().value_or(0);
    item.attributes = attributes & kKeptAttributes;
    // Here the extension bit alone tells that a mode is present, as no host number is consulted.
    const uint32_t mode = (attributes & kUnixExtension) != 0 ? attributes >> 16 : 0;
    if (mode != 0 && (mode & 0200) == 0) item.attributes |= kReadOnly;
    if ((attributes & kReparsePoint) != 0 || (mode & kUnixTypeMask) == kUnixLink) {
        // An entry with neither data nor the empty-file mark is a folder, even when it has no
        // attributes.
        item.kind = ItemKind::Link;
    } else if ((!e.has_stream && !e.empty_file) || (attributes & kDirectory) != 0) {
        item.kind = ItemKind::Folder;
    }
    if (e.anti) item.unsupported = "a deletion mark, not a file";
    // Without a stream the folder and substream numbers lead to no data, so size and checksum keep
    // their defaults and the lookups below are skipped.
    if (!e.has_stream) return item;
    const sevenzip::Folder& folder = archive.folders[e.folder];
    item.size = folder.sizes[e.substream];
    item.crc = folder.crcs[e.substream];
    if (!sevenzip::CanDecode(folder)) item.unsupported = "compression method not supported";
    return item;
}

// Feeds one item's bytes to the visitor while counting them.
struct Delivery {
    ItemVisitor& visitor;
    size_t item;
    // Once the visitor's Data returns false this stays false and no more bytes are handed over,
    // but the sum and the count go on, so the item can still be checked.
    bool wanted = true;
    uint32_t crc = 0;
    uint64_t size = 0;

    void Put(std::span<const uint8_t> bytes) {
        crc = Crc32(crc, bytes);
        size += bytes.size();
        if (wanted) wanted = visitor.Data(item, bytes);
    }
};

struct Inflater {
    z_stream s{};
    bool live = false;
    // Negative window bits select raw Deflate with a 32 KiB window, as ZIP members have no zlib
    // header or trailer.
    Inflater() { live = inflateInit2(&s, -15) == Z_OK; }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater() {
        if (live) inflateEnd(&s);
    }
};

struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// What decoding ZIP members needs, kept from one member to the next.
struct ZipBuffers {
    std::vector<uint8_t> packed = std::vector<uint8_t>(kChunk);
    std::vector<uint8_t> unpacked = std::vector<uint8_t>(kChunk);
    // These two grow on demand through Room and are not shrunk between members; kWholeMember
    // bounds each at 8 MiB.
    std::vector<uint8_t> whole_packed;
    std::vector<uint8_t> whole_unpacked;
    std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor{
        libdeflate_alloc_decompressor()};
};

// Never empty: the decompressor is not handed a null pointer for an empty member.
std::span<uint8_t> Room(std::vector<uint8_t>& buffer, uint64_t size) {
    const auto n = static_cast<size_t>(size);
    // The buffer only grows, but the span returned has exactly the size asked for, since the
    // decoder takes its length as the limit.
    if (buffer.size() < std::max<size_t>(n, 1)) buffer.resize(std::max<size_t>(n, 1));
    return {buffer.data(), n};
}

ItemCheck CopyStored(ByteReader& in, uint64_t at, uint64_t left, Delivery& out,
                     ZipBuffers& buffers) {
    while (left > 0) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(left, buffers.packed.size()));
        const std::span<uint8_t> chunk(buffers.packed.data(), n);
        if (!in.ReadAt(at, chunk)) return ItemCheck::DataError;
        out.Put(chunk);
        at += n;
        left -= n;
    }
    return ItemCheck::Ok;
}

// A stream that ends before its packed size is used up is accepted, as the piecewise inflation
// accepts it; one that would give more than the member's size is not.
ItemCheck InflateWhole(ByteReader& in, uint64_t at, const ZipEntry& e, Delivery& out,
                       ZipBuffers& buffers) {
    // The caller has held both sizes to kWholeMember, so the casts in Room lose nothing.
    const std::span<uint8_t> packed = Room(buffers.whole_packed, e.packed);
    const std::span<uint8_t> unpacked = Room(buffers.whole_unpacked, e.size);
    if (!in.ReadAt(at, packed)) return ItemCheck::DataError;
    size_t produced = 0;
    // Asking for the produced length lets a stream that gives less than the expected size succeed
    // here; DecodeZipEntry then finds the difference in size.
    const libdeflate_result result =
        libdeflate_deflate_decompress_ex(buffers.decompressor.get(), packed.data(), packed.size(),
                                         unpacked.data(), unpacked.size(), nullptr, &produced);
    if (result != LIBDEFLATE_SUCCESS) return ItemCheck::DataError;
    out.Put(unpacked.first(produced));
    return ItemCheck::Ok;
}

ItemCheck InflatePieces(ByteReader& in, uint64_t at, const ZipEntry& e, Delivery& out,
                        ZipBuffers& buffers) {
    Inflater z;
    if (!z.live) return ItemCheck::DataError;
    uint64_t left = e.packed;
    while (true) {
        // The packed buffer is refilled only once inflate has used it up, as an earlier read would
        // overwrite input still waiting.
        if (z.s.avail_in == 0 && left > 0) {
            const auto n = static_cast<size_t>(std::min<uint64_t>(left, buffers.packed.size()));
            if (!in.ReadAt(at, std::span(buffers.packed.data(), n))) return ItemCheck::DataError;
            at += n;
            left -= n;
            z.s.next_in = buffers.packed.data();
            z.s.avail_in = static_cast<uInt>(n);
        }
        z.s.next_out = buffers.unpacked.data();
        z.s.avail_out = static_cast<uInt>(buffers.unpacked.size());
        const int status = inflate(&z.s, Z_NO_FLUSH);
        const size_t produced = buffers.unpacked.size() - z.s.avail_out;
        // Tested before the bytes are handed on, so the visitor never gets more than the stated
        // size. With a size of 300000 and 262144 bytes already out, this round may give at most
        // 37856. The min keeps the subtraction from wrapping.
        if (produced > e.size - std::min(out.size, e.size)) return ItemCheck::DataError;
        out.Put(std::span(buffers.unpacked.data(), produced));
        if (status == Z_STREAM_END) return ItemCheck::Ok;
        // Z_BUF_ERROR: no input left while the stream goes on, the data ends too soon.
        if (status != Z_OK) return ItemCheck::DataError;
    }
}

ItemCheck DecodeZipEntry(ByteReader& in, const ZipEntry& e, Delivery& out, ZipBuffers& buffers) {
    std::array<uint8_t, 30> local{};
    if (!in.ReadAt(e.offset, local)) return ItemCheck::DataError;
    // The name and extra lengths are taken from the local header, because its extra field may
    // differ in length from the directory's. A header at offset 0 with a 5-byte name and no extra
    // field puts the data at 35.
    const uint64_t at = e.offset + local.size() + Le(std::span(local).subspan(26, 2)) +
                        Le(std::span(local).subspan(28, 2));
    // The first test keeps the subtraction from wrapping. Together they also make sure that the
    // packed bytes lie in the archive before a buffer is sized for them.
    if (at > in.Size() || in.Size() - at < e.packed) return ItemCheck::DataError;
    // Both sizes count, as a small packed member may unpack to a very large one. If libdeflate's
    // decompressor could not be allocated, members of any size go through zlib.
    const bool whole = e.packed <= kWholeMember && e.size <= kWholeMember && buffers.decompressor;
    const ItemCheck read = e.method == 0 ? CopyStored(in, at, e.packed, out, buffers)
                           : whole       ? InflateWhole(in, at, e, out, buffers)
                                         : InflatePieces(in, at, e, out, buffers);
    if (read != ItemCheck::Ok) return read;
    // Size comes before checksum, so data that ends short is reported as a data error and not as a
    // mismatch.
    if (out.size != e.size) return ItemCheck::DataError;
    return out.crc == e.crc ? ItemCheck::Ok : ItemCheck::CrcMismatch;
}

void DecodeZip(ByteReader& in, const ArchiveIndex& index, ItemVisitor& visitor) {
    ZipBuffers buffers;
    for (size_t i = 0; i < index.items.size(); ++i) {
        // Begin is asked only for wanted items, and an item it refuses gets no Done; every item it
        // accepts gets exactly one.
        if (!visitor.Wanted(i) || !visitor.Begin(i)) continue;
        if (!index.items[i].unsupported.empty()) {
            visitor.Done(i, ItemCheck::Unsupported);
            continue;
        }
        Delivery out{visitor, i};
        visitor.Done(i, DecodeZipEntry(in, index.zip[i], out, buffers));
    }
}

void DecodeSevenZip(ByteReader& in, const ArchiveIndex& index, ItemVisitor& visitor) {
    const sevenzip::Archive& archive = index.seven;
    // Maps a folder and a place within its stream back to the entry's index, because a folder's
    // files are decoded in stream order.
    std::vector<std::vector<size_t>> by_folder(archive.folders.size());
    for (size_t f = 0; f < archive.folders.size(); ++f) {
        by_folder[f].resize(archive.folders[f].sizes.size());
    }
    for (size_t i = 0; i < archive.entries.size(); ++i) {
        const auto& e = archive.entries[i];
        if (e.has_stream) {
            by_folder[e.folder][e.substream] = i;
        } else if (visitor.Wanted(i) && visitor.Begin(i)) {
            // Entries without data are finished here, ahead of all that have data, whatever their
            // order in the archive.
            visitor.Done(i, e.anti ? ItemCheck::Unsupported : ItemCheck::Ok);
        }
    }
    std::vector<uint8_t> buffer(kChunk);
    for (size_t f = 0; f < archive.folders.size(); ++f) {
        const auto& items = by_folder[f];
        std::vector<bool> wanted(items.size());
        size_t end = 0;  // one past the last wanted file: decoding stops there
        // A folder is one continuous stream, so the files before a wanted one have to be decoded
        // too. If only the third of five is wanted, end is 3: the first two are decoded and
        // dropped, the last two are not read.
        for (size_t s = 0; s < items.size(); ++s) {
            wanted[s] = visitor.Wanted(items[s]);
            if (wanted[s]) end = s + 1;
        }
        if (end == 0) continue;
        const auto source = sevenzip::OpenFolder(in, archive, f);
        const bool supported = sevenzip::CanDecode(archive.folders[f]);
        bool broken = !source;
        for (size_t s = 0; s < end; ++s) {
            // A refusal by Begin makes the file unwanted, but its bytes are still read below to
            // bring the stream to the next file.
            wanted[s] = wanted[s] && visitor.Begin(items[s]);
            Delivery out{visitor, items[s], wanted[s]};
            // Broken stays set for the rest of the folder: after a failed read the place in the
            // stream is lost, so later files fail without being read. The same short circuit keeps
            // a null source from being used.
            broken = broken || !sevenzip::ReadFolderBytes(
                                   *source, archive.folders[f].sizes[s], buffer,
                                   [&out](std::span<const uint8_t> piece) { out.Put(piece); });
            if (!wanted[s]) continue;
            const auto& crc = archive.folders[f].crcs[s];
            // An unsupported method is named first, as such a folder may also count as broken. The
            // sum is compared only where the archive stores one.
            visitor.Done(items[s], !supported               ? ItemCheck::Unsupported
                                   : broken                 ? ItemCheck::DataError
                                   : crc && *crc != out.crc ? ItemCheck::CrcMismatch
                                                            : ItemCheck::Ok);
        }
    }
}

}  // namespace

std::string ReadIndex(ByteReader& archive, ArchiveIndex& index) {
    index = {};
    std::array<uint8_t, 6> start{};
    constexpr std::array<uint8_t, 6> kSevenZip = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
    // An archive too short for the signature, or whose start cannot be read, goes on to the ZIP
    // branch and gets its error there.
    if (archive.Size() >= start.size() && archive.ReadAt(0, start) && start == kSevenZip) {
        index.format = ArchiveFormat::SevenZip;
        if (std::string error = sevenzip::ReadArchive(archive, index.seven); !error.empty()) {
            return error;
        }
        index.items.reserve(index.seven.entries.size());
        for (auto& e : index.seven.entries) {
            index.items.push_back(SevenZipItem(index.seven, e));
            e.name = {};  // the item's copy is the one kept
        }
        // Swapping with an empty temporary gives the memory back, where clear() would keep the
        // capacity.
        std::vector<char16_t>().swap(index.seven.names);
        return {};
    }
    index.format = ArchiveFormat::Zip;
    if (std::string error = ReadZipDirectory(archive, index.zip); !error.empty()) {
        // The 7z signature has been ruled out by now, so this one message is widened to name both
        // formats. The comparison depends on ReadZipDirectory's exact wording.
        return error == "not a ZIP archive" ? "neither a ZIP nor a 7z archive" : error;
    }
    index.items.reserve(index.zip.size());
    for (auto& e : index.zip) {
        index.items.push_back(ZipItem(e));
        // What the item took from them is not kept twice: an archive of many small files is
        // read back in a bounded amount of memory.
        std::string().swap(e.name);
        std::vector<uint8_t>().swap(e.extra);
        std::vector<uint8_t>().swap(e.comment);
    }
    return {};
}

Item SevenZipEntryItem(const sevenzip::Archive& archive, size_t entry) {
    // The name is taken from the entry, and ReadIndex empties those once its items are made, so an
    // archive that went through it gives an item without a name here.
    return SevenZipItem(archive, archive.entries[entry]);
}

std::string CheckZipItems(ByteReader& archive,
                          const std::function<bool(const Item&, ItemCheck, uint32_t)>& each) {
    // The bytes are only counted: Delivery keeps their CRC.
    class Counted final : public ItemVisitor {
      public:
        bool Wanted(size_t /*item*/) override { return true; }
        bool Data(size_t /*item*/, std::span<const uint8_t> /*bytes*/) override { return true; }
        void Done(size_t /*item*/, ItemCheck /*check*/) override {}
    } counted;
    // Kept outside the callback, so that one decompressor and one set of buffers serve all
    // entries.
    ZipBuffers buffers;
    return VisitZipDirectory(archive, [&](const ZipEntry& e) {
        const Item item = ZipItem(e);
        if (!item.unsupported.empty()) return each(item, ItemCheck::Unsupported, 0);
        // The item number is a filler, as Counted ignores it.
        Delivery out{counted, 0};
        const ItemCheck check = DecodeZipEntry(archive, e, out, buffers);
        // The sum covers the bytes decoded so far, even when the check failed partway.
        return each(item, check, out.crc);
    });
}

void DecodeItems(ByteReader& archive, const ArchiveIndex& index, ItemVisitor& visitor) {
    // The index has to come from this same archive, since the offsets in it are read against these
    // bytes.
    if (index.format == ArchiveFormat::Zip) {
        DecodeZip(archive, index, visitor);
    } else {
        DecodeSevenZip(archive, index, visitor);
    }
}

}  // namespace sz
