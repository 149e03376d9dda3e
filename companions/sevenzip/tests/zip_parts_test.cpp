// Members compressed in parts: every shape of member around the part boundaries must come out as
// one Deflate stream (or a stored entry) that every installed ZIP reader extracts exactly.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "test_support.hpp"
#include "zip_reader.hpp"

namespace {

using namespace sz_test;  // NOLINT(google-build-using-namespace)

constexpr size_t kPart = size_t{64} << 10;

Bytes Join(std::initializer_list<Bytes> pieces) {
    Bytes out;
    for (const auto& p : pieces) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Four random bits a byte: half the size once coded, which the fastest level shows too.
Bytes Nibbles(size_t size, unsigned seed) {
    Bytes out = Random(size, seed);
    for (auto& b : out) b &= 0x0F;
    return out;
}

// Bytes below 200 in random order: a few percent smaller once coded, all of it from the literals'
// codes, like sound: the fastest level's share.
Bytes Skewed(size_t size, unsigned seed) {
    Bytes out = Random(size, seed);
    for (auto& b : out) b = static_cast<uint8_t>(b % 200);
    return out;
}

// Machine-code-like data: a few instruction shapes, among them calls (E8 and a displacement whose
// top byte is 00 or FF), with random operands.
Bytes Code(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < size) {
        switch (rng() % 4) {
            case 0:  // call rel32
                out.insert(out.end(), {0xE8, static_cast<uint8_t>(rng()),
                                       static_cast<uint8_t>(rng()), 0xFF, 0xFF});
                break;
            case 1:  // mov reg, [rbp+disp8]
                out.insert(out.end(), {0x48, 0x8B, 0x45, static_cast<uint8_t>(rng() % 16 * 8)});
                break;
            case 2:  // push/pop
                out.push_back(static_cast<uint8_t>(0x50 + rng() % 16));
                break;
            default:  // test, jz rel8
                out.insert(out.end(), {0x85, 0xC0, 0x74, static_cast<uint8_t>(rng() % 64)});
        }
    }
    out.resize(size);
    return out;
}

// Sizes on both sides of one and two parts, and members whose parts code differently: text, then
// noise, then text again within one stream; noise first, which stores the whole member.
std::vector<Item> Shapes() {
    return {
        {u"short.ZKF", Words(kPart - 1, 1)},
        {u"one_part.ZKF", Words(kPart, 2)},
        {u"one_part_and_a_byte.ZKF", Words(kPart + 1, 3)},
        {u"two_parts.ZKF", Words(2 * kPart, 4)},
        {u"three_and_a_half.ZKF", Words(3 * kPart + kPart / 2, 5)},
        {u"zeros.bin", Bytes(5 * kPart, 0)},
        {u"IMAGES\\noise.jpg", Random(2 * kPart + 17, 6)},
        {u"IMAGES\\noise_parts.jpg", Random(3 * kPart, 7)},
        {u"SOUNDS\\text_noise_text.wav",
         Join({Words(kPart, 8), Random(kPart, 9), Words(kPart + 100, 10)})},
        {u"SOUNDS\\noise_then_text.wav", Join({Random(kPart, 11), Words(2 * kPart, 12)})},
        {u"between_samples.ZKF", Nibbles(40000, 13)},  // judged whole, not by samples
        // The fastest level's parts, alone, after another parser's and judged whole.
        {u"SOUNDS\\skewed.wav", Skewed(2 * kPart + 5, 18)},
        {u"SOUNDS\\text_skewed.wav", Join({Words(kPart, 19), Skewed(kPart + 9, 20)})},
        {u"SOUNDS\\beep.wav", Skewed(30000, 21)},
        // Machine code takes the near-optimal parser, the rest the lazy one: both in one stream.
        {u"MODULES\\code.dll", Code(2 * kPart + 3, 14)},
        {u"MODULES\\text_code_text.dll",
         Join({Words(kPart, 15), Code(kPart, 16), Words(kPart / 2, 17)})},
        {u"tiny.ZKF", {'a', 'b', 'a'}},
        {u"empty.ZKF", {}},
    };
}

class ZipParts : public RoundTrip {
  protected:
    fs::path Write(const std::vector<Item>& items, const sz::ZipOptions& options,
                   const std::string& name) {
        const auto members = Members(items);
        MemoryOpener opener(items);
        sz::MemorySink sink;
        const auto result = sz::WriteZip(members, opener, sink, options);
        EXPECT_TRUE(result.Ok()) << Describe(result);
        return Save(sink, name);
    }

