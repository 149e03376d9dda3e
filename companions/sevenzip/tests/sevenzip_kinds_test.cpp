#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>

#include "extract.hpp"
#include "filters.hpp"
#include "sevenzip_kinds.hpp"
#include "sevenzip_update.hpp"
#include "test_support.hpp"
#include "verify.hpp"

namespace {

using namespace sz_test;  // NOLINT(google-build-using-namespace)
using sz::sevenzip::ContentKind;
using sz::sevenzip::DataKind;

void Put(Bytes& out, size_t at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

// A program image: a PE header for `machine`, then code whose calls and jumps go to a few
// functions, with opcode bytes also inside operands and at the very end.
Bytes Program(size_t size, uint32_t machine, uint32_t seed) {
    std::mt19937 rng(seed);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
    Bytes out(size, 0);
    out[0] = 'M';
    out[1] = 'Z';
    Put(out, 0x3C, 0x80, 4);
    out[0x80] = 'P';
    out[0x81] = 'E';
    Put(out, 0x84, machine, 2);
    const uint32_t targets[] = {0x400, 0x1234, 0x8000, 0x20000, 0xFFFFF0};
    for (size_t at = 0x200; at < size;) {
        const auto pick = static_cast<uint32_t>(rng() % 10);
        if (pick < 4 && at + 5 <= size) {
            out[at] = static_cast<uint8_t>(0xE8 + (pick & 1));
            const uint32_t target = targets[rng() % 5];
            Put(out, at + 1, target - static_cast<uint32_t>(at + 5), 4);
            at += 5;
        } else if (pick < 5) {
            out[at++] = static_cast<uint8_t>(0xE8 | (rng() & 1));  // an opcode with any operand
        } else {
            out[at++] = static_cast<uint8_t>(rng() % 7 == 0 ? 0xFF : rng() % 4 == 0 ? 0 : rng());
        }
    }
    out[size - 2] = 0xE8;
    return out;
}

// An ELF image for `machine`, little- or big-endian, with the code of a PE program after it.
Bytes Elf(uint32_t machine, bool little, uint32_t seed) {
    Bytes out = Program(50000, 0x8664, seed);
    std::fill_n(out.begin(), 0x40, 0);
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, static_cast<uint8_t>(little ? 1 : 2), 1};
    std::copy(std::begin(ident), std::end(ident), out.begin());
    Put(out, 16, 3, 2);  // a shared object
    Put(out, 18, little ? machine : ((machine & 0xFF) << 8) | (machine >> 8), 2);
    return out;
}

Bytes Wave(size_t frames, uint16_t channels, uint16_t bits, uint32_t seed) {
    std::mt19937 rng(seed);
    const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
    Bytes out(44 + frames * align, 0);
    const char* riff = "RIFF\0\0\0\0WAVEfmt ";
    std::copy(riff, riff + 16, out.begin());
    Put(out, 16, 16, 4);
    Put(out, 20, 1, 2);
    Put(out, 22, channels, 2);
    Put(out, 24, 22050, 4);
    Put(out, 28, 22050u * align, 4);
    Put(out, 32, align, 2);
    Put(out, 34, bits, 2);
    std::copy_n("data", 4, out.begin() + 36);
    Put(out, 40, static_cast<uint32_t>(frames * align), 4);
    double phase = 0;
    for (size_t f = 0; f < frames; ++f) {
        phase += 0.031;
        for (uint32_t c = 0; c < uint32_t{channels} * bits / 16; ++c) {
            const auto sample = static_cast<int16_t>(9000 * std::sin(phase * (c + 1)) +
                                                     static_cast<int>(rng() % 200));
            Put(out, 44 + f * align + size_t{c} * 2, static_cast<uint16_t>(sample), 2);
        }
    }
    return out;
}

// Runs a filter over `data` in pieces of varying sizes, as a stream would.
Bytes Filter(const Bytes& data, sz::FilterSetting setting, bool encoding, uint32_t seed) {
    sz::MemorySource in(data);
    struct Trickle final : sz::ByteSource {
        sz::ByteSource& inner;
        std::mt19937 rng;
        Trickle(sz::ByteSource& source, uint32_t s) : inner(source), rng(s) {}
        bool Read(std::span<uint8_t> buffer, size_t& got) override {
            const size_t want = std::min<size_t>(buffer.size(), 1 + rng() % 9000);
            return inner.Read(buffer.first(want), got);
        }
    } trickle(in, seed);
    auto filtered = sz::FilteredSource(trickle, setting, encoding);
    Bytes out;
    std::mt19937 rng(seed + 1);
    std::vector<uint8_t> buffer(20000);
    while (true) {
        size_t got = 0;
        EXPECT_TRUE(filtered->Read(std::span(buffer).first(1 + rng() % buffer.size()), got));
        if (got == 0) return out;
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    }
}

TEST(Filters, StreamInAnyPiecesAndUndoThemselves) {
    const std::vector<Bytes> inputs = {{},
                                       {0xE8},
                                       {0xE8, 0, 0, 0, 0},
                                       Program(300000, 0x8664, 1),
                                       Wave(40000, 2, 16, 2),
                                       Random(70000, 3)};
    const sz::FilterSetting settings[] = {{sz::FilterKind::X86},
                                          {sz::FilterKind::Delta, 2},
                                          {sz::FilterKind::Delta, 4},
                                          {sz::FilterKind::Delta, 256}};
    for (const auto& setting : settings) {
        for (size_t i = 0; i < inputs.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "filter " << int(setting.kind) << "/"
                                            << setting.distance << ", input " << i);
            const Bytes once = Filter(inputs[i], setting, true, 10);
            EXPECT_EQ(once, Filter(inputs[i], setting, true, 20));  // the pieces do not matter
            EXPECT_EQ(Filter(once, setting, false, 30), inputs[i]);
            if (inputs[i].size() > 1000) {
                EXPECT_NE(once, inputs[i]);
            }
        }
    }
}

