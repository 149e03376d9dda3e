// Names, times, the header parser, member decoding, the read-back check and the pure part of the
// restore, test and list commands.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lha/archive.hpp"
#include "lha/commands.hpp"
#include "lha/crc16.hpp"
#include "lha/lh5.hpp"
#include "lha/memory_io.hpp"
#include "lha/names.hpp"
#include "lha/reader.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Collects decoded data. Tests that only ask whether the data is good pass a null sink to
// ReadMemberData instead.
struct Sink final : lha::ByteSink {
    bool Write(std::span<const std::uint8_t> b) override {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return true;
    }
    Bytes bytes;
};

// The first pass adds all 46 characters. From then on the size leaves 4 when divided by 7, so each
// further pass drops the last four characters and adds 42, which keeps the remainder at 4. The
// text thus repeats closely and compresses well.
Bytes Text(std::size_t n) {
    Bytes b;
    const std::string words = "the month's backup of the data folder, record ";
    while (b.size() < n)
        b.insert(b.end(), words.begin(), words.end() - static_cast<long>(b.size() % 7));
    b.resize(n);
    return b;
}

// Leaves expected_size unset; Archive fills it in from the data. The default time fits the 32-bit
// Unix field, so no Windows time stamp is needed.
lha::MemberInfo Info(std::vector<std::string> folders, std::string name,
                     std::int64_t time = 1700000000) {
    lha::MemberInfo info;
    info.folders = std::move(folders);
    info.name = std::move(name);
    info.unix_time = time;
    return info;
}

// Writes the members one after the other and the end marker.
lha::MemoryArchive Archive(const std::vector<std::pair<lha::MemberInfo, Bytes>>& members,
                           std::vector<lha::ExpectedMember>* expected = nullptr) {
    lha::MemoryArchive out;
    for (const auto& [member, data] : members) {
        lha::MemberInfo info = member;
        info.expected_size = data.size();
        lha::SpanSource source(data);
        std::string error;
        lha::ExpectedMember written;
        EXPECT_EQ(lha::AddMember(out, info, source, error, lha::PortableCodec(), &written),
                  lha::AddOutcome::Added)
            << error;
        // AddMember reports through written what it stored. These records, in archive order, are
        // what VerifyArchive later compares with.
        if (expected != nullptr) expected->push_back(written);
    }
    // A zero where the next header's size would begin ends the archive.
    const std::uint8_t end = 0;
    out.Write({&end, 1});
    return out;
}

// Reads just the header at offset 0, with the whole archive as the limit. It suits damaged
// archives too, since it hands back status and error rather than failing the test.
lha::HeaderResult First(lha::MemoryArchive& archive) {
    return lha::ReadMemberHeader(archive, 0, archive.bytes.size(), lha::PortableCodec());
}

// The extension types of a level-2 header, in order.
std::size_t Le16(const Bytes& h, std::size_t at) { return h[at] | (std::size_t{h[at + 1]} << 8); }

// Follows the chain of extensions. The 16-bit size at offset 24 belongs to the first; an extension
// holds a type byte, its data and the 16-bit size of the next one, all counted in its size. With
// four bytes of data that is 1 + 4 + 2 = 7. Size zero ends the chain. The header must be complete,
// since the walk relies on these sizes.
std::vector<int> ExtensionTypes(const Bytes& h) {
    std::vector<int> types;
    std::size_t at = 24;
    std::size_t next = Le16(h, at);
    at += 2;
    while (next != 0) {
        types.push_back(h[at]);
        const std::size_t size = next;
        next = Le16(h, at + size - 2);
        at += size;
    }
    return types;
}

// The data of the first extension of type `type`.
Bytes Extension(const Bytes& h, int type) {
    std::size_t at = 26;
    std::size_t size = Le16(h, 24);
    while (size != 0) {
        // The result leaves out the type byte in front and the two size bytes at the end.
        if (h[at] == type)
            return Bytes(h.begin() + static_cast<long>(at) + 1,
                         h.begin() + static_cast<long>(at + size) - 2);
        const std::size_t next = Le16(h, at + size - 2);
        at += size;
        size = next;
    }
    // A missing extension gives the same result as an empty one, which suits the cases that expect
    // no folder name.
    return {};
}

