#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "archive.h"
#include "command.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// Text-like data: words from a small vocabulary, with near and far repeats.
Bytes Words(size_t n, uint32_t seed) {
    static const char* const kWords[] = {"backup ", "folder ", "image ", "sound ", "the ",
                                         "of ",     "photo ",  "icon ",  "month ", "\r\n",
                                         "record ", "1999 ",   "2026 ",  "value=", "name "};
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < n) {
        const char* w = kWords[rng() % 15];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    out.resize(n);
    return out;
}

Bytes Repeat(size_t n, std::string_view unit) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(unit[i % unit.size()]);
    return out;
}

struct Item {
    std::u16string name;
    Bytes data;
    bool unreadable = false;
};

class MemoryOpener final : public sz::MemberOpener {
  public:
    explicit MemoryOpener(const std::vector<Item>& items) : items_(items) {}
    std::unique_ptr<sz::ByteSource> Open(size_t index) override {
        if (items_[index].unreadable) return nullptr;
        return std::make_unique<sz::MemorySource>(items_[index].data);
    }

  private:
    const std::vector<Item>& items_;
};

// Fails after handing out `good` bytes, like a file whose read fails midway.
class FailingSource final : public sz::ByteSource {
  public:
    bool Read(std::span<uint8_t> buffer, size_t& got) override {
        got = std::min<size_t>(buffer.size(), 100);
        std::fill_n(buffer.begin(), got, uint8_t{'x'});
        return calls_++ < 3;
    }

  private:
    int calls_ = 0;
};

std::vector<sz::Member> Members(const std::vector<Item>& items) {
    std::vector<sz::Member> members;
    for (const auto& item : items) {
        sz::Member m;
        m.name = item.name;
        m.sizeHint = item.data.size();
        m.mtime = 133501824000000000ull;  // 2024-01-20 00:00:00 UTC
        m.dosTime = (44u << 25) | (1u << 21) | (20u << 16) | (12u << 11);
        members.push_back(m);
    }
    return members;
}

Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Utf8(const std::u16string& s) {
    std::string out = sz::Utf16ToUtf8(s);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

class RoundTrip : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "sz_core_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path Save(const sz::MemorySink& sink, const std::string& name) {
        fs::path path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(sink.data.data()),
                  static_cast<std::streamsize>(sink.data.size()));
        return path;
    }

    int Run7zz(const std::string& args) {
        const std::string command = "7zz " + args + " >" + (dir_ / "7zz.log").string() + " 2>&1";
        return std::system(command.c_str());
    }

    // Tests and extracts the archive with the independent reader, then compares every member.
    void ExpectExtracts(const fs::path& archive, const std::vector<Item>& items) {
        ASSERT_EQ(Run7zz("t '" + archive.string() + "'"), 0) << ReadFile(dir_ / "7zz.log").data();
        const fs::path out = dir_ / ("out_" + archive.filename().string());
        ASSERT_EQ(Run7zz("x -y '-o" + out.string() + "' '" + archive.string() + "'"), 0);
        size_t expected = 0;
        for (const auto& item : items) {
            if (item.unreadable) {
                EXPECT_FALSE(fs::exists(out / Utf8(item.name)));
                continue;
            }
            ++expected;
            const fs::path path = out / Utf8(item.name);
            ASSERT_TRUE(fs::is_regular_file(path)) << Utf8(item.name);
            EXPECT_TRUE(ReadFile(path) == item.data) << Utf8(item.name);
        }
        size_t found = 0;
        if (!fs::exists(out)) fs::create_directory(out);  // the reader makes none for no files
        for (const auto& entry : fs::recursive_directory_iterator(out)) {
            found += entry.is_regular_file() ? 1u : 0u;
        }
        EXPECT_EQ(found, expected);
    }

    fs::path dir_;
};

std::vector<Item> Corpus() {
    return {
        {u"empty.ZKF", {}},
        {u"one.ZKF", {'x'}},
        {u"tiny.ZKF", {'a', 'b', 'a', 'b', 'a'}},
        {u"IMAGES\\noise.bin", Random(300000, 1)},
        {u"IMAGES\\zeros.bin", Bytes(1 << 20, 0)},
        {u"ICONS\\pattern.ico", Repeat(700000, "0123456789abcdefg")},
        {u"SOUNDS\\words.txt", Words(3 << 20, 2)},
        {u"PHOTOS\\empty.jpg", {}},
        {u"PHOTOS\\Fotografía ĳ €.jpg", Words(5000, 3)},
    };
}

TEST_F(RoundTrip, SevenZipArchivesExtractExactly) {
    auto items = Corpus();
    // Noise, then a far copy of it: matches beyond one small window must be found or avoided.
    Bytes far = Random(200000, 4);
    Bytes filler = Words(5 << 20, 5);
    far.insert(far.end(), filler.begin(), filler.end());
    far.insert(far.end(), far.begin(), far.begin() + 200000);
    items.push_back({u"far.bin", far});

    struct Case {
        const char* name;
        sz::LzmaOptions lzma;
    };
    std::vector<Case> cases(3);
    cases[0].name = "default.lzm";
    cases[1].name = "small_window.lzm";
    cases[1].lzma.dictSize = 1u << 16;
    cases[1].lzma.hashBits = 12;
    cases[2].name = "rebased.lzm";
    cases[2].lzma.dictSize = 1u << 18;
    cases[2].lzma.rebaseAt = 1u << 20;
    cases[2].lzma.chainDepth = 64;
    cases[2].lzma.niceLen = 273;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryOpener opener(items);
        sz::MemorySink sink;
        const auto members = Members(items);
        const auto result = sz::WriteSevenZip(members, opener, sink, {c.lzma});
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.stored, items.size());
        ExpectExtracts(Save(sink, c.name), items);
    }
}

