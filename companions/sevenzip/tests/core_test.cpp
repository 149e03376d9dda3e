/*
 * Writes ZIP and 7z archives in memory and proves them by having them extracted and compared with
 * their source. A round trip builds items, derives members from them, and gives a writer those
 * members, an opener that serves the bytes and a sink that collects the archive; the sink is then
 * saved and passed to ExpectExtracts. Two tests also read the archive back with VerifyArchive,
 * which needs the records a RecordingOpener gathered during the write, so that opener must wrap
 * the real one before writing starts. The checksum and command tests stand apart and need no
 * archive.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "archive.hpp"
#include "command.hpp"
#include "crc32.hpp"
#include "test_support.hpp"
#include "verify.hpp"

namespace {

using namespace sz_test;  // NOLINT(google-build-using-namespace)

TEST(Crc32Combine, JoinsTheSumsOfTwoPiecesAtAnySplit) {
    const Bytes data = Random(70001, 9);
    const uint32_t whole = sz::Crc32(0, data);
    // The splits 0 and data.size() leave one piece empty, so the combination must also hold when
    // either side contributes nothing. 65537 puts the cut just past 64 KiB.
    for (const size_t split : {size_t{0}, size_t{1}, size_t{4096}, size_t{65537}, data.size()}) {
        const std::span<const uint8_t> all(data);
        const uint32_t first = sz::Crc32(0, all.first(split));
        const uint32_t second = sz::Crc32(0, all.subspan(split));
        // The third argument is the length of the second piece, not of the first or the whole: a
        // split at 4096 passes 70001 - 4096 = 65905.
        EXPECT_EQ(sz::Crc32Combine(first, second, data.size() - split), whole) << split;
    }
}

TEST_F(RoundTrip, SevenZipArchivesExtractExactly) {
    auto items = Corpus();
    // Noise, then a far copy of it: matches beyond one small window must be found or avoided.
    Bytes far = Random(200000, 4);
    // The filler puts 200000 + 5242880 = 5442880 bytes between the start of the noise and the
    // start of its copy. That is beyond the 64 KiB and 256 KiB windows set below, where a match
    // reaching back to the first noise would be invalid.
    Bytes filler = Words(5 << 20, 5);
    far.insert(far.end(), filler.begin(), filler.end());
    far.insert(far.end(), far.begin(), far.begin() + 200000);
    items.push_back({u"far.bin", far});

    struct Case {
        const char* name;
        sz::LzmaOptions lzma;
    };
    // The elements are value-initialised, so the first case keeps the default LZMA options and the
    // others change just the fields named here.
    std::vector<Case> cases(3);
    cases[0].name = "default.lzm";
    cases[1].name = "small_window.lzm";
    // A 64 KiB window with a 12-bit hash: the window slides many times over the 5 MiB filler, and
    // many different strings must share a hash value.
    cases[1].lzma.dict_size = 1u << 16;
    cases[1].lzma.hash_bits = 12;
    cases[2].name = "rebased.lzm";
    cases[2].lzma.dict_size = 1u << 18;
    // far.bin alone is 5642880 bytes, more than five times this 1 MiB mark, so compression has to
    // run on well past the point where rebasing is due.
    cases[2].lzma.rebase_at = 1u << 20;
    cases[2].lzma.chain_depth = 64;
    // 273 is the longest match LZMA can encode, so this case also covers the upper end of the
    // length range.
    cases[2].lzma.nice_len = 273;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryOpener opener(items);
        sz::MemorySink sink;
        const auto members = Members(items);
        const auto result = sz::WriteSevenZip(members, opener, sink, {c.lzma});
        ASSERT_TRUE(result.Ok()) << Describe(result);
        EXPECT_EQ(result.stored, items.size());
        ExpectExtracts(Save(sink, c.name), items);
    }
}

TEST_F(RoundTrip, SevenZipCompressesLikeAnArchiver) {
    const Bytes words = Words(2 << 20, 6);
    const auto packed = sz::LzmaCompress(words);
    // Compares against a quarter of the input: 2097152 / 4 = 524288 bytes. A match finder that
    // stopped finding repeats would still round-trip correctly and be noticed only here.
    EXPECT_LT(packed.size(), words.size() / 4);
    const Bytes noise = Random(1 << 20, 7);
    // Noise cannot shrink, but its growth is bounded at a fiftieth: 1048576 + 20971 = 1069547
    // bytes is the limit.
    EXPECT_LT(sz::LzmaCompress(noise).size(), noise.size() + noise.size() / 50);
    // Empty input gives no bytes at all, not even a coder header or an end marker.
    EXPECT_TRUE(sz::LzmaCompress({}).empty());
}

TEST_F(RoundTrip, UnreadableMembersAreSkippedAndNamed) {
    for (const bool zip : {false, true}) {
        std::vector<Item> items = {
            {u"a.ZKF", Words(1000, 8)}, {u"locked.ZKF", {'z'}, true}, {u"b.ZKF", {}}};
        MemoryOpener opener(items);
        sz::MemorySink sink;
        const auto members = Members(items);
        const auto result =
            zip ? sz::WriteZip(members, opener, sink) : sz::WriteSevenZip(members, opener, sink);
        ASSERT_TRUE(result.Ok()) << Describe(result);
        // Skipped members are reported by their index in the member list, here 1 for locked.ZKF. A
        // skip leaves the result Ok, so a caller has to look at this list to learn that something
        // was left out.
        EXPECT_EQ(result.skipped, std::vector<size_t>{1});
        // The empty b.ZKF counts as stored: having no data is different from being unreadable.
        EXPECT_EQ(result.stored, 2u);
        ExpectExtracts(Save(sink, zip ? "skip.zip" : "skip.lzm"), items);
    }
}

TEST_F(RoundTrip, NothingToStoreGivesAnEmptyArchive) {
    for (const bool zip : {false, true}) {
        std::vector<Item> items = {{u"gone.ZKF", {'z'}, true}};
        MemoryOpener opener(items);
        sz::MemorySink sink;
        const auto members = Members(items);
        const auto result =
            zip ? sz::WriteZip(members, opener, sink) : sz::WriteSevenZip(members, opener, sink);
        // Even when every member is skipped the write succeeds, and the sink must hold a
        // well-formed archive with no entries rather than nothing.
        ASSERT_TRUE(result.Ok());
        EXPECT_EQ(result.stored, 0u);
        ExpectExtracts(Save(sink, zip ? "none.zip" : "none.lzm"), items);
    }
}

TEST_F(RoundTrip, ReadFailureMidwayFailsTheArchive) {
    // Opening succeeds here and the failure comes from the source afterwards. By then the writer
    // has committed to the member, so it cannot be skipped like one that would not open.
    class Opener final : public sz::MemberOpener {
      public:
        std::unique_ptr<sz::ByteSource> Open(size_t) override {
            return std::make_unique<FailingSource>();
        }
    } opener;
    std::vector<sz::Member> members(1);
    members[0].name = u"bad.ZKF";
    for (const bool zip : {false, true}) {
        sz::MemorySink sink;
        const auto result =
            zip ? sz::WriteZip(members, opener, sink) : sz::WriteSevenZip(members, opener, sink);
        EXPECT_FALSE(result.Ok());
        // The failure carries the member's index, 0, beside its kind, so that the caller can name
        // the file.
        EXPECT_EQ(result.failure, (sz::Failure{sz::FailureKind::MemberUnreadable, 0}));
    }
}

TEST_F(RoundTrip, ZipArchivesExtractExactly) {
    const auto items = Corpus();
    // Levels 1 and 6 lie below the near-optimal range and 10 and 12 within it, so both ways of
    // parsing are exercised.
    for (const int level : {1, 6, 10, 12}) {
        MemoryOpener opener(items);
        sz::MemorySink sink;
        const auto members = Members(items);
        const auto result = sz::WriteZip(members, opener, sink, {level});
        ASSERT_TRUE(result.Ok()) << Describe(result);
        const std::string bytes(sink.data.begin(), sink.data.end());
        // This is the signature of the ZIP64 end record. Every size and offset here is far below
        // the default threshold, so the plain records must do.
        EXPECT_EQ(bytes.find("PK\x06\x06"), std::string::npos);
        ExpectExtracts(Save(sink, "level" + std::to_string(level) + ".zip"), items);
    }
}

// With the threshold lowered, the large members, the later offsets and the central directory
// need ZIP64 records, exactly as past 4 GiB.
TEST_F(RoundTrip, ZipSixtyFourRecordsAreRead) {
    auto items = Corpus();
    // Adds twenty one-byte members, many\ma to many\mt, to raise the number of entries and
    // lengthen the central directory.
    for (int i = 0; i < 20; ++i)
        items.push_back({u"many\\m" + std::u16string(1, static_cast<char16_t>(u'a' + i)), {'q'}});
    MemoryOpener opener(items);
    sz::MemorySink sink;
    const auto members = Members(items);
    // The braces fill ZipOptions in order: level 6, then a zip64_threshold of 4000 bytes.
    const auto result = sz::WriteZip(members, opener, sink, {6, 4000});
    ASSERT_TRUE(result.Ok()) << Describe(result);
    const std::string bytes(sink.data.begin(), sink.data.end());
    EXPECT_NE(bytes.find("PK\x06\x06"), std::string::npos);
    // The locator has its own signature. Readers start from the ordinary end record and need the
    // locator to reach the ZIP64 one, so both must be present.
    EXPECT_NE(bytes.find("PK\x06\x07"), std::string::npos);
    ExpectExtracts(Save(sink, "zip64.zip"), items);
    // Extraction alone would not show which kind of record was used; the detailed listing lets the
    // independent tool say so.
    ASSERT_EQ(Run7zz("l -slt '" + (dir_ / "zip64.zip").string() + "'"), 0);
    const auto log = ReadFile(dir_ / "7zz.log");
    EXPECT_NE(std::string(log.begin(), log.end()).find("Zip64"), std::string::npos);
}

// Enough small members that the central directory runs over the blocks the writer keeps it in,
// and the read-back goes through it entry by entry: a wrong entry anywhere in it is named.
TEST_F(RoundTrip, ManySmallMembersReadBackEverywhereAndEachIsProven) {
    std::vector<Item> items;
    // Lengths cycle through 0 to 6 bytes, so empty members are scattered through the whole
    // directory. Number 1500 has 1500 % 7 = 2 bytes, which gives the altered checksum below real
    // data to disagree with.
    for (int i = 0; i < 3000; ++i) {
        const std::string name = "ICONS\\icon_" + std::to_string(10000 + i) + ".ico";
        items.push_back({std::u16string(name.begin(), name.end()),
                         Bytes(static_cast<size_t>(i % 7), static_cast<uint8_t>(i))});
    }
    const auto members = Members(items);
    for (const bool zip : {true, false}) {
        SCOPED_TRACE(zip ? "zip" : "7z");
        MemoryOpener files(items);
        sz::RecordingOpener opener(files, members.size());
        sz::MemorySink sink;
        const auto result =
            zip ? sz::WriteZip(members, opener, sink) : sz::WriteSevenZip(members, opener, sink);
        ASSERT_TRUE(result.Ok()) << Describe(result);
        ExpectExtracts(Save(sink, zip ? "many.zip" : "many.7z"), items);
        sz::MemoryReader reader(sink.data);
        // The null first argument means there is no earlier archive whose entries should have been
        // kept.
        const auto expected =
            sz::ExpectedEntries(nullptr, members, opener.Records(), result, sz::AsciiNameKey);
        EXPECT_EQ(sz::VerifyArchive(reader, expected), "");
        // Each variant changes a copy of the expectation while the archive stays as written, so a
        // differing verdict comes from the comparison alone. Member 1500 is icon_11500 because the
        // names count from 10000.
        auto other_bytes = expected;
        *other_bytes[1500].crc ^= 1;
        EXPECT_EQ(sz::VerifyArchive(reader, other_bytes),
                  "ICONS/icon_11500.ico: not the bytes that were read");
        auto fewer = expected;
        // The last member, 10000 + 2999, is still in the archive but no longer expected, so extra
        // entries must be reported as well as missing ones.
        fewer.pop_back();
        EXPECT_EQ(sz::VerifyArchive(reader, fewer),
                  "ICONS/icon_12999.ico was not meant to be stored");
        auto more = expected;
        more.push_back({u"ICONS\\icon_13000.ico", false, 0, 0});
        EXPECT_EQ(sz::VerifyArchive(reader, more), "ICONS/icon_13000.ico is missing");
    }
}

// An opener that keeps what is handed back, as the system's opener keeps files open: the 7z
// writer examines the larger members first and hands each source back, unwrapped, to the opener
// that made it; the member is then opened once more, and the proof records the whole read.
TEST_F(RoundTrip, ExaminedMembersAreHandedBackToTheirOpener) {
    class KeepingOpener final : public sz::MemberOpener {
      public:
        // Keeps a reference, not a copy: the items must outlive the opener and the sources it
        // gives out.
        explicit KeepingOpener(const std::vector<Item>& items) : items_(items) {}
        std::unique_ptr<sz::ByteSource> Open(size_t index) override {
            ++opens[index];
            auto source = std::make_unique<sz::MemorySource>(items_[index].data);
            // The raw address is noted before ownership passes to the caller. If a later source
            // reuses a freed address, this assignment replaces the old index.
            given_[source.get()] = index;
            return source;
        }
        void HandBack(size_t index, std::unique_ptr<sz::ByteSource> source) override {
            // Looks the source up by address, so a wrapper handed back in its place would not be
            // found. The index must match too, since giving a source back for another member would
            // be just as wrong.
            const auto given = given_.find(source.get());
            EXPECT_TRUE(given != given_.end() && given->second == index)
                << "member " << index << ": not a source this opener gave out for it";
            ++handed_back[index];
        }
        std::map<size_t, int> opens;
        std::map<size_t, int> handed_back;

      private:
        const std::vector<Item>& items_;
        std::map<const sz::ByteSource*, size_t> given_;
    };
    const std::vector<Item> items = {
        {u"small.ZKF", Words(9000, 4)},              // too small to be examined
        {u"big.ZKF", Words(900000, 5)},              // longer than the examined head
        {u"noise.bin", Random(200000, 6)},           // packed: stored
        {u"edge.ZKF", Words(size_t{16} * 1024, 8)},  // exactly the size examined from
    };
    const auto members = Members(items);
    KeepingOpener files(items);
    sz::RecordingOpener opener(files, members.size());
    sz::MemorySink sink;
    const auto result = sz::WriteSevenZip(members, opener, sink);
    ASSERT_TRUE(result.Ok()) << Describe(result);
    // The 9000-byte member 0 is below the 16384-byte limit and is not examined. Member 3 is
    // exactly at the limit, which shows that the limit itself is included.
    EXPECT_EQ(files.handed_back, (std::map<size_t, int>{{1, 1}, {2, 1}, {3, 1}}));
    // Examined members are opened twice, once to look at their head and once to store them. Member
    // 0 is opened for storing only.
    EXPECT_EQ(files.opens, (std::map<size_t, int>{{0, 1}, {1, 2}, {2, 2}, {3, 2}}));
    ExpectExtracts(Save(sink, "examined.7z"), items);
    sz::MemoryReader reader(sink.data);
    EXPECT_EQ(sz::VerifyArchive(reader, sz::ExpectedEntries(nullptr, members, opener.Records(),
                                                            result, sz::AsciiNameKey)),
              "");
}

TEST_F(RoundTrip, TimesAndUtf8FlagAreStored) {
    std::vector<Item> items = {{u"plain.ZKF", {'p'}}, {u"Grüße.ZKF", {'g'}}};
    MemoryOpener opener(items);
    sz::MemorySink sink;
    const auto members = Members(items);
    ASSERT_TRUE(sz::WriteZip(members, opener, sink).Ok());
    // General purpose flags of the two local headers: bit 11 only for the non-ASCII name.
    EXPECT_EQ(sink.data[6] | sink.data[7] << 8, 0);
    const std::string bytes(sink.data.begin(), sink.data.end());
    // Starts at offset 4 to pass the first header's own signature, so the next hit is the second
    // local header.
    const size_t second = bytes.find("PK\x03\x04", 4);
    ASSERT_NE(second, std::string::npos);
    // The flags are the two bytes after the 4-byte signature and the 2-byte version, low byte
    // first. Bit 11, 0x0800, tells readers that the name is UTF-8.
    EXPECT_EQ(sink.data[second + 6] | sink.data[second + 7] << 8, 0x0800);

    sz::MemorySink seven;
    ASSERT_TRUE(sz::WriteSevenZip(members, opener, seven).Ok());
    for (const auto& [name, sinkRef] : {std::pair{"t.zip", &sink}, std::pair{"t.lzm", &seven}}) {
        const auto path = Save(*sinkRef, name);
        ASSERT_EQ(Run7zz("l -slt '" + path.string() + "'"), 0);
        const auto log = ReadFile(dir_ / "7zz.log");
        EXPECT_NE(std::string(log.begin(), log.end()).find("Modified = 2024-01-20"),
                  std::string::npos)
            << name;
        ExpectExtracts(path, items);
    }
}

TEST(Command, ParsesTheLibraryCommand) {
    struct Case {
        std::u16string text;
        std::string error;
        std::u16string archive;
        size_t masks;
        sz::ArchiveFormat format;
    };
    const Case cases[] = {
        {u"a BACKUPM05.zip *.ZKF IMAGES\\*.* ICONS\\*.* PHOTOS\\*.* SOUNDS\\*.*", "",
         u"BACKUPM05.zip", 5, sz::ArchiveFormat::Zip},
        {u"a BACKUPM05.lzm *.ZKF IMAGES\\*.*", "", u"BACKUPM05.lzm", 2,
         sz::ArchiveFormat::SevenZip},
        {u"  A  x.ZIP\t\"my file?.txt\"  ", "", u"x.ZIP", 1, sz::ArchiveFormat::Zip},
        {u"a x.7z zip", "", u"x.7z", 1, sz::ArchiveFormat::SevenZip},
        {u"d BACKUPM05.zip *.ZKF", "unknown command: use a, x, t or l", u"", 0,
         sz::ArchiveFormat::SevenZip},
        {u"", "empty command", u"", 0, sz::ArchiveFormat::SevenZip},
        {u"a", "no archive named", u"", 0, sz::ArchiveFormat::SevenZip},
        {u"a x.zip", "no files named", u"", 0, sz::ArchiveFormat::SevenZip},
        {u"a \"x.zip *.ZKF", "unbalanced quotes in the command", u"", 0,
         sz::ArchiveFormat::SevenZip},
        {u"a \"\" *.ZKF", "empty name in the command", u"", 0, sz::ArchiveFormat::SevenZip},
    };
    // Rows with an error end at the continue, so their remaining columns are fillers and prove
    // nothing about the command. In the good rows the format follows the archive's extension in
    // either letter case: x.ZIP is a ZIP, while in "a x.7z zip" the last word is just a mask.
    for (const auto& c : cases) {
        sz::Command command;
        EXPECT_EQ(sz::ParseCommand(c.text, command), c.error) << Utf8(c.text);
        if (!c.error.empty()) continue;
        EXPECT_TRUE(command.archive == c.archive);
        EXPECT_EQ(command.masks.size(), c.masks);
        EXPECT_EQ(command.format, c.format);
    }
}

}  // namespace
