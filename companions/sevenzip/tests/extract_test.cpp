// Reading archives back: stored names made safe, decoding and checking, listing, and the proof
// of a written archive against what the writer was given.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "command.hpp"
#include "extract.hpp"
#include "restore_plan.hpp"
#include "test_support.hpp"
#include "verify.hpp"

namespace {

using namespace sz_test;  // NOLINT(google-build-using-namespace)

TEST(SafeRelativePath, KeepsNamesBelowTheTargetAndRefusesTheRest) {
    struct Case {
        std::u16string stored;
        sz::Refusal refusal;
        std::u16string path;
    };
    // Both slashes separate parts and the result is joined with backslashes. Empty and "." parts
    // vanish, so "./a//b/" gives a\b, while dots inside a longer name stay. Windows drops trailing
    // dots and spaces, which is why ".. " and "..." count as parent folders and "name. " is
    // refused. Device names are refused in any letter case and with an extension, as in com1.txt,
    // but CONSOLE is an ordinary name. A colon is a drive letter in second place and a bad
    // character later on.
    const Case cases[] = {
        {u"IMAGES/2024/summer/beach.jpg", sz::Refusal::None, u"IMAGES\\2024\\summer\\beach.jpg"},
        {u"IMAGES\\icon.ico", sz::Refusal::None, u"IMAGES\\icon.ico"},
        {u"./a//b/", sz::Refusal::None, u"a\\b"},
        {u"Fotografía ĳ €.jpg", sz::Refusal::None, u"Fotografía ĳ €.jpg"},
        {u"a..b/..c", sz::Refusal::None, u"a..b\\..c"},
        {u"CONSOLE.txt", sz::Refusal::None, u"CONSOLE.txt"},
        {u"", sz::Refusal::EmptyName, u""},
        {u"./", sz::Refusal::EmptyName, u""},
        {u"/abs", sz::Refusal::AbsoluteName, u""},
        {u"\\abs", sz::Refusal::AbsoluteName, u""},
        {u"\\\\server\\share\\x", sz::Refusal::AbsoluteName, u""},
        {u"\\\\?\\C:\\x", sz::Refusal::AbsoluteName, u""},
        {u"C:/x", sz::Refusal::DriveLetter, u""},
        {u"c:x", sz::Refusal::DriveLetter, u""},
        {u"../x", sz::Refusal::ParentFolder, u""},
        {u"a/../../x", sz::Refusal::ParentFolder, u""},
        {u"a\\..\\b", sz::Refusal::ParentFolder, u""},
        {u"a/..", sz::Refusal::ParentFolder, u""},
        {u"a/.. /x", sz::Refusal::ParentFolder, u""},
        {u"a/.../x", sz::Refusal::ParentFolder, u""},
        {u"a/b:stream", sz::Refusal::BadName, u""},
        {u"a/x?.txt", sz::Refusal::BadName, u""},
        {u"a/x\x01y", sz::Refusal::BadName, u""},
        {u"a/name. ", sz::Refusal::BadName, u""},
        {u"NUL", sz::Refusal::BadName, u""},
        {u"a/com1.txt", sz::Refusal::BadName, u""},
        {u"Lpt9", sz::Refusal::BadName, u""},
    };
    for (const auto& c : cases) {
        // Starts with text in it so that a refusal must clear the path; a caller that overlooked
        // the refusal would otherwise go on with an old name.
        std::u16string path = u"left over";
        EXPECT_EQ(sz::SafeRelativePath(c.stored, path), c.refusal) << Utf8(c.stored);
        EXPECT_TRUE(path == c.path) << Utf8(c.stored) << " -> " << Utf8(path);
    }
    // The name would pass by itself, so the refusal can come only from the item's kind.
    sz::Item link;
    link.name = u"IMAGES/link";
    link.kind = sz::ItemKind::Link;
    std::u16string path;
    EXPECT_EQ(sz::PlanItem(link, path), sz::Refusal::Link);
    EXPECT_TRUE(path.empty());
}

TEST(Command, ParsesTheReadingCommands) {
    struct Case {
        std::u16string text;
        std::string error;
        std::u16string archive;
        std::u16string folder;
        sz::Action action;
        bool overwrite;
    };
    // Command letters and switches work in either case, and switches may stand before or after the
    // archive. The folder is joined to -o, and quotes may open in the middle of a word, as in
    // -o"C:\my out". The switches belong to x: with t, -y is unknown. Reading commands take one
    // archive and no masks, so a second name is an error.
    const Case cases[] = {
        {u"x B.zip", "", u"B.zip", u"", sz::Action::Extract, false},
        {u"X \"my B.lzm\" -o\"C:\\my out\" -Y", "", u"my B.lzm", u"C:\\my out", sz::Action::Extract,
         true},
        {u"x -y -oOUT B.zip", "", u"B.zip", u"OUT", sz::Action::Extract, true},
        {u"t B.lzm", "", u"B.lzm", u"", sz::Action::Test, false},
        {u"l  B.zip ", "", u"B.zip", u"", sz::Action::List, false},
        {u"x B.zip *.ZKF", "too many names: one archive only", u"", u"", sz::Action::Extract,
         false},
        {u"x", "no archive named", u"", u"", sz::Action::Extract, false},
        {u"x -y", "no archive named", u"", u"", sz::Action::Extract, false},
        {u"x B.zip -o", "no folder after -o", u"", u"", sz::Action::Extract, false},
        {u"x B.zip -oA -oB", "-o given twice", u"", u"", sz::Action::Extract, false},
        {u"t B.zip -y", "unknown switch: -y", u"", u"", sz::Action::Test, false},
        {u"x B.zip -r", "unknown switch: -r", u"", u"", sz::Action::Extract, false},
        {u"d B.zip x", "unknown command: use a, x, t or l", u"", u"", sz::Action::Add, false},
        {u"xx B.zip", "unknown command: use a, x, t or l", u"", u"", sz::Action::Add, false},
    };
    for (const auto& c : cases) {
        sz::Command command;
        EXPECT_EQ(sz::ParseCommand(c.text, command), c.error) << Utf8(c.text);
        // After an error the other fields are not checked, so the values in those rows are
        // fillers.
        if (!c.error.empty()) continue;
        EXPECT_EQ(command.action, c.action) << Utf8(c.text);
        EXPECT_TRUE(command.archive == c.archive) << Utf8(c.text);
        EXPECT_TRUE(command.output_folder == c.folder) << Utf8(c.text);
        EXPECT_EQ(command.overwrite, c.overwrite) << Utf8(c.text);
    }
    // A mask of "a" may start with '-': it is a file name there, not a switch.
    sz::Command add;
    // The archive is B.zip and "-y" becomes the one mask, with no error.
    EXPECT_EQ(sz::ParseCommand(u"a B.zip -y", add), "");
    EXPECT_EQ(add.masks.size(), 1u);
}

TEST(ListLine, ShowsTimeAttributesSizeAndName) {
    // File times count units of 100 nanoseconds from the start of 1601, so zero is the first
    // moment that can be shown.
    EXPECT_EQ(sz::FormatFileTime(0), "1601-01-01 00:00:00");
    // The Unix epoch lies 134774 days later: 134774 * 86400 seconds * 10000000 =
    // 116444736000000000. The times below are built from this constant.
    EXPECT_EQ(sz::FormatFileTime(116444736000000000ull), "1970-01-01 00:00:00");
    // Goes back 366 days: 365 of them cover 1969 and the last one lands on the final day of the
    // year before. A calendar that counted only forward from 1970 would fail here.
    EXPECT_EQ(sz::FormatFileTime(116444736000000000ull - 10000000ull * 86400 * 366),
              "1968-12-31 00:00:00");  // 1968 is a leap year
    EXPECT_EQ(sz::FormatFileTime(133501824000000000ull), "2024-01-20 00:00:00");
    // One second before 2100 begins, so a day or a year rounded up anywhere would show at once.
    EXPECT_EQ(sz::FormatFileTime(116444736000000000ull + 10000000ull * 4102444799ull),
              "2099-12-31 23:59:59");
    // The constant is the start of 2000. Adding 59 days passes the 31 of January and 28 of
    // February and lands on the 29th, which exists because 2000 is divisible by 400.
    EXPECT_EQ(sz::FormatFileTime(125911584000000000ull + 10000000ull * 86400 * 59),
              "2000-02-29 00:00:00");

    sz::Item item;
    item.name = u"IMAGES/a.jpg";
    item.size = 1234;
    // 0x21 is read-only (0x01) plus archive (0x20). Each attribute has a fixed column and a dot
    // when absent, so the two letters appear as .R..A.
    item.attributes = 0x21;
    item.mtime = 133501824000000000ull;
    EXPECT_TRUE(sz::ListLine(item) == u"2024-01-20 00:00:00 .R..A         1234 IMAGES\\a.jpg");
    // Without a file time the line falls back on the DOS time.
    item.mtime.reset();
    // A DOS time packs the year since 1980 (44 gives 2024), month, day, hour, minute and seconds
    // halved, so the 7 at the end is shown as 14.
    item.dos_time = (44u << 25) | (1u << 21) | (20u << 16) | (12u << 11) | (30u << 5) | 7u;
    // With the attributes at zero, the D in the expected line can come only from the kind.
    item.kind = sz::ItemKind::Folder;
    item.attributes = 0;
    item.size = 0;
    EXPECT_TRUE(sz::ListLine(item) == u"2024-01-20 12:30:14 D....            0 IMAGES\\a.jpg");
}

// Collects what DecodeItems hands out.
class Collector final : public sz::ItemVisitor {
  public:
    // The vector is indexed by item number, so it needs one flag for each item in the archive.
    explicit Collector(std::vector<bool> wanted) : wanted_(std::move(wanted)) {}
    bool Wanted(size_t item) override { return wanted_[item]; }
    // Appends rather than assigns, because an item's data may arrive in several pieces.
    bool Data(size_t item, std::span<const uint8_t> bytes) override {
        data[item].insert(data[item].end(), bytes.begin(), bytes.end());
        return true;
    }
    void Done(size_t item, sz::ItemCheck check) override { checks[item] = check; }