TEST_F(RoundTrip, SevenZipCompressesLikeAnArchiver) {
    const Bytes words = Words(2 << 20, 6);
    const auto packed = sz::LzmaCompress(words);
    EXPECT_LT(packed.size(), words.size() / 4);
    const Bytes noise = Random(1 << 20, 7);
    EXPECT_LT(sz::LzmaCompress(noise).size(), noise.size() + noise.size() / 50);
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
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.skipped, std::vector<size_t>{1});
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
        ASSERT_TRUE(result.ok);
        EXPECT_EQ(result.stored, 0u);
        ExpectExtracts(Save(sink, zip ? "none.zip" : "none.lzm"), items);
    }
}

TEST_F(RoundTrip, ReadFailureMidwayFailsTheArchive) {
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
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, "cannot read bad.ZKF");
    }
}

TEST_F(RoundTrip, ZipArchivesExtractExactly) {
    const auto items = Corpus();
    for (const int level : {1, 6, 9}) {
        MemoryOpener opener(items);
        sz::MemorySink sink;
        const auto members = Members(items);
        const auto result = sz::WriteZip(members, opener, sink, {level, 0xFFFFFFFFu, 400});
        ASSERT_TRUE(result.ok) << result.error;
        const std::string bytes(sink.data.begin(), sink.data.end());
        EXPECT_EQ(bytes.find("PK\x06\x06"), std::string::npos);
        ExpectExtracts(Save(sink, "level" + std::to_string(level) + ".zip"), items);
    }
}

// With the threshold lowered, the large members, the later offsets and the central directory
// need ZIP64 records, exactly as past 4 GiB.
TEST_F(RoundTrip, ZipSixtyFourRecordsAreRead) {
    auto items = Corpus();
    for (int i = 0; i < 20; ++i)
        items.push_back({u"many\\m" + std::u16string(1, static_cast<char16_t>(u'a' + i)), {'q'}});
    MemoryOpener opener(items);
    sz::MemorySink sink;
    const auto members = Members(items);
    const auto result = sz::WriteZip(members, opener, sink, {6, 4000, 0});
    ASSERT_TRUE(result.ok) << result.error;
    const std::string bytes(sink.data.begin(), sink.data.end());
    EXPECT_NE(bytes.find("PK\x06\x06"), std::string::npos);
    EXPECT_NE(bytes.find("PK\x06\x07"), std::string::npos);
    ExpectExtracts(Save(sink, "zip64.zip"), items);
    ASSERT_EQ(Run7zz("l -slt '" + (dir_ / "zip64.zip").string() + "'"), 0);
    const auto log = ReadFile(dir_ / "7zz.log");
    EXPECT_NE(std::string(log.begin(), log.end()).find("Zip64"), std::string::npos);
}

TEST_F(RoundTrip, TimesAndUtf8FlagAreStored) {
    std::vector<Item> items = {{u"plain.ZKF", {'p'}}, {u"Grüße.ZKF", {'g'}}};
    MemoryOpener opener(items);
    sz::MemorySink sink;
    const auto members = Members(items);
    ASSERT_TRUE(sz::WriteZip(members, opener, sink).ok);
    // General purpose flags of the two local headers: bit 11 only for the non-ASCII name.
    EXPECT_EQ(sink.data[6] | sink.data[7] << 8, 0);
    const std::string bytes(sink.data.begin(), sink.data.end());
    const size_t second = bytes.find("PK\x03\x04", 4);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(sink.data[second + 6] | sink.data[second + 7] << 8, 0x0800);

    sz::MemorySink seven;
    ASSERT_TRUE(sz::WriteSevenZip(members, opener, seven).ok);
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
         u"BACKUPM05.zip", 5, sz::ArchiveFormat::kZip},
        {u"a BACKUPM05.lzm *.ZKF IMAGES\\*.*", "", u"BACKUPM05.lzm", 2,
         sz::ArchiveFormat::kSevenZip},
        {u"  A  x.ZIP\t\"my file?.txt\"  ", "", u"x.ZIP", 1, sz::ArchiveFormat::kZip},
        {u"a x.7z zip", "", u"x.7z", 1, sz::ArchiveFormat::kSevenZip},
        {u"x BACKUPM05.zip *.ZKF", "unknown command: only \"a ARCHIVE MASK...\" is supported", u"",
         0, sz::ArchiveFormat::kSevenZip},
        {u"", "empty command", u"", 0, sz::ArchiveFormat::kSevenZip},
        {u"a", "no archive named", u"", 0, sz::ArchiveFormat::kSevenZip},
        {u"a x.zip", "no files named", u"", 0, sz::ArchiveFormat::kSevenZip},
        {u"a \"x.zip *.ZKF", "unbalanced quotes in the command", u"", 0,
         sz::ArchiveFormat::kSevenZip},
        {u"a \"\" *.ZKF", "empty name in the command", u"", 0, sz::ArchiveFormat::kSevenZip},
    };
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