    // Extracts with each installed reader and compares every member's bytes. unar refuses
    // ZIP64 records on entries small enough not to need them, as the tests force them.
    void ExpectEveryReaderExtracts(const fs::path& archive, const std::vector<Item>& items,
                                   bool zip64_forced = false) {
        ExpectExtracts(archive, items);  // 7zz, test and extract
        ASSERT_EQ(std::system(("unzip -tq '" + archive.string() + "' >/dev/null").c_str()), 0);
        const char* const readers[][2] = {
            {"bsdtar", "bsdtar -xf %a -C %o"},
            {"unar", "unar -q -D -o %o %a"},
            {"unzip", "unzip -q %a -d %o"},
            {"python",
             "python3 -c 'import sys, zipfile; "
             "zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' %a %o"},
        };
        for (const auto& [reader, extract] : readers) {
            SCOPED_TRACE(reader);
            if (zip64_forced && std::string(reader) == "unar") continue;
            const fs::path out =
                dir_ / (std::string("by_") + reader + "_" + archive.filename().string());
            fs::create_directories(out);
            std::string command = extract;
            command.replace(command.find("%a"), 2, ShellQuoted(archive));
            command.replace(command.find("%o"), 2, ShellQuoted(out));
            ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
            for (const auto& item : items) {
                EXPECT_TRUE(ReadFile(out / Utf8(item.name)) == item.data) << Utf8(item.name);
            }
        }
    }

    static std::vector<sz::ZipEntry> Entries(const fs::path& archive) {
        const Bytes data = ReadFile(archive);
        sz::MemoryReader reader(data);
        std::vector<sz::ZipEntry> entries;
        EXPECT_EQ(sz::ReadZipDirectory(reader, entries), "");
        return entries;
    }
};

TEST_F(ZipParts, EveryShapeAroundThePartBoundariesReadsBackEverywhere) {
    const auto items = Shapes();
    sz::ZipOptions options;
    options.part_size = kPart;
    for (const int level : {6, 10, 12}) {
        SCOPED_TRACE(level);
        options.level = level;
        const fs::path archive = Write(items, options, "parts" + std::to_string(level) + ".zip");
        ExpectEveryReaderExtracts(archive, items);

        // Noise is stored: whole members, or stored blocks among compressed parts.
        for (const auto& e : Entries(archive)) {
            SCOPED_TRACE(e.name);
            const bool noise_first =
                e.name.starts_with("IMAGES/") || e.name.find("noise_then") != std::string::npos;
            // Too short for Deflate to gain anything: stored as well.
            const bool tiny = e.size < 16;
            EXPECT_EQ(e.method, tiny || noise_first ? 0 : 8);
            if (e.name == "zeros.bin") {
                EXPECT_LT(e.packed, e.size / 100);
            }
            if (e.name.find("text_noise_text") != std::string::npos) {
                EXPECT_GT(e.packed, kPart);
                EXPECT_LT(e.packed, e.size * 2 / 3);
            }
        }
    }
}

// Which parser a part gets shows in its size: machine code comes out the same whether the rest
// gets the lazy parser or the near-optimal one, and text differently.
TEST_F(ZipParts, MachineCodeGetsTheNearOptimalParserAndTheRestTheLazyOne) {
    const std::vector<Item> items = {
        {u"MODULES\\code.dll", Code(300000, 30)},
        {u"LOG.ZKF", Words(300000, 31)},
    };
    sz::ZipOptions all_full;
    all_full.lazy_level = all_full.level;
    const fs::path archive = Write(items, {}, "by_kind.zip");
    const auto by_kind = Entries(archive);
    const auto full = Entries(Write(items, all_full, "all_full.zip"));
    ASSERT_EQ(by_kind.size(), 2u);
    ASSERT_EQ(full.size(), 2u);
    for (const auto& e : by_kind) EXPECT_EQ(e.method, 8) << e.name;
    EXPECT_EQ(by_kind[0].packed, full[0].packed);
    EXPECT_NE(by_kind[1].packed, full[1].packed);
    ExpectEveryReaderExtracts(archive, items);
}

// The default part size, with ZIP64 records forced: a member longer than a part, its sizes
// patched in after the last part.
TEST_F(ZipParts, AMemberLongerThanTheDefaultPartReadsBackEverywhere) {
    const std::vector<Item> items = {
        {u"STOCK.ZKF", Join({Words(sz::ZipOptions{}.part_size, 20), Random(3000, 21)})},
        {u"SOUNDS\\long.wav", Random(sz::ZipOptions{}.part_size + 5, 22)},
    };
    sz::ZipOptions zip64;
    zip64.zip64_threshold = 1;
    for (const auto& options : {sz::ZipOptions{}, zip64}) {
        const bool forced = options.zip64_threshold == 1;
        const fs::path archive = Write(items, options, forced ? "zip64.zip" : "default.zip");
        ExpectEveryReaderExtracts(archive, items, forced);
        const auto entries = Entries(archive);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].method, 8);
        EXPECT_EQ(entries[1].method, 0);
        EXPECT_EQ(entries[1].packed, items[1].data.size());
    }
}

}  // namespace