TEST(Classify, TellsProgramsSoundAndPackedDataFromTheRest) {
    Bytes arm = Program(50000, 0xAA64, 4);
    Bytes bad_header = Program(50000, 0x8664, 5);
    Put(bad_header, 0x3C, 0x7FFFFFF0, 4);
    const struct {
        const char* name;
        Bytes head;
        ContentKind kind;
    } cases[] = {
        {"x64 program", Program(50000, 0x8664, 6), {DataKind::X86}},
        {"x86 program", Program(50000, 0x014C, 7), {DataKind::X86}},
        {"ARM program", arm, {}},
        {"x86-64 ELF", Elf(62, true, 16), {DataKind::X86}},
        {"x86 ELF", Elf(3, true, 17), {DataKind::X86}},
        {"AArch64 ELF", Elf(183, true, 18), {}},
        {"big-endian ELF", Elf(62, false, 19), {}},
        {"header past the sample", bad_header, {}},
        {"stereo sound", Wave(20000, 2, 16, 8), {DataKind::Pcm, 4}},
        {"mono sound", Wave(20000, 1, 16, 9), {DataKind::Pcm, 2}},
        {"8-bit sound", Wave(20000, 1, 8, 10), {}},
        {"noise", Random(sz::sevenzip::kSampleSize, 11), {DataKind::Packed}},
        {"noise then text",
         [] {
             Bytes b = Random(size_t{64} * 1024, 12);
             const Bytes t = Words(size_t{64} * 1024, 13);
             b.insert(b.end(), t.begin(), t.end());
             return b;
         }(),
         {}},
        {"short noise", Random(3000, 14), {}},
        {"text", Words(100000, 15), {}},
    };
    for (const auto& c : cases) {
        const auto head =
            std::span(c.head).first(std::min(c.head.size(), sz::sevenzip::kSampleSize));
        EXPECT_EQ(sz::sevenzip::Classify(head), c.kind) << c.name;
    }
}