// Converts nothing: the expected strings are already written as code page bytes, such as DC for a
// capital U with diaeresis.
Bytes Latin1(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Names, HeadersCarryTheCodePageNameAndTheExactNameWhenItIsNotAscii) {
    struct Case {
        std::vector<std::string> folders;
        std::string name;
        std::string code_page_name;    // the 0x01 field, in ISO-8859-1
        std::string code_page_folder;  // the 0x02 field
        bool exact;                    // 0x44 (and 0x45 with folders) present
    };
    // A character that the code page lacks becomes an underscore. U+1F600 gives two, one for each
    // of its UTF-16 units. In the fourth case the name is plain ASCII, yet the folder is not, and
    // that is enough for both exact fields.
    const std::vector<Case> cases = {
        {{}, "A.ZKF", "A.ZKF", "", false},
        {{"IMAGES", "2024"},
         "beach.jpg",
         "beach.jpg",
         "IMAGES\xFF"
         "2024\xFF",
         false},
        {{}, "\xC3\x9Cml\xC3\xA4ut.ZKF", "\xDCml\xE4ut.ZKF", "", true},
        {{"\xD0\x96\xD1\x83\xD0\xBA"}, "a.txt", "a.txt", "___\xFF", true},
        {{"PHOTOS"}, "\xE6\x97\xA5\xE6\x9C\xAC.png", "__.png", "PHOTOS\xFF", true},
        {{"\xC3\xBF"}, "\xF0\x9F\x98\x80.txt", "__.txt", "_\xFF", true},  // 0xFF is the separator
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const lha::MemberInfo info = Info(c.folders, c.name);
        // The sizes and the CRC are made up; the header just carries them. The three data bytes
        // added further down match the size, so that the member fits in the archive.
        const Bytes h = lha::MakeHeader(info, "-lh0-", 3, 3, 0x1234, false);
        ASSERT_FALSE(h.empty());
        const std::vector<int> types = ExtensionTypes(h);
        // The code page is declared before the names it applies to.
        ASSERT_GE(types.size(), 3u);
        EXPECT_EQ(types[0], 0x00);
        EXPECT_EQ(types[1], 0x46);
        EXPECT_EQ(types[2], 0x01);
        EXPECT_EQ(Extension(h, 0x46), (Bytes{0xAF, 0x6F, 0, 0}));  // 28591
        EXPECT_EQ(Extension(h, 0x01), Latin1(c.code_page_name));
        EXPECT_EQ(Extension(h, 0x02), Latin1(c.code_page_folder));
        const bool has_name = std::find(types.begin(), types.end(), 0x44) != types.end();
        const bool has_folder = std::find(types.begin(), types.end(), 0x45) != types.end();
        EXPECT_EQ(has_name, c.exact);
        EXPECT_EQ(has_folder, c.exact && !c.folders.empty());
        if (c.exact) {
            std::u16string name = lha::Utf8ToUtf16(c.name);
            Bytes wide;
            // A UTF-16 unit is stored low byte first, so U+00DC becomes DC 00.
            for (char16_t ch : name)
                wide.insert(wide.end(),
                            {static_cast<std::uint8_t>(ch), static_cast<std::uint8_t>(ch >> 8)});
            EXPECT_EQ(Extension(h, 0x44), wide);
        }
        if (has_folder) {
            const Bytes f = Extension(h, 0x45);
            ASSERT_GE(f.size(), 2u);
            EXPECT_EQ(f[f.size() - 2], 0xFF);
            EXPECT_EQ(f[f.size() - 1], 0xFF);
        }
        // What the parser reads back is the exact name.
        lha::MemoryArchive archive;
        archive.bytes = h;
        archive.bytes.insert(archive.bytes.end(), {'a', 'b', 'c', 0});
        const lha::HeaderResult r = First(archive);
        ASSERT_EQ(r.status, lha::HeaderStatus::Member) << r.error;
        EXPECT_EQ(r.header.path, lha::StoredPath(info));
        EXPECT_EQ(r.header.code_page, 28591u);
        EXPECT_EQ(r.header.crc, 0x1234);
    }
}