    // Empty items may have no entry here. The tests read it with operator[], which then creates an
    // empty value that compares equal to the empty original.
    std::map<size_t, Bytes> data;
    // Holds just the items that Done was called for, so its size tells how many were reported.
    std::map<size_t, sz::ItemCheck> checks;

  private:
    std::vector<bool> wanted_;
};

// Keeps together what a later proof needs: the archive, what was read from each member, and what
// the writer reported. Readers made on sink.data refer to this object, so it must outlive them.
struct Written {
    sz::MemorySink sink;
    std::vector<sz::RecordingOpener::Record> records;
    sz::WriteResult result;
};

Written Write(bool zip, const std::vector<Item>& items, const std::vector<sz::Member>& members) {
    Written w;
    MemoryOpener files(items);
    // Wraps the opener that serves the items, so that whatever the writer reads is recorded on its
    // way through.
    sz::RecordingOpener opener(files, members.size());
    w.result =
        zip ? sz::WriteZip(members, opener, w.sink) : sz::WriteSevenZip(members, opener, w.sink);
    // Taken after the write, when the records are complete, and before the local opener goes away.
    w.records = opener.Records();
    return w;
}

// The offset of `data` in the archive.
size_t Find(const Bytes& archive, std::span<const uint8_t> data) {
    // If the bytes do not occur, std::search returns the end and the offset equals the archive's
    // size. Searching works only for data kept raw, such as noise in stored blocks.
    const auto at = std::search(archive.begin(), archive.end(), data.begin(), data.end());
    return static_cast<size_t>(at - archive.begin());
}

TEST(DecodeItems, GivesEveryItemBackAndNamesTheDamagedOne) {
    const auto items = Corpus();
    const auto members = Members(items);
    for (const bool zip : {true, false}) {
        SCOPED_TRACE(zip ? "zip" : "7z");
        Written w = Write(zip, items, members);
        ASSERT_TRUE(w.result.Ok()) << Describe(w.result);
        sz::MemoryReader reader(w.sink.data);
        sz::ArchiveIndex index;
        ASSERT_EQ(sz::ReadIndex(reader, index), "");
        EXPECT_EQ(index.format, zip ? sz::ArchiveFormat::Zip : sz::ArchiveFormat::SevenZip);
        ASSERT_EQ(index.items.size(), items.size());
        Collector all(std::vector<bool>(items.size(), true));
        sz::DecodeItems(reader, index, all);
        // The 7z writer orders files by kind and extension: items are matched by name.
        std::vector<size_t> of(items.size(), items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            for (size_t j = 0; j < items.size(); ++j) {
                if (Utf8(index.items[i].name) == Utf8(items[j].name)) of[i] = j;
            }
            ASSERT_LT(of[i], items.size()) << Utf8(index.items[i].name);
            EXPECT_EQ(index.items[i].kind, sz::ItemKind::File);
            // The modification time must come back equal in both formats, not just to the nearest
            // DOS step of two seconds.
            EXPECT_EQ(index.items[i].mtime, members[of[i]].mtime);
            EXPECT_EQ(all.checks[i], sz::ItemCheck::Ok) << i;
            EXPECT_TRUE(all.data[i] == items[of[i]].data) << i;
        }
        // Only what is wanted comes out.
        const size_t six = static_cast<size_t>(std::find(of.begin(), of.end(), 6u) - of.begin());
        std::vector<bool> some(items.size(), false);
        some[six] = true;
        Collector one(some);
        sz::DecodeItems(reader, index, one);
        // One entry means that Done was called for the wanted item alone. Other items may have to
        // be decoded on the way to it, but they are not reported.
        EXPECT_EQ(one.checks.size(), 1u);
        EXPECT_TRUE(one.data[six] == items[6].data);

        // Deflate keeps noise in stored blocks, so a flipped byte there damages only that
        // item. LZMA has no raw bytes: a flipped byte in its stream damages what follows it.
        Bytes damaged = w.sink.data;
        // For ZIP the first 64 bytes of the noise locate its raw data, and the extra 500 step
        // beyond them but stay inside the item. For 7z the middle of the archive is hit.
        const size_t at =
            zip ? Find(damaged, std::span(items[3].data).first(64)) + 500 : damaged.size() / 2;
        ASSERT_LT(at, damaged.size());
        damaged[at] ^= 0x01;
        sz::MemoryReader damaged_reader(damaged);
        // The flipped byte lies in the data, not in the directory, so the index must still read
        // without an error.
        ASSERT_EQ(sz::ReadIndex(damaged_reader, index), "");
        Collector checked(std::vector<bool>(items.size(), true));
        sz::DecodeItems(damaged_reader, index, checked);
        // Decoding goes on after a fault: every item gets a verdict, the damaged one included.
        ASSERT_EQ(checked.checks.size(), items.size());
        size_t bad = 0;
        for (size_t i = 0; i < items.size(); ++i) {
            bad += checked.checks[i] != sz::ItemCheck::Ok;
            if (zip) {
                // ZIP compresses each entry by itself, so exactly item 3 may fail. For 7z, where
                // files share a stream, only the count below is checked.
                EXPECT_EQ(checked.checks[i],
                          of[i] == 3 ? sz::ItemCheck::CrcMismatch : sz::ItemCheck::Ok)
                    << i;
            }
        }
        EXPECT_GE(bad, 1u);
        const auto verdict = sz::VerifyArchive(
            damaged_reader,
            sz::ExpectedEntries(nullptr, members, w.records, w.result, sz::AsciiNameKey));
        if (zip) {
            EXPECT_EQ(verdict, "IMAGES/noise.bin: CRC mismatch");
        } else {
            EXPECT_NE(verdict, "");
        }
    }
}

// Small members are inflated in one call, members above 8 MiB in pieces: both ways must refuse
// the same faults.
TEST(DecodeItems, ReportsDeflateDataThatDisagreesWithItsEntry) {
    // 200000 bytes is inflated in one call, and 9 MiB, or 9437184 bytes, is above the 8388608-byte
    // limit and goes in pieces.
    for (const size_t size : {size_t{200000}, size_t{9} << 20}) {
        SCOPED_TRACE(size);
        const std::vector<Item> items = {{u"a.txt", Words(size, 1)}, {u"b.txt", Words(1000, 2)}};
        Written w = Write(true, items, Members(items));
        sz::MemoryReader reader(w.sink.data);
        sz::ArchiveIndex index;
        ASSERT_EQ(sz::ReadIndex(reader, index), "");
        // Method 8 is Deflate. Had the writer stored the text instead, the faults below would test
        // another path.
        ASSERT_EQ(index.zip[0].method, 8);
        const sz::ZipEntry as_written = index.zip[0];
        struct Case {
            const char* fault;
            // Lambdas without captures convert to plain function pointers, so each row can carry
            // its own change to the entry.
            void (*apply)(sz::ZipEntry&);
            sz::ItemCheck check;
        };
        // The archive's bytes stay intact and only the entry read from it is altered. Half the
        // packed bytes cut the stream short, a smaller size leaves output over, and a larger size
        // is not reached: all three are data errors. With a wrong CRC the data still decodes to
        // the right length, so the check must report a mismatch instead.
        const Case cases[] = {
            {"none", [](sz::ZipEntry&) {}, sz::ItemCheck::Ok},
            {"claims half its packed bytes", [](sz::ZipEntry& e) { e.packed /= 2; },
             sz::ItemCheck::DataError},
            {"claims one byte less", [](sz::ZipEntry& e) { e.size -= 1; },
             sz::ItemCheck::DataError},
            {"claims one byte more", [](sz::ZipEntry& e) { e.size += 1; },
             sz::ItemCheck::DataError},
            {"claims another CRC", [](sz::ZipEntry& e) { e.crc ^= 1; }, sz::ItemCheck::CrcMismatch},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.fault);
            // Restores the entry before each change, so faults do not add up from one case to the
            // next.
            index.zip[0] = as_written;
            c.apply(index.zip[0]);
            Collector checked({true, true});
            sz::DecodeItems(reader, index, checked);
            EXPECT_EQ(checked.checks[0], c.check);
            if (c.check == sz::ItemCheck::Ok) {
                EXPECT_TRUE(checked.data[0] == items[0].data);
            }
            // The second entry was not touched and must decode whatever happened to the first,
            // which shows that no decoder state carries over.
            EXPECT_EQ(checked.checks[1], sz::ItemCheck::Ok);
            EXPECT_TRUE(checked.data[1] == items[1].data);
        }
    }
}