TEST(SortForSolid, ByExtensionThenSizeThenNameThenPath) {
    const struct {
        const char* name;
        uint64_t size;
    } files[] = {
        {"ICONS/b.ico", 700}, {"ICONS/a.ico", 900}, {"ICONS/c.ico", 700},
        {"x/Readme.TXT", 50}, {"notes.txt", 50},    {"ICONS/d.ico", 500},
        {"y/readme.txt", 50}, {"noext", 10},        {"menu/a.ico", 900},
    };
    std::vector<sz::Member> members;
    members.reserve(std::size(files));
    for (const auto& f : files) {
        sz::Member m;
        m.name = sz::Utf8ToUtf16(f.name);
        m.size_hint = f.size;
        members.push_back(m);
    }
    // A group is a part of the members: only the indices given are ordered.
    std::vector<size_t> order = {8, 6, 5, 3, 2, 1, 0};
    sz::sevenzip::SortForSolid(members, order);
    std::vector<std::string> names;
    names.reserve(order.size());
    for (const size_t i : order) names.emplace_back(files[i].name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"ICONS/d.ico", "ICONS/b.ico", "ICONS/c.ico", "ICONS/a.ico",
                                        "menu/a.ico", "x/Readme.TXT", "y/readme.txt"}));
}

TEST(DictionaryFor, HoldsTheFolderWithinBounds) {
    const struct {
        uint64_t size;
        uint32_t cap;
        uint32_t dictionary;
    } cases[] = {
        {0, 8u << 20, 64u << 10},
        {70000, 8u << 20, 128u << 10},
        {1u << 20, 8u << 20, 1u << 20},
        {(1u << 20) + 1, 8u << 20, 2u << 20},
        {uint64_t{1} << 40, 8u << 20, 8u << 20},
        {1u << 20, 1u << 12, 1u << 12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sz::sevenzip::DictionaryFor(c.size, c.cap), c.dictionary) << c.size;
    }
}

// Opens normally the first time; the second opening of `changed` finds it gone or empty.
class ChangingOpener final : public sz::MemberOpener {
  public:
    ChangingOpener(const std::vector<Item>& items, size_t changed, bool gone)
        : items_(items), changed_(changed), gone_(gone) {}
    std::unique_ptr<sz::ByteSource> Open(size_t index) override {
        if (index == changed_ && opens_++ > 0) {
            if (gone_) return nullptr;
            return std::make_unique<sz::MemorySource>(std::span<const uint8_t>());
        }
        return std::make_unique<sz::MemorySource>(items_[index].data);
    }

  private:
    const std::vector<Item>& items_;
    size_t changed_;
    bool gone_;
    int opens_ = 0;
};

class Kinds : public RoundTrip {
  protected:
    // Path -> "Method" of the entry's folder, as 7zz lists it; and the paths in listed order.
    std::map<std::string, std::string> Methods(const fs::path& archive,
                                               std::vector<std::string>& order) {
        std::map<std::string, std::string> out;
        EXPECT_EQ(Run7zz("l -slt '" + archive.string() + "'"), 0);
        const auto log = ReadFile(dir_ / "7zz.log");
        std::istringstream lines(std::string(log.begin(), log.end()));
        std::string line;
        std::string path;
        bool entries = false;
        while (std::getline(lines, line)) {
            if (line.starts_with("----------")) entries = true;
            if (!entries) continue;
            if (line.starts_with("Path = ")) {
                path = line.substr(7);
                order.push_back(path);
            } else if (line.starts_with("Method = ")) {
                out[path] = line.substr(9);
            }
        }
        return out;
    }

    // Path -> the property byte (lc, lp, pb) that the first LZMA2 chunk of the entry's folder
    // states; -1 where the folder does not start with a chunk that states one.
    static std::map<std::string, int> ChunkProperties(const Bytes& archive) {
        sz::MemoryReader reader(archive);
        sz::sevenzip::Archive parsed;
        EXPECT_EQ(sz::sevenzip::ReadArchive(reader, parsed), "");
        std::map<std::string, int> out;
        for (const auto& entry : parsed.entries) {
            if (!entry.has_stream) continue;
            const auto at = static_cast<size_t>(
                parsed.pack_offsets[parsed.folders[entry.folder].first_pack_stream]);
            out[Utf8(entry.name)] = archive[at] >= 0xC0 ? archive[at + 5] : -1;
        }
        return out;
    }