TEST(Names, TimesTheUnixFieldCannotHoldGoInTheWindowsTimeStamps) {
    struct Case {
        std::int64_t unix_time;
        bool windows_record;
    };
    // 2222222222 is above the signed limit of 2147483647 but below the unsigned one of 4294967295.
    // 8589934592 is 2 to the power 33, whose low 32 bits are zero: cut to the field it would read
    // as 1970.
    const std::vector<Case> cases = {
        {1700000000, false}, {0, false}, {2222222222, false},  // 2040: the field is unsigned
        {-1, true},                                            // 1969
        {-173059200, true},                                    // 1964-07-08
        {8589934592, true},                                    // 2242
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unix_time);
        lha::MemoryArchive archive = Archive({{Info({}, "T.ZKF", c.unix_time), {1, 2}}});
        const lha::HeaderResult r = First(archive);
        ASSERT_EQ(r.status, lha::HeaderStatus::Member);
        if (c.windows_record) {
            EXPECT_EQ(r.header.time_kind, lha::TimeKind::Windows);
            EXPECT_EQ(static_cast<std::uint64_t>(r.header.time),
                      lha::WindowsTimeFromUnix(c.unix_time));
            EXPECT_EQ(lha::UnixTimeFromWindows(static_cast<std::uint64_t>(r.header.time)),
                      c.unix_time);
        } else {
            EXPECT_EQ(r.header.time_kind, lha::TimeKind::Unix);
            EXPECT_EQ(r.header.time, c.unix_time);
        }
    }
    // Windows counts ticks of 100 ns from 1601, so tick zero is 11644473600 seconds before 1970.
    // One tick before 1970 must give second -1, where a division rounding towards zero would give
    // 0. A time before 1601 has no tick value and becomes 0.
    EXPECT_EQ(lha::UnixTimeFromWindows(0), -11644473600);
    EXPECT_EQ(lha::UnixTimeFromWindows(lha::kUnixEpochInWindowsTicks - 1), -1);  // rounded down
    EXPECT_EQ(lha::WindowsTimeFromUnix(-20000000000), 0u);
}

