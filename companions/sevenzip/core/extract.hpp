// Reading an archive back: what it holds (ZIP or 7z, told apart by their bytes) and each item's
// data, decoded and checked. Used to test, list and extract archives, and by the DLL to prove an
// archive it has just written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive.hpp"
#include "command.hpp"
#include "sevenzip_reader.hpp"
#include "zip_reader.hpp"

namespace sz {

enum class ItemKind : uint8_t { File, Folder, Link };

struct Item {
    std::u16string name;  // as stored, either slash
    ItemKind kind = ItemKind::File;
    uint64_t size = 0;
    std::optional<uint32_t> crc;
    std::optional<uint64_t> mtime;     // 100 ns units since 1601-01-01 UTC
    std::optional<uint32_t> dos_time;  // local time, when the archive has no exact time
    uint32_t attributes = 0;           // Windows attributes: read-only, hidden, system, archive
    std::string unsupported;           // set: why this item's data cannot be decoded
};

struct ArchiveIndex {
    ArchiveFormat format = ArchiveFormat::Zip;
    std::vector<Item> items;
    // With Zip: one entry per item; with SevenZip: items[i] is seven.entries[i]. Their names and
    // ZIP extra fields and comments are left empty: the items hold what was read from them.
    std::vector<ZipEntry> zip;
    sevenzip::Archive seven;
};

// Reads the directory of a ZIP or 7z archive. Returns "" on success, otherwise a short reason.
std::string ReadIndex(ByteReader& archive, ArchiveIndex& index);

enum class ItemCheck : uint8_t {
    Ok,
    CrcMismatch,  // decoded, but not the bytes that were stored
    DataError,    // the data cannot be decoded or ends too soon
    Unsupported,  // Item::unsupported says why
};

// Receives the decoded items in the order their data lies in the archive.
class ItemVisitor {
  public:
    virtual ~ItemVisitor() = default;
    // Whether the item's data is wanted; may be asked well before its data comes. Items not
    // wanted are skipped where the format allows and get neither Data nor Done.
    virtual bool Wanted(size_t item) = 0;
    // Called just before a wanted item's data; false drops the item after all (no Data, no Done).
    virtual bool Begin(size_t /*item*/) { return true; }
    // The item's next bytes; false stops them for this item (its decoding still goes on).
    virtual bool Data(size_t item, std::span<const uint8_t> bytes) = 0;
    virtual void Done(size_t item, ItemCheck check) = 0;
};

// The item of a 7z archive's entry, as ReadIndex makes it.
Item SevenZipEntryItem(const sevenzip::Archive& archive, size_t entry);

// The items of a ZIP archive one after another, in the order of its central directory, each
// decoded and handed to `each` with its check and the CRC-32 of its decoded bytes; false from
// `each` stops there. Nothing is kept from one item to the next, so that an archive of any number
// of entries is checked in a bounded amount of memory. Returns "" or why the archive cannot be
// read (after the items before the fault were handed out).
std::string CheckZipItems(ByteReader& archive,
                          const std::function<bool(const Item&, ItemCheck, uint32_t)>& each);

// Decodes every wanted item, folders and links included (their data, if any, is what they
// hold). A damaged item does not stop the others, except those after it in the same 7z stream.
void DecodeItems(ByteReader& archive, const ArchiveIndex& index, ItemVisitor& visitor);

}  // namespace sz