    // Our own reader decodes every entry with the CRC it was stored with.
    // 7zz (through ExpectExtracts), bsdtar, unar and our own reader.
    void ExpectEveryReaderRestores(const fs::path& path, const Bytes& archive,
                                   const std::vector<Item>& items) {
        ExpectExtracts(path, items);
        ExpectOwnReaderDecodes(archive, items);
        const std::pair<const char*, std::string> readers[] = {
            {"bsdtar", "bsdtar -xf " + ShellQuoted(path) + " -C "},
            {"unar", "unar -q -f -D " + ShellQuoted(path) + " -o "},
        };
        for (const auto& [reader, command] : readers) {
            const fs::path out = dir_ / (std::string("by_") + reader);
            fs::create_directories(out);
            ASSERT_EQ(std::system((command + ShellQuoted(out) + " >/dev/null 2>&1").c_str()), 0)
                << reader;
            for (const auto& item : items) {
                EXPECT_TRUE(ReadFile(out / Utf8(item.name)) == item.data)
                    << reader << " " << Utf8(item.name);
            }
        }
    }

    static void ExpectOwnReaderDecodes(const Bytes& archive, const std::vector<Item>& items) {
        sz::MemoryReader reader(archive);
        sz::ArchiveIndex index;
        ASSERT_EQ(sz::ReadIndex(reader, index), "");
        struct Collect final : sz::ItemVisitor {
            std::map<std::u16string, Bytes> data;
            std::map<std::u16string, sz::ItemCheck> checks;
            const sz::ArchiveIndex& index;
            explicit Collect(const sz::ArchiveIndex& i) : index(i) {}
            bool Wanted(size_t) override { return true; }
            bool Data(size_t item, std::span<const uint8_t> bytes) override {
                auto& d = data[index.items[item].name];
                d.insert(d.end(), bytes.begin(), bytes.end());
                return true;
            }
            void Done(size_t item, sz::ItemCheck check) override {
                checks[index.items[item].name] = check;
            }
        } collect(index);
        sz::DecodeItems(reader, index, collect);
        for (const auto& item : items) {
            std::u16string name = item.name;
            std::replace(name.begin(), name.end(), u'\\', u'/');
            EXPECT_EQ(collect.checks[name], sz::ItemCheck::Ok) << Utf8(name);
            EXPECT_TRUE(collect.data[name] == item.data) << Utf8(name);
        }
    }
};

TEST_F(Kinds, EachKindGetsItsFolderAndEveryReaderReadsIt) {
    const std::vector<Item> items = {
        {u"b.txt", Words(40000, 20)},
        {u"PROGRAMS\\tool.EXE", Program(200000, 0x8664, 21)},
        {u"PROGRAMS\\lib.dll", Program(100000, 0x014C, 22)},
        {u"SOUNDS\\a.wav", Wave(30000, 2, 16, 23)},
        {u"SOUNDS\\b.wav", Wave(30000, 1, 16, 24)},
        {u"IMAGES\\photo.jpg", Random(100000, 25)},
        {u"a.TXT", Words(30000, 26)},
        {u"small.exe", Program(5000, 0x8664, 27)},  // too small to be examined
        {u"empty.txt", {}},
    };
    MemoryOpener opener(items);
    sz::MemorySink sink;
    ASSERT_TRUE(sz::WriteSevenZip(Members(items), opener, sink).Ok());
    const auto path = Save(sink, "kinds.7z");
    ExpectEveryReaderRestores(path, sink.data, items);

    std::vector<std::string> order;
    auto methods = Methods(path, order);
    EXPECT_EQ(methods["PROGRAMS/tool.EXE"], "BCJ LZMA2:19");
    EXPECT_EQ(methods["PROGRAMS/lib.dll"], "BCJ LZMA2:19");
    // Sound is not delta-filtered (unar would restore it wrong): each sample alignment gets a
    // folder whose literals are told apart by their place in the sample, not by the byte before.
    EXPECT_EQ(methods["SOUNDS/a.wav"], "LZMA2:17");
    EXPECT_EQ(methods["SOUNDS/b.wav"], "LZMA2:16");
    const auto properties = ChunkProperties(sink.data);
    const auto lclppb = [](int lc, int lp, int pb) { return (pb * 5 + lp) * 9 + lc; };
    EXPECT_EQ(properties.at("SOUNDS/a.wav"), lclppb(0, 2, 1));
    EXPECT_EQ(properties.at("SOUNDS/b.wav"), lclppb(0, 1, 1));
    EXPECT_EQ(properties.at("b.txt"), lclppb(3, 0, 2));
    EXPECT_EQ(properties.at("PROGRAMS/tool.EXE"), lclppb(3, 0, 2));
    EXPECT_EQ(methods["IMAGES/photo.jpg"], "Copy");
    EXPECT_EQ(methods["b.txt"], "LZMA2:17");
    EXPECT_EQ(methods["small.exe"], methods["b.txt"]);
    // Within a folder: by extension, then name, letter case aside.
    const auto at = [&](const char* name) { return std::find(order.begin(), order.end(), name); };
    EXPECT_LT(at("PROGRAMS/lib.dll"), at("PROGRAMS/tool.EXE"));
    EXPECT_LT(at("small.exe"), at("a.TXT"));
    EXPECT_LT(at("a.TXT"), at("b.txt"));
}