TEST(Names, Utf8AndUtf16ConvertBothWaysAndReplaceWhatIsIllFormed) {
    const std::string good = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    // One character for each UTF-8 length from one to four bytes; the last is beyond U+FFFF and so
    // becomes the pair D83D DE00.
    EXPECT_EQ(lha::Utf8ToUtf16(good), (std::u16string{u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00}));
    EXPECT_EQ(lha::Utf16ToUtf8(lha::Utf8ToUtf16(good)), good);
    EXPECT_EQ(lha::Utf8ToUtf16("\xC0\xAF"), (std::u16string{0xFFFD, 0xFFFD}));  // overlong '/'
    // These three bytes would encode the surrogate D800, which UTF-8 does not allow, so each byte
    // is replaced on its own.
    EXPECT_EQ(lha::Utf8ToUtf16("\xED\xA0\x80"), (std::u16string{0xFFFD, 0xFFFD, 0xFFFD}));
    EXPECT_EQ(lha::Utf16ToUtf8(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");
    EXPECT_FALSE(lha::IsWellFormedUtf8("\xE9t\xE9"));
}

// Level 0 and 1 headers, as older writers make them.
Bytes OldHeader(int level, std::string_view name, const char* method, Bytes data,
                const std::vector<Bytes>& extensions = {}) {
    // Places for the header size and the checksum, which can be filled in only once the rest of
    // the header is known.
    Bytes h = {0, 0};
    h.insert(h.end(), method, method + 5);
    std::size_t ext_total = 0;
    for (const Bytes& e : extensions) ext_total += e.size() + 2;
    // In level 1 the packed size field covers the extensions as well. Two extensions of five
    // bytes, each with its two size bytes, and two bytes of data give 14 + 2 = 16.
    const std::uint32_t packed = static_cast<std::uint32_t>(data.size() + ext_total);
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(packed >> (8 * i)));
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(data.size() >> (8 * i)));
    h.insert(h.end(), {0x00, 0x60, 0x21, 0x58});  // 2024-01-01 12:00:00 as MS-DOS time
    h.push_back(0x01);                            // read-only
    h.push_back(static_cast<std::uint8_t>(level));
    h.push_back(static_cast<std::uint8_t>(name.size()));
    h.insert(h.end(), name.begin(), name.end());
    const std::uint16_t crc = lha::Crc16(data);
    h.push_back(static_cast<std::uint8_t>(crc));
    h.push_back(static_cast<std::uint8_t>(crc >> 8));
    if (level == 1) {
        h.push_back('M');
        const std::size_t first = extensions.empty() ? 0 : extensions[0].size() + 2;
        h.push_back(static_cast<std::uint8_t>(first));
        h.push_back(static_cast<std::uint8_t>(first >> 8));
    }
    // Counts what follows the first two bytes, up to here. A level 0 header for the name "a" has
    // 25 bytes and stores 23. The extensions are appended later, so they enter neither this count
    // nor the checksum below. One byte has to hold the count, which limits the name's length.
    h[0] = static_cast<std::uint8_t>(h.size() - 2);
    std::uint8_t sum = 0;
    for (std::size_t i = 2; i < h.size(); ++i) sum = static_cast<std::uint8_t>(sum + h[i]);
    h[1] = sum;
    for (std::size_t i = 0; i < extensions.size(); ++i) {
        h.insert(h.end(), extensions[i].begin(), extensions[i].end());
        // The last extension carries a zero, which ends the chain.
        const std::size_t next = i + 1 < extensions.size() ? extensions[i + 1].size() + 2 : 0;
        h.push_back(static_cast<std::uint8_t>(next));
        h.push_back(static_cast<std::uint8_t>(next >> 8));
    }
    h.insert(h.end(), data.begin(), data.end());
    return h;
}

TEST(Parser, ReadsLevelZeroAndOneHeaders) {
    lha::MemoryArchive archive;
    archive.bytes = OldHeader(0, "OLD\\\xE9t\xE9.txt", "-lh0-", {'a', 'b', 'c'});
    // 0x02 holds the folder with FF as separator. 0x54 holds the Unix time, low byte first: 00 F1
    // 53 65 is 0x6553F100, and the parser must prefer it to the MS-DOS time in the header.
    const Bytes one =
        OldHeader(1, "new.txt", "-lh0-", {'x', 'y'},
                  {Bytes{0x02, 'D', 'I', 'R', 0xFF}, Bytes{0x54, 0x00, 0xF1, 0x53, 0x65}});
    archive.bytes.insert(archive.bytes.end(), one.begin(), one.end());
    archive.bytes.push_back(0);
    const lha::ScanResult scan = lha::ScanArchive(archive);
    ASSERT_TRUE(scan.ok) << scan.error;
    ASSERT_EQ(scan.members.size(), 2u);
    const lha::MemberHeader& a = scan.members[0].header;
    EXPECT_EQ(a.path, "OLD\\\xC3\xA9t\xC3\xA9.txt");  // not UTF-8: read in the codec's code page
    EXPECT_EQ(a.time_kind, lha::TimeKind::Dos);
    EXPECT_EQ(a.time, 0x58216000);
    EXPECT_EQ(a.attributes, 0x01);
    EXPECT_EQ(lha::ReadMemberData(archive, a, nullptr), lha::DataStatus::Good);
    const lha::MemberHeader& b = scan.members[1].header;
    EXPECT_EQ(b.path, "DIR\\new.txt");
    EXPECT_EQ(b.time_kind, lha::TimeKind::Unix);
    EXPECT_EQ(b.time, 0x6553F100);
    // The field held 16; the parser has to take off the 14 bytes of extensions.
    EXPECT_EQ(b.packed_size, 2u);
    Sink sink;
    EXPECT_EQ(lha::ReadMemberData(archive, b, &sink), lha::DataStatus::Good);
    EXPECT_EQ(sink.bytes, (Bytes{'x', 'y'}));
}