TEST(VerifyArchive, AcceptsWhatWasMeantAndNamesTheFirstDifference) {
    const auto items = Corpus();
    const auto members = Members(items);
    for (const bool zip : {true, false}) {
        SCOPED_TRACE(zip ? "zip" : "7z");
        Written w = Write(zip, items, members);
        ASSERT_TRUE(w.result.Ok());
        sz::MemoryReader reader(w.sink.data);
        auto expected =
            sz::ExpectedEntries(nullptr, members, w.records, w.result, sz::AsciiNameKey);
        ASSERT_EQ(expected.size(), items.size());
        // Expectations follow the order of the members, not of the archive, so index 6 here is
        // still original 6 even in a 7z archive.
        EXPECT_EQ(expected[6].size, items[6].data.size());
        EXPECT_EQ(sz::VerifyArchive(reader, expected), "");

        auto missing = expected;
        // The fields are name, folder flag, size and CRC.
        missing.push_back({u"SOUNDS/extra.wav", false, 3, 0});
        EXPECT_EQ(sz::VerifyArchive(reader, missing), "SOUNDS/extra.wav is missing");
        auto fewer = expected;
        fewer.erase(fewer.begin() + 1);
        EXPECT_EQ(sz::VerifyArchive(reader, fewer), "one.ZKF was not meant to be stored");
        auto other_bytes = expected;
        *other_bytes[2].crc ^= 1;
        EXPECT_EQ(sz::VerifyArchive(reader, other_bytes), "tiny.ZKF: not the bytes that were read");
        auto other_size = expected;
        // The file holds 5 bytes. Its CRC is left alone, so the verdict shows that a wrong size is
        // reported as such and not as different contents.
        other_size[2].size = 4;
        EXPECT_EQ(sz::VerifyArchive(reader, other_size), "tiny.ZKF holds 5 bytes instead of 4");
        auto folder = expected;
        // A folder has no data and so carries no CRC; its verdict has a wording of its own.
        folder.push_back({u"IMAGES/2024", true, 0, std::nullopt});
        EXPECT_EQ(sz::VerifyArchive(reader, folder), "folder IMAGES/2024 is missing");
        // A ZIP's end record takes at least 22 bytes, so losing the last 10 cuts into it. A 7z
        // archive has its header at the end as well. In both the directory becomes unreadable,
        // which must give a verdict and not an empty string.
        Bytes cut(w.sink.data.begin(), w.sink.data.end() - 10);
        sz::MemoryReader cut_reader(cut);
        EXPECT_NE(sz::VerifyArchive(cut_reader, expected).find("it cannot be read back"),
                  std::string::npos);
    }
}