// A file whose kind was told from its first bytes may be gone, or emptied, by the time it is
// read; if it was its kind's only file, that kind's folder holds nothing and must leave no
// bytes behind, or every folder after it would be read from the wrong place.
TEST_F(Kinds, AKindWhoseOnlyFileIsGoneByItsReadingLeavesNoTrace) {
    const std::vector<Item> items = {
        {u"PROGRAMS\\tool.EXE", Program(200000, 0x8664, 71)},
        {u"SOUNDS\\a.wav", Wave(30000, 2, 16, 72)},
        {u"b.txt", Words(40000, 73)},
    };
    struct Case {
        const char* name;
        size_t changed;
        bool gone;
    };
    const Case cases[] = {
        {"program gone", 0, true},
        {"program emptied", 0, false},
        {"sound gone", 1, true},
        {"sound emptied", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChangingOpener opener(items, c.changed, c.gone);
        sz::MemorySink sink;
        const auto result = sz::WriteSevenZip(Members(items), opener, sink);
        ASSERT_TRUE(result.Ok()) << Describe(result);
        std::vector<Item> expected = items;
        if (c.gone) {
            EXPECT_EQ(result.skipped, std::vector<size_t>{c.changed});
            expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(c.changed));
        } else {
            expected[c.changed].data.clear();
        }
        ExpectEveryReaderRestores(Save(sink, std::string(c.name) + ".7z"), sink.data, expected);
    }
}

// Folders larger than an LZMA2 block: later blocks start with a fresh model but match into the
// block before, and stored chunks may sit at a block's start. Sound checks that the positions
// the literals are told apart by stay aligned across blocks.
TEST_F(Kinds, FoldersOfSeveralBlocksReadEverywhere) {
    Bytes log = Words(size_t{5} << 20, 40);
    const Bytes noise = Random(300000, 41);
    log.insert(log.begin() + (size_t{2} << 20) - 1000, noise.begin(), noise.end());
    const std::vector<Item> items = {
        {u"LOGS\\big.log", log},
        {u"SOUNDS\\long.wav", Wave(size_t{1} << 20, 2, 16, 42)},
    };
    MemoryOpener opener(items);
    sz::MemorySink sink;
    ASSERT_TRUE(sz::WriteSevenZip(Members(items), opener, sink).Ok());
    ExpectEveryReaderRestores(Save(sink, "blocks.7z"), sink.data, items);
}