TEST(Parser, LegacyUtf8NamesAndDeclaredCodePagesDecodeExactly) {
    // Earlier versions stored UTF-8 without declaring it: it still reads as the same name, so an
    // update replaces the member instead of adding a second one.
    lha::MemoryArchive legacy;
    // C3 9C could also be read as two ISO-8859-1 characters. Valid UTF-8 wins when no code page is
    // declared.
    legacy.bytes = OldHeader(0, "\xC3\x9C.ZKF", "-lh0-", {});
    legacy.bytes.push_back(0);
    EXPECT_EQ(First(legacy).header.path, "\xC3\x9C.ZKF");

    lha::MemoryArchive declared = Archive({{Info({}, "\xC3\x9C.ZKF"), {}}});
    EXPECT_EQ(First(declared).header.path, "\xC3\x9C.ZKF");
}

TEST(Parser, DamagedHeadersAreReportedNotTrusted) {
    lha::MemoryArchive good = Archive({{Info({"F"}, "a.txt"), Text(3000)}});
    struct Case {
        const char* what;
        std::size_t at;
        int value;  // -1: the archive is cut before `at`
    };
    // The values are combined by exclusive or, so a byte changes whatever it held before. The
    // level turns from 2 into 1, so the header now claims a different layout and the parser must
    // still notice the damage.
    const std::vector<Case> cases = {
        {"header CRC", 30, 0x5A},
        {"method", 3, 'x'},
        {"level", 20, 3},
        {"first extension size", 24, 1},
        {"header size", 0, 0xF0},
        {"cut inside the header", 20, -1},
        {"cut inside the data", 120, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lha::MemoryArchive bad = good;
        if (c.value < 0) {
            bad.bytes.resize(c.at);
        } else {
            bad.bytes[c.at] = static_cast<std::uint8_t>(bad.bytes[c.at] ^ c.value);
        }
        const lha::HeaderResult r = First(bad);
        EXPECT_EQ(r.status, lha::HeaderStatus::Damaged);
        EXPECT_FALSE(r.error.empty());
        EXPECT_FALSE(lha::ScanArchive(bad).ok);
    }
    lha::MemoryArchive level0;
    level0.bytes = OldHeader(0, "a", "-lh0-", {1});
    level0.bytes[10] ^= 1;  // checksum no longer matches
    EXPECT_EQ(First(level0).status, lha::HeaderStatus::Damaged);
}

TEST(Data, DamagedDataIsNeverReportedGood) {
    const Bytes text = Text(40000);
    lha::MemoryArchive good = Archive({{Info({}, "t.txt"), text}});
    // Taken from the sound archive and used with the damaged ones, so that just the data differs.
    const lha::MemberHeader m = First(good).header;
    ASSERT_EQ(std::string(m.method), "-lh5-");
    Sink sink;
    ASSERT_EQ(lha::ReadMemberData(good, m, &sink), lha::DataStatus::Good);
    ASSERT_EQ(sink.bytes, text);
    const std::size_t data = static_cast<std::size_t>(m.data_offset);
    // The last byte's low bits may be padding: only its first bit is surely data.
    const std::size_t last = data + m.packed_size - 1;
    for (std::size_t at : {data, data + 1, data + 40, data + m.packed_size / 2, last}) {
        for (int flip : {0x80, 0x01, 0xFF}) {
            if (at == last && flip != 0x80) continue;
            lha::MemoryArchive bad = good;
            bad.bytes[at] = static_cast<std::uint8_t>(bad.bytes[at] ^ flip);
            EXPECT_NE(lha::ReadMemberData(bad, m, nullptr), lha::DataStatus::Good)
                << "byte " << at - data << " ^ " << flip;
        }
    }
    lha::MemberHeader shorter = m;
    shorter.packed_size -= 2;
    EXPECT_EQ(lha::ReadMemberData(good, shorter, nullptr), lha::DataStatus::Damaged);
    lha::MemberHeader unknown = m;
    // Replaces five characters and leaves the terminating null in place.
    std::memcpy(unknown.method, "-lh9-", 5);
    EXPECT_EQ(lha::ReadMemberData(good, unknown, nullptr), lha::DataStatus::Unsupported);
    // As stored data, the member would need a packed size equal to its original size.
    lha::MemberHeader stored_wrong = m;
    std::memcpy(stored_wrong.method, "-lh0-", 5);
    EXPECT_EQ(lha::ReadMemberData(good, stored_wrong, nullptr), lha::DataStatus::Damaged);
}

TEST(Verify, AcceptsWhatWasWrittenAndNamesWhatDiffers) {
    std::vector<lha::ExpectedMember> expected;
    lha::MemoryArchive good =
        Archive({{Info({}, "A.ZKF"), Text(5000)},
                 {Info({"IMAGES", "\xC3\xA9t\xC3\xA9"}, "b.png"), Text(20000)},
                 {Info({}, "empty"), {}}},
                &expected);
    ASSERT_EQ(lha::VerifyArchive(good, expected, lha::PortableCodec()), "");
    // The second member starts where the first ends, so length must count header and data
    // together.
    const lha::MemberHeader second = lha::ReadMemberHeader(good, First(good).header.length,
                                                           good.bytes.size(), lha::PortableCodec())
                                         .header;

    struct Case {
        const char* what;
        // Changes either the archive or the list of what is expected. Both are copies made for the
        // case, so the changes do not add up.
        std::function<void(lha::MemoryArchive&, std::vector<lha::ExpectedMember>&)> spoil;
        const char* message;  // part of the verdict
    };
    const std::vector<Case> cases = {
        {"data byte",
         [&](lha::MemoryArchive& m, auto&) { m.bytes[second.data_offset + 100] ^= 0x10; },
         "IMAGES\\\xC3\xA9t\xC3\xA9\\b.png: "},
        {"name meant", [](lha::MemoryArchive&, auto& e) { e[0].path = "B.ZKF"; },
         "B.ZKF: its header reads back as A.ZKF"},
        {"size meant", [](lha::MemoryArchive&, auto& e) { e[2].original_size = 1; },
         "empty: its size"},
        {"CRC meant", [](lha::MemoryArchive&, auto& e) { e[0].crc ^= 1; }, "A.ZKF: its CRC"},
        {"member missing",
         [](lha::MemoryArchive&, auto& e) {
             e.push_back({"C.ZKF", 0, 0, false});
         },
         "C.ZKF) is missing"},
        {"member extra", [](lha::MemoryArchive&, auto& e) { e.pop_back(); },
         "empty: a member that was not meant"},
        {"bytes after the end", [](lha::MemoryArchive& m, auto&) { m.bytes.push_back(7); },
         "after the end marker"},
        {"no end marker", [](lha::MemoryArchive& m, auto&) { m.bytes.pop_back(); },
         "no end marker"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lha::MemoryArchive archive = good;
        std::vector<lha::ExpectedMember> meant = expected;
        c.spoil(archive, meant);
        const std::string verdict = lha::VerifyArchive(archive, meant, lha::PortableCodec());
        EXPECT_NE(verdict.find(c.message), std::string::npos) << verdict;
    }
}

TEST(Verify, AnUpdateExpectsTheKeptMembersAsTheyWere) {
    std::vector<lha::NewFile> none;
    lha::MemoryArchive first = Archive({{Info({}, "KEPT.ZKF"), Text(3000)}});
    lha::MemoryArchive second;
    lha::BuildReport report = lha::BuildArchive(&first, none, lha::AsciiUpperKey, second);
    ASSERT_TRUE(report.complete);
    ASSERT_EQ(report.expected.size(), 1u);
    EXPECT_EQ(lha::VerifyArchive(second, report.expected, lha::PortableCodec()), "");
    // A kept member that was already damaged does not read back: the update says so.
    first.bytes[First(first).header.data_offset + 10] ^= 0x40;
    lha::MemoryArchive third;
    // BuildArchive keeps the member as it is, damage included, and still reports complete. It is
    // the read-back that finds the wrong byte.
    report = lha::BuildArchive(&first, none, lha::AsciiUpperKey, third);
    ASSERT_TRUE(report.complete);
    EXPECT_NE(lha::VerifyArchive(third, report.expected, lha::PortableCodec()), "");
}

TEST(Commands, HostileStoredNamesAreRefused) {
    struct Case {
        const char* stored;
        std::vector<std::string> parts;  // empty: refused
    };
    // Both slashes separate parts, and empty or single-dot parts in between are dropped. Two dots
    // are refused only as a whole part, so ..x and a..b pass, while a\.. is refused although it
    // stays inside. On Windows a colon would name a drive or a stream, NUL and com1.txt name
    // devices whatever the extension, and a dot or blank at the end of a name would be dropped.
    const std::vector<Case> cases = {
        {"A.ZKF", {"A.ZKF"}},
        {"IMAGES\\2024\\summer\\beach.jpg", {"IMAGES", "2024", "summer", "beach.jpg"}},
        {"IMAGES/a.png", {"IMAGES", "a.png"}},
        {"IMAGES\\\\.\\a.png", {"IMAGES", "a.png"}},
        {"\xC3\x9C\\..x\\a..b", {"\xC3\x9C", "..x", "a..b"}},
        {"..\\x", {}},
        {"a\\..\\..\\x", {}},
        {"a\\..", {}},
        {"\\Windows\\x.dll", {}},
        {"/etc/passwd", {}},
        {"C:\\x", {}},
        {"C:x", {}},
        {"a\\b:stream", {}},
        {"\\\\server\\share\\x", {}},
        {"a\\NUL", {}},
        {"com1.txt", {}},
        {"a\\x.", {}},
        {"a\\x ", {}},
        {"a|target", {}},
        {"a\x01"
         "b",
         {}},
        {"", {}},
        {".", {}},
        {"\\", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        const lha::SafePath p = lha::SafeRelativePath(c.stored);
        EXPECT_EQ(p.ok, !c.parts.empty()) << p.why;
        if (p.ok) {
            EXPECT_EQ(p.parts, c.parts);
        } else {
            EXPECT_STRNE(p.why, "");
        }
    }
}

TEST(Commands, CommandLines) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        lha::CommandKind kind;
        std::string archive;
        std::string folder;
        bool overwrite;
    };
    using K = lha::CommandKind;
    // The first argument is the program name. The command letter and -y count in either case, and
    // -y may stand before the archive or after the folder, but just with x. For the refused lines
    // kind and the fields after it are not compared.
    const std::vector<Case> cases = {
        {{"LHA", "x", "A.LZH"}, true, K::Extract, "A.LZH", "", false},
        {{"LHA", "X", "A.LZH", "out\\"}, true, K::Extract, "A.LZH", "out\\", false},
        {{"LHA", "x", "-y", "A.LZH", "out"}, true, K::Extract, "A.LZH", "out", true},
        {{"LHA", "x", "A.LZH", "out", "-Y"}, true, K::Extract, "A.LZH", "out", true},
        {{"LHA", "t", "A.LZH"}, true, K::Test, "A.LZH", "", false},
        {{"LHA", "L", "A.LZH"}, true, K::List, "A.LZH", "", false},
        {{"LHA", "t", "-y", "A.LZH"}, false, K::Test, "", "", false},
        {{"LHA", "l", "A.LZH", "B"}, false, K::List, "", "", false},
        {{"LHA", "x", "A.LZH", "out", "more"}, false, K::Extract, "", "", false},
        {{"LHA", "x", "-z", "A.LZH"}, false, K::Extract, "", "", false},
        {{"LHA", "x"}, false, K::Extract, "", "", false},
        {{"LHA", "e", "A.LZH"}, false, K::Extract, "", "", false},
        {{"LHA"}, false, K::Extract, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const lha::ReadCommand r = lha::ParseReadCommand(c.args);
        ASSERT_EQ(r.ok, c.ok);
        if (!c.ok) {
            EXPECT_FALSE(r.error.empty());
            continue;
        }
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.archive, c.archive);
        EXPECT_EQ(r.folder, c.folder);
        EXPECT_EQ(r.overwrite, c.overwrite);
    }
}

TEST(Commands, ListingLines) {
    lha::MemberHeader m;
    // 5123 of 20000 is 25.615 percent, shown as 25.6.
    m.original_size = 20000;
    m.packed_size = 5123;
    m.path = "IMAGES\\b.png";
    EXPECT_EQ(lha::ListingLine(m, {2040, 6, 1, 13, 5, 9}),
              "       20000         5123  25.6% 2040-06-01 13:05:09 IMAGES\\b.png");
    m.folder = true;
    // A size of zero has no ratio, so a dash takes its place. The listing adds a backslash to the
    // path to mark the folder.
    m.original_size = m.packed_size = 0;
    m.path = "IMAGES\\empty";
    EXPECT_EQ(lha::ListingLine(m, {1975, 12, 31, 0, 0, 0}),
              "           0            0    -   1975-12-31 00:00:00 IMAGES\\empty\\");
    EXPECT_NE(lha::ListingTotal(2, 20000, 5123).find("       20000         5123  25.6% 2 members"),
              std::string::npos);
}

}  // namespace