// The folders of a 7z archive are read back side by side: a fault in any of them, whichever
// thread meets it, names one of that folder's files, and the other folders still read back.
TEST(VerifyArchive, NamesAFileOfTheDamagedFolderWhicheverFolderItIs) {
    const auto items = Corpus();
    const auto members = Members(items);
    Written w = Write(false, items, members);
    ASSERT_TRUE(w.result.Ok());
    const auto expected =
        sz::ExpectedEntries(nullptr, members, w.records, w.result, sz::AsciiNameKey);
    sz::MemoryReader reader(w.sink.data);
    sz::sevenzip::Archive archive;
    // Goes below ReadIndex to the 7z structures, because the test needs the place of each folder's
    // packed bytes.
    ASSERT_EQ(sz::sevenzip::ReadArchive(reader, archive), "");
    ASSERT_GE(archive.folders.size(), 2u);  // the noise is stored apart
    for (size_t f = 0; f < archive.folders.size(); ++f) {
        SCOPED_TRACE(f);
        std::vector<std::string> names;
        for (const auto& e : archive.entries) {
            // Empty files have no stream and belong to no folder, so damage cannot be blamed on
            // them.
            if (!e.has_stream || e.folder != f) continue;
            names.push_back(Utf8(e.name));
            // Verdicts show names with forward slashes, so the collected names are brought to the
            // same form before they are compared.
            std::replace(names.back().begin(), names.back().end(), '\\', '/');
        }
        const auto& folder = archive.folders[f];
        // A fresh copy for each round keeps the damage to one folder at a time.
        Bytes damaged = w.sink.data;
        // Hits the middle of the folder's first packed stream: with an offset of 32 and a size of
        // 1000, the byte changed would be 532.
        damaged[archive.pack_offsets[folder.first_pack_stream] +
                archive.pack_sizes[folder.first_pack_stream] / 2] ^= 0x10;
        sz::MemoryReader damaged_reader(damaged);
        const std::string verdict = sz::VerifyArchive(damaged_reader, expected);
        // A verdict on a damaged file reads "name: reason", and the first colon with a space
        // separates the two.
        const size_t colon = verdict.find(": ");
        ASSERT_NE(colon, std::string::npos) << verdict;
        const std::string name = verdict.substr(0, colon);
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << verdict;
        const std::string what = verdict.substr(colon + 2);
        // Either reason is right: a flipped bit may break the LZMA stream, or leave it decodable
        // with wrong bytes.
        EXPECT_TRUE(what == "CRC mismatch" || what == "data error") << verdict;
    }
    // Stored bytes damage only the file that holds them: the exact one is named.
    Bytes damaged = w.sink.data;
    // 1000 bytes past the start of the noise is still inside that file, so here one exact name can
    // be demanded.
    damaged[Find(damaged, std::span(items[3].data).first(64)) + 1000] ^= 0x01;
    sz::MemoryReader damaged_reader(damaged);
    EXPECT_EQ(sz::VerifyArchive(damaged_reader, expected), "IMAGES/noise.bin: CRC mismatch");
}