// Folders 7zz packs with filters are read by our reader, and updates repack them.
TEST_F(Kinds, FoldersOf7zzWithFiltersAreDecoded) {
    const std::vector<Item> items = {
        {u"tool.exe", Program(150000, 0x8664, 30)},
        {u"a.wav", Wave(30000, 2, 16, 31)},
        {u"notes.txt", Words(20000, 32)},
    };
    const struct {
        const char* name;
        const char* switches;
    } cases[] = {{"bcj.7z", "-mf=BCJ -m0=LZMA"}, {"delta.7z", "-mf=Delta:4"}, {"auto.7z", "-mx=1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path src = dir_ / (std::string("src_") + c.name);
        for (const auto& item : items) {
            fs::create_directories(src);
            std::ofstream out(src / Utf8(item.name), std::ios::binary);
            out.write(reinterpret_cast<const char*>(item.data.data()),
                      static_cast<std::streamsize>(item.data.size()));
        }
        const fs::path archive = dir_ / c.name;
        ASSERT_EQ(Run7zz(std::string("a -t7z ") + c.switches + " '" + archive.string() + "' '" +
                         src.string() + "/*'"),
                  0);
        const Bytes existing = ReadFile(archive);
        ExpectOwnReaderDecodes(existing, items);

        const std::vector<Item> replacing = {{u"NOTES.txt", Words(300, 33)}};
        MemoryOpener opener(replacing);
        sz::MemoryReader reader(existing);
        sz::MemorySink sink;
        const auto result = sz::UpdateSevenZip(reader, Members(replacing), opener, sink);
        ASSERT_TRUE(result.Ok()) << Describe(result);
        const std::vector<Item> expected = {items[0], items[1], replacing[0]};
        ExpectExtracts(Save(sink, std::string("updated_") + c.name), expected);
    }
}

// One growing file as the writer and the read-back share it: written and read by two threads
// at once. `damage_at` inverts that byte on its way in, a fault of the disk the proof must
// meet; `fail_from` fails every write that reaches that far.
class SharedFile final : public sz::ByteSink, public sz::ByteReader {
  public:
    explicit SharedFile(std::optional<uint64_t> damage_at = {}, uint64_t fail_from = ~uint64_t{0})
        : damageAt_(damage_at), failFrom_(fail_from) {}

    bool Write(std::span<const uint8_t> bytes) override {
        const std::lock_guard lock(mutex_);
        if (data_.size() + bytes.size() > failFrom_) return false;
        data_.insert(data_.end(), bytes.begin(), bytes.end());
        Damage(data_.size() - bytes.size(), bytes.size());
        return true;
    }
    bool WriteAt(uint64_t offset, std::span<const uint8_t> bytes) override {
        const std::lock_guard lock(mutex_);
        if (offset > data_.size() || data_.size() - offset < bytes.size()) return false;
        std::copy(bytes.begin(), bytes.end(), data_.begin() + static_cast<std::ptrdiff_t>(offset));
        Damage(offset, bytes.size());
        return true;
    }
    uint64_t Position() const override {
        const std::lock_guard lock(mutex_);
        return data_.size();
    }
    uint64_t Size() const override { return Position(); }
    bool ReadAt(uint64_t offset, std::span<uint8_t> buffer) override {
        const std::lock_guard lock(mutex_);
        if (offset > data_.size() || data_.size() - offset < buffer.size()) return false;
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(offset), buffer.size(),
                    buffer.begin());
        return true;
    }
    Bytes Data() const {
        const std::lock_guard lock(mutex_);
        return data_;
    }

  private:
    void Damage(uint64_t from, size_t size) {
        if (damageAt_ && *damageAt_ >= from && *damageAt_ - from < size) {
            data_[static_cast<size_t>(*damageAt_)] ^= 0xFF;
        }
    }

    mutable std::mutex mutex_;
    Bytes data_;
    std::optional<uint64_t> damageAt_;
    uint64_t failFrom_;
};

struct ReadBackRun {
    Bytes archive;
    std::vector<sz::StreamRead> reads;
    std::vector<sz::ExpectedEntry> expected;
    bool ok = false;
};