namespace {

TEST(Crc16, EightBytesAtOnceGiveTheBitwiseCrcInPiecesOfAnyLength) {
    Bytes data = Text(5000);
    // Text gives ASCII alone; overwriting every seventh byte with i * 31, cut to eight bits,
    // brings in values above 127, such as 217 at index 7.
    for (std::size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<std::uint8_t>(i * 31);
    // The reference goes bit by bit through the reflected polynomial 0xA001, starting at zero, and
    // needs no tables.
    unsigned bitwise = 0;
    for (std::uint8_t b : data) {
        bitwise ^= b;
        for (int k = 0; k < 8; ++k)
            bitwise = (bitwise & 1u) ? (bitwise >> 1) ^ 0xA001u : bitwise >> 1;
    }
    EXPECT_EQ(lha::Crc16(data), bitwise);
    // Lengths below eight, exactly eight and one above it, where a single byte is left over, and a
    // piece that leaves 905 of the 5000 bytes for the second call.
    for (std::size_t piece : {1u, 3u, 8u, 9u, 4095u}) {
        std::uint16_t crc = 0;
        for (std::size_t at = 0; at < data.size(); at += piece) {
            // The CRC so far is the start value for the next piece.
            crc = lha::Crc16(std::span(data).subspan(at, std::min(piece, data.size() - at)), crc);
        }
        EXPECT_EQ(crc, bitwise) << piece;
    }
}

}  // namespace

namespace {

// A folder entry has an empty name and the method -lhd-, so its path consists of the folders
// alone.
TEST(Verify, FolderEntriesReadBackAsFolders) {
    for (const std::string folder : {"EMPTY", "\xC3\x89t\xC3\xA9"}) {
        SCOPED_TRACE(folder);
        const lha::MemberInfo info = Info({"IMAGES", folder}, "");
        lha::MemoryArchive archive;
        archive.bytes = lha::MakeHeader(info, "-lhd-", 0, 0, 0, false);
        archive.bytes.push_back(0);
        const lha::HeaderResult r = First(archive);
        ASSERT_EQ(r.status, lha::HeaderStatus::Member);
        EXPECT_TRUE(r.header.folder);
        EXPECT_EQ(r.header.path, "IMAGES\\" + folder);
        // One spelling for the writer's record and the parser's reading, without a final '\'.
        const std::string path = lha::StoredPath(info);
        EXPECT_EQ(path, r.header.path);
        EXPECT_EQ(lha::VerifyArchive(archive, {{path, 0, 0, true}}, lha::PortableCodec()), "");
        // The same path expected as a file must not pass.
        EXPECT_NE(lha::VerifyArchive(archive, {{path, 0, 0, false}}, lha::PortableCodec()), "");
    }
}

}  // namespace