TEST(VerifyArchive, AnUpdateKeepsTheEntriesNoMemberReplaced) {
    const auto items = Corpus();
    const auto members = Members(items);
    // One member for each outcome: a replacement whose name differs in letter case and slash, a
    // new file, and a file that cannot be opened.
    std::vector<Item> update = {{u"images\\NOISE.bin", Random(1000, 9)},
                                {u"new.ZKF", Words(100, 9)},
                                {u"tiny.ZKF", {}, true}};
    const auto update_members = Members(update);
    for (const bool zip : {true, false}) {
        SCOPED_TRACE(zip ? "zip" : "7z");
        Written first = Write(zip, items, members);
        sz::MemoryReader old_reader(first.sink.data);
        sz::ArchiveIndex old;
        // The old index is read before the update because the expectation needs to know which
        // entries were there to keep.
        ASSERT_EQ(sz::ReadIndex(old_reader, old), "");

        MemoryOpener files(update);
        sz::RecordingOpener opener(files, update.size());
        sz::MemorySink sink;
        const auto result =
            zip ? sz::UpdateZip(old_reader, update_members, opener, sink, sz::AsciiNameKey)
                : sz::UpdateSevenZip(old_reader, update_members, opener, sink, sz::AsciiNameKey);
        ASSERT_TRUE(result.Ok()) << Describe(result);
        // With N old entries, one is dropped, its replacement and the new file are added, and the
        // unreadable member changes nothing: N - 1 + 2 = N + 1.
        const auto expected =
            sz::ExpectedEntries(&old, update_members, opener.Records(), result, sz::AsciiNameKey);
        // The old noise.bin is replaced under another letter case; the unreadable tiny.ZKF
        // keeps its old entry.
        ASSERT_EQ(expected.size(), items.size() + 1);
        sz::MemoryReader reader(sink.data);
        EXPECT_EQ(sz::VerifyArchive(reader, expected), "");
        // Taken as a new archive, the kept entries were never meant to be there.
        EXPECT_NE(
            sz::VerifyArchive(reader, sz::ExpectedEntries(nullptr, update_members, opener.Records(),
                                                          result, sz::AsciiNameKey)),
            "");
    }
}

}  // namespace