// Writes `items` with the read-back on, the LZMA2 blocks small so that each folder takes
// several.
ReadBackRun WriteReadingBack(const std::vector<Item>& items, const std::vector<sz::Member>& members,
                             SharedFile& file, sz::MemberOpener* source = nullptr) {
    MemoryOpener files(items);
    sz::RecordingOpener opener(source != nullptr ? *source : files, members.size());
    sz::ReadBack read_back(file);
    sz::SevenZipOptions options;
    options.lzma.lzma2_block = 1u << 16;
    options.read_back = &read_back;
    const sz::WriteResult result = sz::WriteSevenZip(members, opener, file, options);
    ReadBackRun run;
    run.reads = read_back.Finish();
    run.archive = file.Data();
    run.ok = result.Ok();
    if (run.ok) {
        run.expected =
            sz::ExpectedEntries(nullptr, members, opener.Records(), result, sz::AsciiNameKey);
    }
    return run;
}

TEST(ReadBack, ReadsEachFolderWhileLaterOnesAreWrittenAndTheProofUsesWhatAddsUp) {
    const std::vector<Item> items = {
        {u"PROGRAMS\\tool.EXE", Program(300000, 0x8664, 50)},
        {u"SOUNDS\\a.wav", Wave(60000, 2, 16, 51)},
        {u"IMAGES\\photo.jpg", Random(600000, 52)},
        {u"b.txt", Words(400000, 53)},
        {u"a.txt", Words(1000, 54)},
        {u"empty.txt", {}},
    };
    const auto members = Members(items);
    SharedFile file;
    const ReadBackRun run = WriteReadingBack(items, members, file);
    ASSERT_TRUE(run.ok);

    // The same bytes as without it.
    MemoryOpener plain_opener(items);
    sz::MemorySink plain;
    sz::SevenZipOptions options;
    options.lzma.lzma2_block = 1u << 16;
    ASSERT_TRUE(sz::WriteSevenZip(members, plain_opener, plain, options).Ok());
    EXPECT_TRUE(run.archive == plain.data);

    sz::MemoryReader reader(run.archive);
    sz::sevenzip::Archive parsed;
    ASSERT_EQ(sz::sevenzip::ReadArchive(reader, parsed), "");
    ASSERT_EQ(parsed.folders.size(), 4u);  // programs, sound, stored, the rest
    ASSERT_EQ(run.reads.size(), parsed.folders.size());
    for (size_t f = 0; f < parsed.folders.size(); ++f) {
        SCOPED_TRACE(f);
        const auto& read = run.reads[f];
        EXPECT_TRUE(read.ok);
        EXPECT_EQ(read.offset, parsed.pack_offsets[f]);
        EXPECT_EQ(read.packed, parsed.pack_sizes[f]);
        EXPECT_EQ(read.size, parsed.folders[f].UnpackSize());
    }
    EXPECT_EQ(sz::VerifyArchive(reader, run.expected, run.reads), "");
    // A folder read back already is not decoded again: a byte of the programs' stream changed
    // after the reading goes unseen with the reads, and is met without them.
    Bytes later = run.archive;
    later[static_cast<size_t>(parsed.pack_offsets[0]) + 2000] ^= 0xFF;
    sz::MemoryReader later_reader(later);
    EXPECT_EQ(sz::VerifyArchive(later_reader, run.expected, run.reads), "");
    EXPECT_NE(sz::VerifyArchive(later_reader, run.expected), "");
    // The header is still held against what was read from the files.
    auto other_bytes = run.expected;
    const auto b = std::find_if(other_bytes.begin(), other_bytes.end(),
                                [](const sz::ExpectedEntry& e) { return e.name == u"b.txt"; });
    ASSERT_NE(b, other_bytes.end());
    *b->crc ^= 1;
    EXPECT_EQ(sz::VerifyArchive(reader, other_bytes, run.reads),
              "b.txt: not the bytes that were read");
    // A stream read back with other bytes than the folder now holds is decoded again: each
    // read is used only where the folder's files add up to it.
    auto stale = run.reads;
    for (auto& read : stale) read.crc ^= 1;
    Bytes damaged = run.archive;
    damaged[static_cast<size_t>(parsed.pack_offsets[2]) + 1000] ^= 0xFF;
    sz::MemoryReader damaged_reader(damaged);
    EXPECT_EQ(sz::VerifyArchive(damaged_reader, run.expected, stale),
              "IMAGES/photo.jpg: CRC mismatch");
}

