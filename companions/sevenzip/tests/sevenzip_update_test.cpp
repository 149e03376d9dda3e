/*
 * Exercises updating 7z archives: members are added to an existing archive, or replace those whose
 * name matches apart from letter case and slash, and entries that stay keep their content and
 * properties. A test typically builds a base archive with the own writer or with 7zz, runs the
 * fixture's Update on it in memory, then compares the extracted result with what Merge predicts.
 * Other cases decode LZMA streams directly, read a large header back entry by entry, and check
 * that damaged or unsupported archives are refused with the right kind of failure. Tests that run
 * 7zz work in the fixture's folder, so archive names within one test must differ.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "archive.hpp"
#include "lzma_decoder.hpp"
#include "sevenzip_reader.hpp"
#include "test_support.hpp"

namespace {

using namespace sz_test;  // NOLINT(google-build-using-namespace)

// Counts the opens, so a test sees whether members were read at all.
class CountingOpener final : public sz::MemberOpener {
  public:
    explicit CountingOpener(const std::vector<Item>& items) : inner_(items) {}
    std::unique_ptr<sz::ByteSource> Open(size_t index) override {
        // Counted before delegating, so an attempt to open an unreadable member counts as well.
        ++opens;
        return inner_.Open(index);
    }
    int opens = 0;

  private:
    MemoryOpener inner_;
};

// The expected content after an update: the old items, less those a readable new item of the same
// name (letter case and slash aside) replaces, plus the readable new items.
std::vector<Item> Merge(const std::vector<Item>& old, const std::vector<Item>& added) {
    // Kept old items come first, in their order, then the new ones in theirs. An unreadable new
    // item neither replaces its namesake nor appears itself, so the old content is expected to
    // survive.
    std::vector<Item> out;
    for (const auto& o : old) {
        const bool replaced = std::any_of(added.begin(), added.end(), [&](const Item& a) {
            return !a.unreadable && sz::AsciiNameKey(a.name) == sz::AsciiNameKey(o.name);
        });
        if (!replaced) out.push_back(o);
    }
    for (const auto& a : added) {
        if (!a.unreadable) out.push_back(a);
    }
    return out;
}

// Fixture that adds the update call, archives made by 7zz and property listings to the round-trip
// helpers. The base archive and the result stay in memory until a test saves them for 7zz to read.
class SevenZipUpdate : public RoundTrip {
  protected:
    // Runs one update with a fresh reader and opener, so calls do not influence each other. The
    // open count is handed out even when the update fails, which lets a test check that a refusal
    // came before any member was read.
    sz::WriteResult Update(const Bytes& existing, const std::vector<Item>& added,
                           sz::MemorySink& sink, int* opens = nullptr) {
        sz::MemoryReader reader(existing);
        CountingOpener opener(added);
        const auto members = Members(added);
        auto result = sz::UpdateSevenZip(reader, members, opener, sink);
        if (opens != nullptr) *opens = opener.opens;
        return result;
    }

    // Builds an archive with 7zz from the items (and an empty folder) in a fresh folder.
    Bytes Make7zz(const std::vector<Item>& items, const std::string& switches,
                  const std::string& name) {
        // Each archive gets a source folder of its own, so files of an earlier case cannot slip
        // in. The name must be new within the test, because the 7zz command "a" would add to an
        // archive that already exists.
        const fs::path src = dir_ / ("src_" + name);
        fs::create_directories(src / "emptydir");
        for (const auto& item : items) {
            const fs::path path = src / Utf8(item.name);
            // A name such as sub/small.txt needs its parent folder before the stream can create
            // the file.
            fs::create_directories(path.parent_path());
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(item.data.data()),
                      static_cast<std::streamsize>(item.data.size()));
        }
        const fs::path archive = dir_ / name;
        const int rc =
            Run7zz("a -t7z " + switches + " '" + archive.string() + "' '" + src.string() + "/*'");
        EXPECT_EQ(rc, 0) << Log7zz();
        return ReadFile(archive);
    }

    // Path -> the properties 7zz lists for it, so carried-over entries can be compared.
    std::map<std::string, std::string> Listing(const fs::path& archive) {
        std::map<std::string, std::string> out;
        EXPECT_EQ(Run7zz("l -slt '" + archive.string() + "'"), 0);
        // Read right after the run, since the log belongs to the latest 7zz call.
        const auto log = ReadFile(dir_ / "7zz.log");
        std::istringstream lines(std::string(log.begin(), log.end()));
        std::string line;
        std::string path;
        bool entries = false;
        while (std::getline(lines, line)) {
            // Above the dashes 7zz describes the archive itself, with a Path line of its own,
            // which must not be taken for an entry.
            if (line.starts_with("----------")) entries = true;
            if (!entries) continue;
            if (line.starts_with("Path = ")) {
                path = line.substr(7);
            } else if (line.starts_with("Modified = ") || line.starts_with("Created = ") ||
                       line.starts_with("Accessed = ") || line.starts_with("Attributes = ") ||
                       line.starts_with("Size = ") || line.starts_with("Folder = ")) {
                // Belongs to the last Path line seen, which opens the block of each entry.
                out[path] += line + ";";
            }
        }
        return out;
    }
};

TEST(LzmaDecoder, ReturnsWhatTheEncoderPacked) {
    const std::vector<Bytes> inputs = {
        {'a'}, Words(70000, 11), Random(5000, 12), Repeat(300000, "xyz"), Bytes(1 << 18, 0)};
    for (const auto& data : inputs) {
        sz::LzmaOptions options;
        options.dict_size = 1u << 12;  // smaller than most inputs: the history wraps around
        const auto packed = sz::LzmaCompress(data, options);
        const auto props = sz::LzmaProperties(options);
        sz::MemorySource in(packed);
        sz::MemorySink out;
        ASSERT_TRUE(sz::LzmaDecode(props, in, data.size(), out));
        EXPECT_TRUE(out.data == data);

        // The declared size ends the data, even in the middle of a match.
        sz::MemorySource again(packed);
        // Half of the one-byte input is zero bytes, so this also covers a declared size of zero,
        // which must succeed with no output.
        sz::MemorySink half;
        ASSERT_TRUE(sz::LzmaDecode(props, again, data.size() / 2, half));
        EXPECT_TRUE(std::equal(half.data.begin(), half.data.end(), data.begin()));
        EXPECT_EQ(half.data.size(), data.size() / 2);

        // Claiming more than is there, or cutting the stream, fails.
        sz::MemorySource longer(packed);
        sz::MemorySink sink;
        EXPECT_FALSE(sz::LzmaDecode(props, longer, data.size() + 1000, sink));
        const Bytes cut(packed.begin(),
                        packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2));
        sz::MemorySource truncated(cut);
        EXPECT_FALSE(sz::LzmaDecode(props, truncated, data.size(), sink));

        // A 4 GiB dictionary and a terabyte claimed cost only what the data holds.
        auto huge = props;
        // The first property byte holds the literal and position settings and must stay valid.
        // Only the four dictionary size bytes after it are raised to the maximum.
        std::fill(huge.begin() + 1, huge.end(), uint8_t{0xFF});
        sz::MemorySource claimed(packed);
        sz::MemorySink whole;
        EXPECT_FALSE(sz::LzmaDecode(huge, claimed, uint64_t{1} << 40, whole));
        // Decoding fails once the input runs out, but what was written until then must be a true
        // prefix of the data. The size check comes first because the comparison below would
        // otherwise read past the end of data.
        ASSERT_LE(whole.data.size(), data.size());
        EXPECT_TRUE(std::equal(whole.data.begin(), whole.data.end(), data.begin()));
    }
}

TEST_F(SevenZipUpdate, OwnArchiveGainsAndReplacesMembers) {
    const auto old = Corpus();
    MemoryOpener opener(old);
    sz::MemorySink base;
    ASSERT_TRUE(sz::WriteSevenZip(Members(old), opener, base).Ok());

    const std::vector<Item> added = {
        {u"images/NOISE.BIN", Words(40000, 21)},        // replaces IMAGES\noise.bin
        {u"ICONS\\pattern.ico", Random(10, 22), true},  // unreadable: the old one stays
        {u"PHOTOS/empty.jpg", Words(10, 23)},           // an empty member gains bytes
        {u"one.zkf", {}},                               // and one loses them
        {u"new\\fresh.txt", Words(9000, 24)},
    };
    sz::MemorySink sink;
    const auto result = Update(base.data, added, sink);
    ASSERT_TRUE(result.Ok()) << Describe(result);
    // Five items are offered and the one at index 1 cannot be read, which leaves four stored.
    EXPECT_EQ(result.stored, 4u);
    EXPECT_EQ(result.skipped, std::vector<size_t>{1});
    // Three old members give way: the noise file, the empty photo and one.zkf. The unreadable icon
    // replaces nothing, and new\fresh.txt has no old counterpart.
    EXPECT_EQ(result.kept, old.size() - 3);
    const auto expected = Merge(old, added);
    ExpectExtracts(Save(sink, "own.7z"), expected);

    // The result is itself a sound base for the next update.
    sz::MemorySink again;
    const std::vector<Item> more = {{u"SOUNDS/words.txt", Words(100, 25)}};
    ASSERT_TRUE(Update(sink.data, more, again).Ok());
    ExpectExtracts(Save(again, "own2.7z"), Merge(expected, more));
}

TEST_F(SevenZipUpdate, ArchivesOf7zzKeepEntriesAndProperties) {
    const std::vector<Item> old = {
        {u"words.txt", Words(3 << 20, 31)},  // several LZMA2 chunks
        {u"noise.bin", Random(200000, 32)},  // LZMA2 stores it unpacked
        {u"sub/small.txt", Words(3000, 33)}, {u"sub/empty.txt", {}},
        {u"zeros.bin", Bytes(100000, 0)},
    };
    struct Case {
        const char* name;
        const char* switches;
        bool decodable;  // a replacement inside can be repacked
    };
    // The switches vary what the reader must cope with: coder, filter, plain or packed header,
    // extra times, and one folder for many files or one for each. PPMd can be carried over as
    // packed bytes but not decoded, so only its replacement step is expected to fail.
    const Case cases[] = {
        {"lzma.7z", "-m0=LZMA -mx=1", true},
        {"lzma2.7z", "", true},
        {"plain_header_times.7z", "-mhc=off -mtc=on -mta=on", true},
        {"not_solid.7z", "-ms=off", true},
        {"lzma2_blocks.7z", "-m0=LZMA2:d=1m:c=1m -mmt=2", true},  // dictionary resets
        {"copy.7z", "-m0=Copy", true},
        {"bcj.7z", "-mf=BCJ", true},
        {"ppmd.7z", "-m0=PPMd", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes existing = Make7zz(old, c.switches, c.name);
        const auto before = Listing(dir_ / c.name);

        // Without a replacement every folder is copied as it is.
        const std::vector<Item> added = {{u"added.txt", Words(5000, 34)}};
        sz::MemorySink copied;
        auto result = Update(existing, added, copied);
        ASSERT_TRUE(result.Ok()) << Describe(result);
        EXPECT_EQ(result.kept, old.size() + 2);  // the files, "sub" and "emptydir"
        // Packed data begins after the 32-byte signature header. Finding its first 4096 bytes
        // unchanged in the result shows that the data was copied and not compressed again; the
        // 200000 random bytes alone make the base long enough for this range.
        const auto packed_start = existing.begin() + 32;
        EXPECT_NE(
            std::search(copied.data.begin(), copied.data.end(), packed_start, packed_start + 4096),
            copied.data.end());
        const auto path = Save(copied, std::string("copied_") + c.name);
        ExpectExtracts(path, Merge(old, added));
        // The expected items name files only, so the empty folder needs a check of its own.
        EXPECT_TRUE(fs::is_directory(dir_ / ("out_" + path.filename().string()) / "emptydir"));
        auto after = Listing(path);
        // An entry missing from the result yields an empty string here and so fails the
        // comparison.
        for (const auto& [name, properties] : before) EXPECT_EQ(after[name], properties) << name;

        // A replacement inside the solid data repacks the rest of it.
        const std::vector<Item> replacing = {{u"SUB\\small.txt", Words(700, 35)},
                                             {u"zeros.BIN", {}}};
        sz::MemorySink repacked;
        int opens = 0;
        result = Update(existing, replacing, repacked, &opens);
        if (!c.decodable) {
            EXPECT_FALSE(result.Ok());
            EXPECT_TRUE(result.ArchiveNotUnderstood());
            // The refusal has to come before any new member is opened.
            EXPECT_EQ(opens, 0);
            continue;
        }
        ASSERT_TRUE(result.Ok()) << Describe(result);
        // Seven entries, five files and two folders, less the two replaced.
        EXPECT_EQ(result.kept, old.size());
        const auto second = Save(repacked, std::string("repacked_") + c.name);
        ExpectExtracts(second, Merge(old, replacing));
        after = Listing(second);
        for (const auto& [name, properties] : before) {
            // The replaced entries carry new sizes, so only the others must list as before.
            if (name == "sub/small.txt" || name == "zeros.bin") continue;
            EXPECT_EQ(after[name], properties) << name;
        }
    }
}

// A header of many entries is made a few entries at a time: every entry keeps its own name (with
// '/' for a backslash), time and attributes across those pieces, folders and empty files too.
TEST_F(SevenZipUpdate, HeaderOfManyEntriesKeepsEachEntrysFields) {
    std::vector<Item> items;
    // Multiples of 97 become folders and the others are files inside the latest one. For example,
    // 100 gives dir97\file100 with nine x's (100 % 13) and, being a multiple of 5, no data, while
    // 101 gets ten x's and 121 as its word size. Name lengths thus vary, so an entry boundary does
    // not fall at a regular distance.
    for (int i = 0; i < 700; ++i) {
        const std::string n = std::to_string(i);
        if (i % 97 == 0) {
            items.push_back({sz::Utf8ToUtf16("dir" + n), {}, false, true});
        } else {
            items.push_back(
                {sz::Utf8ToUtf16("dir" + std::to_string(i / 97 * 97) + "\\file" + n +
                                 std::string(static_cast<size_t>(i % 13), 'x') + ".txt"),
                 i % 5 == 0 ? Bytes{} : Words(20 + static_cast<size_t>(i), 40)});
        }
    }
    auto members = Members(items);
    for (size_t i = 0; i < members.size(); ++i) {
        // Shifts each time by its index, so a time assigned to a neighbouring entry shows up as a
        // mismatch.
        members[i].mtime += i * 10000000;
        if (i % 3 == 0 && !members[i].IsFolder()) members[i].attributes = 0x21;
    }
    MemoryOpener opener(items);
    sz::MemorySink sink;
    ASSERT_TRUE(sz::WriteSevenZip(members, opener, sink).Ok());
    ExpectExtracts(Save(sink, "many.7z"), items);

    sz::MemoryReader reader(sink.data);
    sz::sevenzip::Archive archive;
    ASSERT_EQ(sz::sevenzip::ReadArchive(reader, archive), "");
    ASSERT_EQ(archive.entries.size(), members.size());
    // Points into members, which must not change size from here on. Keys use the slash form in
    // which the archive stores names.
    std::map<std::u16string, const sz::Member*> by_name;
    for (const auto& m : members) {
        std::u16string name = m.name;
        std::replace(name.begin(), name.end(), u'\\', u'/');
        by_name[name] = &m;
    }
    for (const auto& e : archive.entries) {
        const auto found = by_name.find(std::u16string(e.name));
        ASSERT_NE(found, by_name.end()) << Utf8(e.name);
        const sz::Member& m = *found->second;
        EXPECT_EQ(e.Time(sz::sevenzip::Entry::HasMTime), m.mtime) << Utf8(e.name);
        EXPECT_EQ(e.Attributes(), m.attributes) << Utf8(e.name);
        EXPECT_FALSE(e.Time(sz::sevenzip::Entry::HasCTime).has_value());
        EXPECT_FALSE(e.Time(sz::sevenzip::Entry::HasATime).has_value());
        // An entry has a stream only if its member has data. Without one, the empty-file flag is
        // what tells an empty file from a folder.
        EXPECT_EQ(e.has_stream, m.size_hint > 0) << Utf8(e.name);
        EXPECT_EQ(!e.has_stream && e.empty_file, !m.IsFolder() && m.size_hint == 0);
        // Each member can be matched once, so a repeated name fails the lookup. Together with the
        // equal counts above, this proves that no member is missing.
        by_name.erase(found);
    }
}

TEST_F(SevenZipUpdate, EmptyArchiveTakesMembers) {
    // The only member cannot be read, so the writer succeeds with an archive that has no entries.
    const std::vector<Item> gone = {{u"gone.ZKF", {'z'}, true}};
    MemoryOpener opener(gone);
    sz::MemorySink empty;
    ASSERT_TRUE(sz::WriteSevenZip(Members(gone), opener, empty).Ok());

    const std::vector<Item> added = {{u"a.txt", Words(100, 41)}, {u"b.txt", {}}};
    sz::MemorySink sink;
    const auto result = Update(empty.data, added, sink);
    ASSERT_TRUE(result.Ok()) << Describe(result);
    EXPECT_EQ(result.kept, 0u);
    EXPECT_EQ(result.stored, 2u);
    ExpectExtracts(Save(sink, "from_empty.7z"), added);

    // A new archive is an update of an empty one, to the byte.
    MemoryOpener fresh_opener(added);
    sz::MemorySink fresh;
    ASSERT_TRUE(sz::WriteSevenZip(Members(added), fresh_opener, fresh).Ok());
    EXPECT_EQ(fresh.data, sink.data);

    // Nothing readable to add leaves an archive equal in content.
    sz::MemorySink same;
    ASSERT_TRUE(Update(sink.data, gone, same).Ok());
    ExpectExtracts(Save(same, "unchanged.7z"), added);
}

TEST_F(SevenZipUpdate, ReadFailureMidwayFailsTheUpdate) {
    const std::vector<Item> old = {{u"bad.ZKF", Words(100, 51)}};
    MemoryOpener opener(old);
    sz::MemorySink base;
    ASSERT_TRUE(sz::WriteSevenZip(Members(old), opener, base).Ok());
    // Hands out a source that fails on reading, unlike a member that cannot be opened at all. Such
    // a member is skipped, but a failure after opening must fail the whole update.
    class Opener final : public sz::MemberOpener {
      public:
        std::unique_ptr<sz::ByteSource> Open(size_t) override {
            return std::make_unique<FailingSource>();
        }
    } failing;
    sz::MemoryReader reader(base.data);
    sz::MemorySink sink;
    const auto result = sz::UpdateSevenZip(reader, Members(old), failing, sink);
    EXPECT_FALSE(result.Ok());
    // The base archive is sound, so the failure must be blamed on the member, by kind and by its
    // index 0, and not on the archive.
    EXPECT_FALSE(result.ArchiveNotUnderstood());
    EXPECT_EQ(result.failure, (sz::Failure{sz::FailureKind::MemberUnreadable, 0}));
}

TEST_F(SevenZipUpdate, UnreadableArchivesAreRefused) {
    const std::vector<Item> old = {{u"a.txt", Words(20000, 61)}, {u"b.txt", Words(30000, 62)}};
    MemoryOpener opener(old);
    sz::MemorySink own;
    ASSERT_TRUE(sz::WriteSevenZip(Members(old), opener, own).Ok());
    const Bytes lzma = Make7zz(old, "-m0=LZMA", "base.7z");
    const Bytes encrypted = Make7zz(old, "-pSecret -mhe=on", "encrypted.7z");
    // Make7zz only records a failed run and goes on, so the test stops here before an empty
    // archive makes the size arithmetic below wrap around.
    ASSERT_FALSE(lzma.empty());

    // Takes its copy by value, so the base archive stays intact for the other cases. The offset
    // must lie within the data.
    auto flip = [](Bytes b, size_t at) {
        b[at] ^= 0x40;
        return b;
    };
    auto cut = [](const Bytes& b, size_t size) {
        return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(size));
    };
    // The packed data starts at offset 32 and the header ends the archive.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"nothing", {}},
        {"zip", Bytes{'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0}},
        {"signature only", cut(own.data, 32)},
        {"own truncated", cut(own.data, own.data.size() - 1)},
        {"7zz truncated", cut(lzma, lzma.size() / 2)},
        {"start header", flip(own.data, 14)},
        {"own header", flip(own.data, own.data.size() - 20)},
        {"7zz packed header", flip(lzma, lzma.size() - 30)},
        {"own packed data", flip(own.data, 40)},
        {"7zz packed data", flip(lzma, 100)},
        {"encrypted header", encrypted},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        // new.txt replaces nothing, so old data could be copied without decoding, while A.TXT
        // matches a.txt and forces a repack. Damaged packed data must be refused on both paths,
        // which means that copying has to verify it too.
        for (const bool replace : {false, true}) {
            const std::vector<Item> added = {{replace ? u"A.TXT" : u"new.txt", {'n'}}};
            sz::MemorySink sink;
            const auto result = Update(bytes, added, sink);
            EXPECT_FALSE(result.Ok());
            EXPECT_TRUE(result.ArchiveNotUnderstood());
            // A refusal must also carry a reason text that can be shown.
            EXPECT_FALSE(result.failure->reason.empty());
        }
    }
}

}  // namespace
