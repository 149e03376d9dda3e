/*
 * Merges new files into existing ZIP archives and checks what was kept, replaced, skipped or
 * refused. Base archives come from WriteZip, from 7zz or from bytes laid out by hand in
 * DescriptorZip, and are held in memory. Update passes one of them with a list of items to
 * UpdateZip and collects the new archive in a sink. Successful results are saved and extracted by
 * 7zz through ExpectExtracts, while refused ones are judged by their failure reason. The item
 * lists use fixed seeds, so building them again yields the same bytes to compare with.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

#include "archive.hpp"
#include "test_support.hpp"
#include "zip_reader.hpp"

namespace {

using namespace sz_test;  // NOLINT(google-build-using-namespace)

std::vector<Item> OldItems() {
    return {
        {u"a.ZKF", Words(40000, 7)},
        {u"IMAGES\\keep.bin", Random(70000, 8)},
        {u"IMAGES\\swap.bin", Words(3000, 9)},
        {u"empty.ZKF", {}},
    };
}

// An added file, a replacement named in another letter case and with the other slash, and a
// replacement that cannot be read, which must leave the old entry in place.
std::vector<Item> NewItems() {
    // The order matters to the test below: the unreadable a.ZKF has index 2, which is the index
    // expected in the skipped list.
    return {
        {u"b.ZKF", Words(20000, 10)},
        {u"images/SWAP.BIN", Random(5000, 11)},
        {u"a.ZKF", Words(100, 12), true},
    };
}

std::vector<Item> Expected() {
    auto old = OldItems();
    auto added = NewItems();
    return {old[0], old[1], old[3], added[0], added[1]};
}

// Stored entries whose CRC and sizes follow the data, as streaming writers make them.
Bytes DescriptorZip(const std::vector<Item>& items, bool signature) {
    // Local entries and central records grow side by side in two buffers, and the central
    // directory is appended once all entries are in place.
    Bytes zip;
    Bytes central;
    for (const auto& item : items) {
        const std::string name = Utf8(item.name);
        const auto crc = static_cast<uint32_t>(crc32_z(0, item.data.data(), item.data.size()));
        // Taken before the local header is written, as the central record must point at the
        // header's first byte.
        const uint64_t offset = zip.size();
        sz::PutLe(zip, 0x04034b50, 4);
        sz::PutLe(zip, 20, 2);
        sz::PutLe(zip, 8, 2);  // sizes in the descriptor
        sz::PutLe(zip, 0, 2);
        // Time in the low half and date in the high half: 0x5821 is year 44 after 1980, month 1,
        // day 1, so 2024-01-01 at midnight.
        sz::PutLe(zip, 0x58210000, 4);
        // CRC, packed size and plain size are left zero here; the real values follow the data and
        // are repeated in the central record.
        sz::PutLe(zip, 0, 12);
        sz::PutLe(zip, name.size(), 2);
        sz::PutLe(zip, 0, 2);
        zip.insert(zip.end(), name.begin(), name.end());
        zip.insert(zip.end(), item.data.begin(), item.data.end());
        // The format makes this signature optional, so a reader has to cope with both layouts.
        if (signature) sz::PutLe(zip, 0x08074b50, 4);
        sz::PutLe(zip, crc, 4);
        sz::PutLe(zip, item.data.size(), 4);
        sz::PutLe(zip, item.data.size(), 4);

        sz::PutLe(central, 0x02014b50, 4);
        sz::PutLe(central, 20, 2);
        sz::PutLe(central, 20, 2);
        sz::PutLe(central, 8, 2);
        sz::PutLe(central, 0, 2);
        sz::PutLe(central, 0x58210000, 4);
        sz::PutLe(central, crc, 4);
        sz::PutLe(central, item.data.size(), 4);
        sz::PutLe(central, item.data.size(), 4);
        sz::PutLe(central, name.size(), 2);
        // Eight zero bytes cover four fields of two bytes: extra length, comment length, disk
        // number and internal attributes.
        sz::PutLe(central, 0, 8);
        sz::PutLe(central, 0x20, 4);
        sz::PutLe(central, offset, 4);
        central.insert(central.end(), name.begin(), name.end());
    }
    const uint64_t cd_offset = zip.size();
    zip.insert(zip.end(), central.begin(), central.end());
    sz::PutLe(zip, 0x06054b50, 4);
    // Both disk numbers are zero, and the entry count then appears twice, for this disk and for
    // the whole archive.
    sz::PutLe(zip, 0, 4);
    sz::PutLe(zip, items.size(), 2);
    sz::PutLe(zip, items.size(), 2);
    sz::PutLe(zip, central.size(), 4);
    sz::PutLe(zip, cd_offset, 4);
    sz::PutLe(zip, 0, 2);
    return zip;
}

class ZipUpdate : public RoundTrip {
  protected:
    // Adds `items` to the archive `old`; the new archive is left in `sink`.
    static sz::WriteResult Update(const Bytes& old, const std::vector<Item>& items,
                                  sz::MemorySink& sink, const sz::ZipOptions& options = {}) {
        const auto members = Members(items);
        MemoryOpener opener(items);
        sz::MemoryReader existing(old);
        return sz::UpdateZip(existing, members, opener, sink, sz::AsciiNameKey, options);
    }

    Bytes Ours(const sz::ZipOptions& options) {
        const auto items = OldItems();
        const auto members = Members(items);
        MemoryOpener opener(items);
        sz::MemorySink sink;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns Bytes.
        EXPECT_TRUE(sz::WriteZip(members, opener, sink, options).Ok());
        return sink.data;
    }

    // The old files written to a folder and archived there by the independent writer.
    Bytes ByReader(const std::string& switches) {
        const fs::path src = dir_ / "src";
        std::string names;
        for (const auto& item : OldItems()) {
            const fs::path path = src / Utf8(item.name);
            fs::create_directories(path.parent_path());
            // The stream is a temporary, destroyed at the end of the statement, so the file is
            // flushed and closed before 7zz reads it.
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(item.data.data()),
                       static_cast<std::streamsize>(item.data.size()));
            names += " '" + Utf8(item.name) + "'";
        }
        // Running inside the folder makes 7zz store relative names such as IMAGES/keep.bin, the
        // same names the other bases use.
        const std::string command = "cd '" + src.string() + "' && 7zz a -tzip " + switches +
                                    " base.zip" + names + " >/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        Bytes data = ReadFile(src / "base.zip");
        // Removed after the archive is read, so that the next call starts without a base.zip; 7zz
        // would add to an existing one.
        fs::remove_all(src);
        return data;
    }
};

TEST_F(ZipUpdate, AddsReplacesAndKeepsEntriesOfEveryKindOfArchive) {
    struct Base {
        const char* what;
        std::function<Bytes()> make;
    };
    sz::ZipOptions zip64;
    zip64.zip64_threshold = 1;  // every size and offset in ZIP64 records
    const Base bases[] = {
        {"ours", [&] { return Ours({}); }},
        {"ours with ZIP64 records", [&] { return Ours(zip64); }},
        {"7zz deflate", [&] { return ByReader("-mx=5"); }},
        {"7zz stored", [&] { return ByReader("-mx=0"); }},
        {"descriptors with signature", [] { return DescriptorZip(OldItems(), true); }},
        {"descriptors without signature", [] { return DescriptorZip(OldItems(), false); }},
    };
    // Numbers the archives across both loops, giving each its own extraction folder.
    int n = 0;
    for (const auto& base : bases) {
        SCOPED_TRACE(base.what);
        const Bytes old = base.make();
        for (const auto& options : {sz::ZipOptions{}, zip64}) {
            sz::MemorySink sink;
            const auto result = Update(old, NewItems(), sink, options);
            ASSERT_TRUE(result.Ok()) << Describe(result);
            // Kept are a.ZKF, keep.bin and empty.ZKF; stored are b.ZKF and the new swap.bin.
            EXPECT_EQ(result.kept, 3u);
            EXPECT_EQ(result.stored, 2u);
            EXPECT_EQ(result.skipped, std::vector<size_t>{2});
            ExpectExtracts(Save(sink, "updated" + std::to_string(n++) + ".zip"), Expected());

            // Kept entries are carried over byte for byte, not recompressed.
            std::vector<sz::ZipEntry> before;
            std::vector<sz::ZipEntry> after;
            sz::MemoryReader existing(old);
            sz::MemoryReader updated(sink.data);
            ASSERT_EQ(sz::ReadZipDirectory(existing, before), "");
            ASSERT_EQ(sz::ReadZipDirectory(updated, after), "");
            for (const auto& entry : before) {
                if (entry.name == "IMAGES/swap.bin") continue;
                // Searched by name, since a kept entry may sit at another position and offset in
                // the new archive.
                const auto it = std::find_if(after.begin(), after.end(),
                                             [&](const auto& e) { return e.name == entry.name; });
                ASSERT_NE(it, after.end()) << entry.name;
                EXPECT_TRUE(std::equal(
                    old.begin() + static_cast<std::ptrdiff_t>(entry.raw_start),
                    old.begin() + static_cast<std::ptrdiff_t>(entry.raw_start + entry.raw_length),
                    sink.data.begin() + static_cast<std::ptrdiff_t>(it->raw_start)))
                    << entry.name;
                EXPECT_EQ(it->external_attributes, entry.external_attributes);
                EXPECT_EQ(it->dos_time, entry.dos_time);
            }
        }
    }
}

TEST_F(ZipUpdate, AnEmptyArchiveTakesNewFiles) {
    const auto none = std::vector<Item>{};
    sz::MemorySink empty;
    MemoryOpener no_opener(none);
    // An archive written from no members at all still has to be accepted as a base.
    ASSERT_TRUE(sz::WriteZip({}, no_opener, empty).Ok());
    const auto items = OldItems();
    sz::MemorySink sink;
    const auto result = Update(empty.data, items, sink);
    ASSERT_TRUE(result.Ok()) << Describe(result);
    EXPECT_EQ(result.kept, 0u);
    ExpectExtracts(Save(sink, "filled.zip"), items);
}

TEST_F(ZipUpdate, ArchivesNotUnderstoodAreRefused) {
    const Bytes good = Ours({});
    std::vector<sz::ZipEntry> entries;
    sz::MemoryReader reader(good);
    ASSERT_EQ(sz::ReadZipDirectory(reader, entries), "");
    // The end record is the last 22 bytes, as this archive has no comment, and the directory's
    // size starts 12 bytes into it, at size - 10. Its two low bytes are enough for four short
    // records.
    const size_t central = static_cast<size_t>(good.size()) - 22 -
                           static_cast<size_t>(good[good.size() - 10] | good[good.size() - 9] << 8);
    // Overwrites bytes in a copy without changing its length, so each case damages only one spot.
    auto patched = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        Bytes out = good;
        std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
        return out;
    };
    // Offset 42 of a central record holds the local header's position. Writing 0x70000000 there
    // points far past the data, and writing entries[1].offset makes the first two entries claim
    // the same bytes. Cutting 30 bytes removes the end record and 8 bytes of the directory. The
    // disk number lies 4 bytes into the end record, at size - 18.
    const struct {
        const char* what;
        Bytes data;
        std::string error;
    } cases[] = {
        {"not a ZIP archive", Words(5000, 1), "not a ZIP archive"},
        {"an empty file", {}, "not a ZIP archive"},
        {"cut short", Bytes(good.begin(), good.end() - 30), "not a ZIP archive"},
        {"damaged central record", patched(central, {'X'}),
         "the archive's central directory is damaged"},
        {"entry offset past the data", patched(central + 42, {0, 0, 0, 0x70}),
         "an entry of the archive is damaged"},
        {"local header overwritten", patched(static_cast<size_t>(entries[1].offset), {0}),
         "an entry of the archive is damaged"},
        {"entries sharing bytes",
         patched(central + 42, {static_cast<uint8_t>(entries[1].offset),
                                static_cast<uint8_t>(entries[1].offset >> 8),
                                static_cast<uint8_t>(entries[1].offset >> 16), 0}),
         "an entry of the archive is damaged"},
        {"spread over disks", patched(good.size() - 18, {1}),
         "the archive is spread over several disks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sz::MemorySink sink;
        const auto result = Update(c.data, NewItems(), sink);
        EXPECT_FALSE(result.Ok());
        // ASSERT, because the next line reads the failure and must not run without one.
        ASSERT_TRUE(result.ArchiveNotUnderstood());
        EXPECT_EQ(result.failure->reason, c.error);
    }
}

}  // namespace