// A stream whose files all went empty leaves no bytes and no folder; it is not read back
// either, as it would share its offset with the stream after it.
TEST(ReadBack, AStreamThatLeftNoBytesIsNotRead) {
    const std::vector<Item> items = {
        {u"PROGRAMS\\tool.EXE", Program(300000, 0x8664, 55)},
        {u"IMAGES\\photo.jpg", Random(600000, 56)},
        {u"b.txt", Words(400000, 57)},
    };
    const auto members = Members(items);
    ChangingOpener emptied(items, 0, false);
    SharedFile file;
    const ReadBackRun run = WriteReadingBack(items, members, file, &emptied);
    ASSERT_TRUE(run.ok);
    sz::MemoryReader reader(run.archive);
    sz::sevenzip::Archive parsed;
    ASSERT_EQ(sz::sevenzip::ReadArchive(reader, parsed), "");
    ASSERT_EQ(parsed.folders.size(), 2u);  // stored, the rest
    ASSERT_EQ(run.reads.size(), parsed.folders.size());
    for (size_t f = 0; f < parsed.folders.size(); ++f) {
        EXPECT_TRUE(run.reads[f].ok) << f;
        EXPECT_EQ(run.reads[f].offset, parsed.pack_offsets[f]) << f;
    }
    EXPECT_EQ(sz::VerifyArchive(reader, run.expected, run.reads), "");
}

TEST(ReadBack, AFaultInTheFileIsNamedAsTheWholeReadingNamesIt) {
    const std::vector<Item> items = {
        {u"PROGRAMS\\tool.EXE", Program(300000, 0x8664, 60)},
        {u"IMAGES\\photo.jpg", Random(600000, 61)},
        {u"b.txt", Words(400000, 62)},
    };
    const auto members = Members(items);
    SharedFile good;
    const ReadBackRun run = WriteReadingBack(items, members, good);
    ASSERT_TRUE(run.ok);
    sz::MemoryReader reader(run.archive);
    sz::sevenzip::Archive parsed;
    ASSERT_EQ(sz::sevenzip::ReadArchive(reader, parsed), "");
    ASSERT_EQ(parsed.folders.size(), 3u);
    // A byte inverted as it reaches the file: in the stored photo, then in each LZMA2 stream.
    const uint64_t places[] = {parsed.pack_offsets[1] + 5000, parsed.pack_offsets[0] + 3000,
                               parsed.pack_offsets[2] + parsed.pack_sizes[2] / 2};
    for (const uint64_t at : places) {
        SCOPED_TRACE(at);
        SharedFile file(at);
        const ReadBackRun damaged = WriteReadingBack(items, members, file);
        ASSERT_TRUE(damaged.ok);
        ASSERT_EQ(damaged.reads.size(), 3u);
        sz::MemoryReader damaged_reader(damaged.archive);
        const std::string whole = sz::VerifyArchive(damaged_reader, damaged.expected);
        EXPECT_NE(whole, "");
        EXPECT_EQ(sz::VerifyArchive(damaged_reader, damaged.expected, damaged.reads), whole);
        if (at == places[0]) {
            EXPECT_EQ(whole, "IMAGES/photo.jpg: CRC mismatch");
        }
    }
    // A write that fails stops the reading too, with nothing kept.
    SharedFile full({}, parsed.pack_offsets[1] + 1000);
    const ReadBackRun failed = WriteReadingBack(items, members, full);
    EXPECT_FALSE(failed.ok);
    EXPECT_LE(failed.reads.size(), 1u);
    // A series whole at its first block is left to the reading at the end.
    const std::vector<Item> small = {{u"a.txt", Words(2000, 63)}};
    const auto small_members = Members(small);
    SharedFile one;
    const ReadBackRun single = WriteReadingBack(small, small_members, one);
    ASSERT_TRUE(single.ok);
    EXPECT_TRUE(single.reads.empty());
    sz::MemoryReader single_reader(single.archive);
    EXPECT_EQ(sz::VerifyArchive(single_reader, single.expected, single.reads), "");
}

}  // namespace
