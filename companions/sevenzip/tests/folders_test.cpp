// Folders taken whole: the walk over the masks, folder entries in both formats, the times and
// attributes each reader restores, and updates of nested members.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "folder_walk.hpp"
#include "sevenzip_reader.hpp"
#include "test_support.hpp"
#include "zip_reader.hpp"

namespace {

using namespace sz_test;  // NOLINT(google-build-using-namespace)

// A folder tree in memory; paths with "\", folders ending with "\".
class TreeLister final : public sz::FolderLister {
  public:
    // Aggregate whose field order the test tree relies on: {0x21} sets only the attributes, {kDir,
    // 0, 2} an untagged folder with identity 2. An id left at 0 means Identify has no answer for
    // that path.
    struct Node {
        uint32_t attributes = 0x20;
        uint32_t tag = 0;
        uint64_t id = 0;  // folders: an identity shared by the paths that reach the same folder
    };
    // The map iterates in code unit order, so List reports capitals before small letters: B.ZKF
    // comes before a.ZKF, and the expected listing depends on it.
    std::map<std::u16string, Node> nodes;
    // Looked up by exact spelling, with the closing "\" included; an entry here wins over whatever
    // nodes holds below that folder.
    std::map<std::u16string, uint32_t> failing;  // folder -> error

    // Scans the whole map and keeps the direct children of `folder`, which must be empty for the
    // root or end with "\". For "IMAGES\" (7 characters), "IMAGES\2024\" gives the leaf "2024",
    // while "IMAGES\2024\back\" has another separator at index 11 and is passed over. The folder
    // is compared exactly; only the pattern goes through AsciiNameKey.
    uint32_t List(std::u16string_view folder, std::u16string_view pattern,
                  std::vector<sz::Found>& found) override {
        if (auto it = failing.find(std::u16string(folder)); it != failing.end()) return it->second;
        for (const auto& [path, node] : nodes) {
            std::u16string_view p = path;
            // The closing "\" must go before the separator search below, or a folder would look
            // like something deeper and never be listed. Keys must not be empty, since back()
            // needs a character.
            if (p.back() == u'\\') p.remove_suffix(1);
            // The search starts after the folder's own text, so its separators do not count. A
            // folder is not its own child either: trimmed to "IMAGES", it no longer starts with
            // "IMAGES\".
            if (!p.starts_with(folder) || p.find(u'\\', folder.size()) != p.npos) continue;
            const std::u16string_view leaf = p.substr(folder.size());
            if (leaf.empty() || !Matches(pattern, leaf)) continue;
            sz::Found f;
            f.member.name = leaf;
            f.member.attributes = node.attributes;
            // Set on folders too, so that the test can tell that the walk clears the size of a
            // folder rather than finding it already zero.
            f.member.size_hint = 7;
            f.reparse_tag = node.tag;
            found.push_back(f);
        }
        // A folder with no entries, or one that does not exist, is a success with nothing found.
        // The mask under NOSUCH therefore adds neither members nor an unlisted folder.
        return 0;
    }
    std::u16string Key(std::u16string_view path) override { return sz::AsciiNameKey(path); }
    // The root has no node of its own and takes identity 1, so ids in a test tree start at 2. Two
    // paths with the same id give equal FolderIds, which is how a loop without any reparse tag is
    // modelled.
    std::optional<sz::FolderId> Identify(std::u16string_view folder) override {
        const auto it = nodes.find(std::u16string(folder));
        if (folder.empty()) return sz::FolderId{1, 1};
        if (it == nodes.end() || it->second.id == 0) return std::nullopt;
        return sz::FolderId{1, it->second.id};
    }

  private:
    // "*" alone, "*.EXT" and exact names are all the walk is given here.
    static bool Matches(std::u16string_view pattern, std::u16string_view leaf) {
        // "*.*" also takes names without a dot, such as the folder "2024".
        if (pattern == u"*" || pattern == u"*.*") return true;
        // What follows the star is compared as a suffix: "*.ZKF" leaves ".ZKF", which "OLD.ZKF"
        // ends with and "SUB" does not.
        if (pattern.starts_with(u"*")) {
            return sz::AsciiNameKey(leaf).ends_with(sz::AsciiNameKey(pattern.substr(1)));
        }
        return sz::AsciiNameKey(leaf) == sz::AsciiNameKey(pattern);
    }
};

// Keeps the listing's order and marks folders with a closing slash, so one comparison checks
// order, names and kinds together.
std::vector<std::string> Names(const sz::Listing& listing) {
    std::vector<std::string> names;
    for (const auto& m : listing.members) names.push_back(Utf8(m.name) + (m.IsFolder() ? "/" : ""));
    return names;
}

TEST(FolderWalk, MasksTakeMatchedFoldersWholeAndNothingElse) {
    constexpr uint32_t kDir = sz::kFolderAttribute;
    constexpr uint32_t kLink = sz::kFolderAttribute | sz::kReparsePointAttribute;
    TreeLister tree;
    // "IMAGES\2024\back\" carries the id of "IMAGES\2024\" and no tag, so only Identify can reveal
    // that it leads back to its parent. The junction and the symbolic link are known by their
    // tags; cloud.jpg has the same reparse attribute as the symbolic link but another tag, and
    // must stay an ordinary member.
    tree.nodes = {
        {u"a.ZKF", {0x21}},
        {u"B.ZKF", {0x20}},
        {u"notes.txt", {0x20}},
        {u"SUB\\", {kDir, 0, 2}},  // not named by *.ZKF: not entered
        {u"SUB\\x.ZKF", {0x20}},
        {u"OLD.ZKF\\", {kDir | 0x01, 0, 3}},  // a folder *.ZKF names: taken whole
        {u"OLD.ZKF\\in\\", {kDir, 0, 4}},
        {u"OLD.ZKF\\in\\f.bin", {0x20}},
        {u"IMAGES\\", {kDir, 0, 5}},
        {u"IMAGES\\top.jpg", {0x20}},
        {u"IMAGES\\2024\\", {kDir, 0, 6}},
        {u"IMAGES\\2024\\summer\\", {kDir, 0, 7}},
        {u"IMAGES\\2024\\summer\\beach.jpg", {0x20}},
        {u"IMAGES\\2024\\empty\\", {kDir, 0, 8}},
        {u"IMAGES\\2024\\back\\", {kDir, 0, 6}},                     // a link the system hides
        {u"IMAGES\\junction\\", {kLink, 0xA0000003, 9}},             // mount point
        {u"IMAGES\\2024\\symlink.jpg", {0x20 | 0x400, 0xA000000C}},  // symbolic link
        {u"IMAGES\\cloud.jpg", {0x20 | 0x400, 0x9000001A}},          // a file kept in the cloud
        {u"IMAGES\\locked\\", {kDir, 0, 10}},
        {u"IMAGES\\B.ZIP", {0x20}},
    };
    tree.failing = {{u"IMAGES\\locked\\", 5}};
    // The third mask names a folder the second already takes whole, and in another case; its
    // members must still appear once.
    const std::vector<std::u16string> masks = {u"*.ZKF", u"IMAGES\\*.*", u"images\\2024\\*.*",
                                               u"NOSUCH\\*.*"};
    // The second argument is the archive being written: IMAGES\B.ZIP matches a mask but must not
    // become a member of itself, although its path is given here with the other slash.
    const auto listing = sz::ListMembers(masks, u"IMAGES/B.ZIP", tree);
    // Each folder comes before its contents, and its contents before its next sibling: f.bin
    // inside OLD.ZKF precedes a.ZKF. The results of the first mask come before those of the
    // second.
    EXPECT_EQ(Names(listing),
              (std::vector<std::string>{"B.ZKF", "OLD.ZKF/", "OLD.ZKF/in/", "OLD.ZKF/in/f.bin",
                                        "a.ZKF", "IMAGES/2024/", "IMAGES/2024/empty/",
                                        "IMAGES/2024/summer/", "IMAGES/2024/summer/beach.jpg",
                                        "IMAGES/cloud.jpg", "IMAGES/locked/", "IMAGES/top.jpg"}));
    // Links are reported apart from the members and without a closing slash, even when they are
    // folders.
    std::vector<std::string> links;
    for (const auto& l : listing.links) links.push_back(Utf8(l));
    EXPECT_EQ(links, (std::vector<std::string>{"IMAGES/2024/back", "IMAGES/2024/symlink.jpg",
                                               "IMAGES/junction"}));
    // A folder that cannot be listed is still a member; its error code, 5 here, is handed on
    // unchanged beside its name.
    ASSERT_EQ(listing.unlisted.size(), 1u);
    EXPECT_EQ(Utf8(listing.unlisted[0].first), "IMAGES/locked/");
    EXPECT_EQ(listing.unlisted[0].second, 5u);
    // Attributes: read-only kept on files, dropped on folders; folders hold no size.
    for (const auto& m : listing.members) {
        if (m.name == u"a.ZKF") {
            EXPECT_EQ(m.attributes, 0x21u);
        }
        if (m.IsFolder()) {
            // OLD.ZKF went in as kDir | 0x01, so equality with the bare folder attribute shows
            // that the read-only bit was dropped.
            EXPECT_EQ(m.attributes, sz::kFolderAttribute) << Utf8(m.name);
            EXPECT_EQ(m.size_hint, 0u);
        }
    }
}

// Counts 100 ns ticks from 1601, which lies 11644473600 seconds before 1970. For 170812800 the sum
// is 11815286400 seconds, or 118152864000000000 ticks. The offset is added before the cast, so
// moments before 1970 work as well, back to 1601.
uint64_t FileTime(int64_t unix_seconds) {
    return static_cast<uint64_t>(unix_seconds + 11644473600LL) * 10000000u;
}

// DOS date and time of a UTC moment, as the DLL makes it where local time is UTC.
uint32_t DosTime(int64_t unix_seconds) {
    const time_t t = unix_seconds;
    tm u{};
    gmtime_r(&t, &u);
    // The format cannot hold a year before 1980, so earlier moments become its first day, month 1
    // and day 1 at midnight.
    if (u.tm_year < 80) return (1u << 21) | (1u << 16);
    // Seconds are kept in steps of two. 1700000001 is 2023-11-14 22:13:21, packed as year 43,
    // month 11, day 14, 22, 13 and 10; read back it gives second 20, one less than the truth.
    return static_cast<uint32_t>((u.tm_year - 80) << 25 | (u.tm_mon + 1) << 21 | u.tm_mday << 16 |
                                 u.tm_hour << 11 | u.tm_min << 5 | u.tm_sec / 2);
}

class Folders : public RoundTrip {
  protected:
    // An Item has no time or attributes, so they are paired with it here. The time is in Unix
    // seconds and can be compared with st_mtime directly.
    struct Stamped {
        Item item;
        int64_t time;
        uint32_t attributes;
    };

    // Folders stand before their contents, so a reader that sets a folder's time at once loses it
    // when it writes the files inside. IMAGES has no entry of its own and must be created as a
    // parent.
    static std::vector<Stamped> Tree() {
        // Before 1980: DosTime clamps it, so a reader gets this right only from the finer time.
        const int64_t k1975 = 170812800;   // 1975-06-01 00:00:00
        // Above 2147483647, the largest signed 32-bit count of seconds, though still within 32
        // unsigned bits.
        const int64_t k2040 = 2214108003;  // 2040-02-29 06:00:03
        const int64_t k2023 = 1700000001;  // odd: a reader that falls back on the DOS time is off
        return {
            {{u"IMAGES\\2024", {}, false, true}, k1975, 0x10},
            {{u"IMAGES\\2024\\summer", {}, false, true}, k2040, 0x10},
            {{u"IMAGES\\2024\\summer\\beach.jpg", Words(20000, 1)}, k1975, 0x20},
            {{u"IMAGES\\2024\\summer\\later.jpg", Random(3000, 2)}, k2040, 0x20},
            {{u"IMAGES\\2024\\summer\\empty.jpg", {}}, k2023, 0x20},
            {{u"IMAGES\\2024\\nothing", {}, false, true}, k2023, 0x10},
            {{u"IMAGES\\read only.txt", {'r'}}, k2023, 0x21},
            {{u"IMAGES\\Fotografía ĳ €", {}, false, true}, k2040, 0x10},
            {{u"IMAGES\\Fotografía ĳ €\\été.jpg", Words(500, 3)}, k1975, 0x20},
        };
    }

    static std::vector<Item> ItemsOf(const std::vector<Stamped>& tree) {
        std::vector<Item> items;
        items.reserve(tree.size());
        for (const auto& s : tree) items.push_back(s.item);
        return items;
    }

    // Member i describes item i of ItemsOf for the same tree; the tests pass both lists together
    // and compare entries by index.
    static std::vector<sz::Member> StampedMembers(const std::vector<Stamped>& tree) {
        std::vector<sz::Member> members;
        for (const auto& s : tree) {
            sz::Member m;
            m.name = s.item.name;
            m.attributes = s.attributes;
            m.mtime = FileTime(s.time);
            m.dos_time = DosTime(s.time);
            m.size_hint = s.item.data.size();
            members.push_back(m);
        }
        return members;
    }
};

TEST_F(Folders, EveryReaderRestoresFoldersNamesTimesAndReadOnly) {
    const auto tree = Tree();
    const auto items = ItemsOf(tree);
    const auto members = StampedMembers(tree);
    struct Reader {
        const char* name;
        const char* extract;  // %a archive, %o output folder
        // False means that the write permission is not checked for this reader, not that the file
        // is expected to be writable.
        bool keeps_read_only;
    };
    // 7zz wants the output folder joined to -o, and -D keeps unar from adding an enclosing folder,
    // which would shift every path checked below.
    const Reader zip_readers[] = {{"7zz", "7zz x -y -o%o %a", true},
                                  {"bsdtar", "bsdtar -xf %a -C %o", true},
                                  {"unar", "unar -q -D -o %o %a", false},
                                  {"unzip", "unzip -q %a -d %o", true}};
    for (const bool zip : {true, false}) {
        MemoryOpener opener(items);
        sz::MemorySink sink;
        const auto result =
            zip ? sz::WriteZip(members, opener, sink) : sz::WriteSevenZip(members, opener, sink);
        ASSERT_TRUE(result.Ok()) << Describe(result);
        // Folders count as stored members too.
        EXPECT_EQ(result.stored, items.size());
        const fs::path archive = Save(sink, zip ? "tree.zip" : "tree.7z");
        ExpectExtracts(archive, items);
        for (const auto& reader : zip_readers) {
            if (!zip && std::string(reader.name) == "unzip") continue;
            SCOPED_TRACE(std::string(reader.name) + (zip ? " zip" : " 7z"));
            // One output folder per reader and format, so no reader meets files, perhaps
            // read-only, left by another.
            const fs::path out = dir_ / (std::string("by_") + reader.name + (zip ? "_zip" : "_7z"));
            // bsdtar changes into the folder given by -C and fails if it is not there.
            fs::create_directories(out);
            std::string command = reader.extract;
            // Each template needs both placeholders: without one, find gives npos and replace
            // throws std::out_of_range.
            command.replace(command.find("%o"), 2, ShellQuoted(out));
            command.replace(command.find("%a"), 2, ShellQuoted(archive));
            ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
            for (const auto& s : tree) {
                const fs::path path = out / Utf8(s.item.name);
                struct stat st {};
                // Stops the test here, since the checks below would otherwise read a zeroed st.
                ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
                EXPECT_EQ(S_ISDIR(st.st_mode), s.item.folder) << path;
                EXPECT_EQ(st.st_mtime, s.time) << path;
                if (!s.item.folder) {
                    EXPECT_TRUE(ReadFile(path) == s.item.data) << path;
                }
                // Taken from the mode bits rather than by trying to write, so the result is the
                // same when the tests run as root.
                const bool writable = (st.st_mode & S_IWUSR) != 0;
                if (reader.keeps_read_only) {
                    EXPECT_EQ(writable, (s.attributes & 1) == 0) << path;
                }
            }
        }
    }
}

// The ZIP form of the entries: "name/" stored with no data, the folder attribute, UTF-8 flagged.
TEST_F(Folders, ZipFolderEntriesAreEmptyStoredAndFlagged) {
    const auto tree = Tree();
    const auto items = ItemsOf(tree);
    MemoryOpener opener(items);
    sz::MemorySink sink;
    ASSERT_TRUE(sz::WriteZip(StampedMembers(tree), opener, sink).Ok());
    sz::MemoryReader reader(sink.data);
    std::vector<sz::ZipEntry> entries;
    ASSERT_EQ(sz::ReadZipDirectory(reader, entries), "");
    // The loop indexes both lists with i, so a difference in count must end the test first.
    ASSERT_EQ(entries.size(), tree.size());
    for (size_t i = 0; i < tree.size(); ++i) {
        const auto& e = entries[i];
        const bool folder = tree[i].item.folder;
        EXPECT_EQ(e.name, Utf8(tree[i].item.name) + (folder ? "/" : ""));
        // The whole field is compared, so the writer may set no bits beyond the member's own
        // attributes.
        EXPECT_EQ(e.external_attributes, tree[i].attributes);
        // 0xC3 is the first UTF-8 byte of "í" and "é", and both non-ASCII names in the tree
        // contain "í". A name with only other characters, such as "€" (E2 82 AC), would need a
        // wider test.
        EXPECT_EQ((e.flags & 0x0800) != 0, e.name.find('\xC3') != std::string::npos) << e.name;
        if (folder) {
            EXPECT_EQ(e.method + e.size + e.packed + e.crc, 0u) << e.name;
        }
    }
}

// Entries of one name, before and after: folders and nested files are replaced by their full
// path, whatever the slash, never stored twice however often the archive is updated.
TEST_F(Folders, UpdatesReplaceNestedMembersAndFoldersByPath) {
    const std::vector<Item> first = {
        {u"IMAGES\\2024", {}, false, true},       {u"IMAGES\\2024\\a.jpg", Words(4000, 5)},
        {u"IMAGES\\2024\\deep", {}, false, true}, {u"IMAGES\\2024\\deep\\b.jpg", Words(3000, 6)},
        {u"IMAGES\\other.jpg", Words(100, 7)},
    };
    // Four of these replace members of the first list, two of them spelled with the other slash;
    // "deep\new" is added and other.jpg is left alone.
    const std::vector<Item> second = {
        {u"IMAGES/2024", {}, false, true},
        {u"IMAGES/2024/a.jpg", Words(5000, 8)},
        {u"IMAGES\\2024\\deep", {}, false, true},
        {u"IMAGES\\2024\\deep\\b.jpg", Words(3000, 6)},
        {u"IMAGES\\2024\\deep\\new", {}, false, true},
    };
    // What 7zz makes of the first tree: its own folder entries, "IMAGES/2024/" in ZIP.
    const fs::path src = dir_ / "src";
    // Relies on folders coming before their files in the list, because an ofstream does not create
    // missing parents.
    for (const auto& item : first) {
        const fs::path path = src / Utf8(item.name);
        if (item.folder) {
            fs::create_directories(path);
            continue;
        }
        // The temporary stream closes at the end of the statement, so the file is complete before
        // 7zz reads it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(item.data.data()),
                   static_cast<std::streamsize>(item.data.size()));
    }
    for (const bool zip : {true, false}) {
        for (const bool ours : {true, false}) {
            SCOPED_TRACE(std::string(zip ? "zip" : "7z") + (ours ? " ours" : " 7zz"));
            const std::string ext = zip ? ".zip" : ".7z";
            Bytes base;
            if (ours) {
                MemoryOpener opener(first);
                sz::MemorySink sink;
                ASSERT_TRUE(zip ? sz::WriteZip(Members(first), opener, sink).Ok()
                                : sz::WriteSevenZip(Members(first), opener, sink).Ok());
                base = sink.data;
            } else {
                const fs::path made = dir_ / ("7zz" + ext);
                ASSERT_EQ(Run7zz("a " + std::string(zip ? "-tzip" : "-t7z") + " '" + made.string() +
                                 "' '" + (src / "IMAGES").string() + "'"),
                          0);
                base = ReadFile(made);
            }
            // The second round updates the output of the first with the same members. Its counts
            // must not change; a path that failed to match its earlier entry would be kept as well
            // as stored.
            for (int round = 0; round < 2; ++round) {
                MemoryOpener opener(second);
                const auto members = Members(second);
                sz::MemoryReader existing(base);
                sz::MemorySink sink;
                const auto result = zip ? sz::UpdateZip(existing, members, opener, sink)
                                        : sz::UpdateSevenZip(existing, members, opener, sink);
                ASSERT_TRUE(result.Ok()) << Describe(result);
                EXPECT_EQ(result.stored, second.size());
                // Our base has five entries, four of them replaced, which leaves other.jpg. The
                // 7zz base has a sixth, the folder "IMAGES", which no new member names.
                EXPECT_EQ(result.kept, ours ? 1u : 2u);  // 7zz stores "IMAGES" too
                base = sink.data;
            }
            std::vector<std::u16string> names;
            sz::MemoryReader reader(base);
            if (zip) {
                std::vector<sz::ZipEntry> entries;
                ASSERT_EQ(sz::ReadZipDirectory(reader, entries), "");
                for (const auto& e : entries)
                    names.push_back(sz::AsciiNameKey(sz::ZipEntryName(e)));
            } else {
                sz::sevenzip::Archive archive;
                ASSERT_EQ(sz::sevenzip::ReadArchive(reader, archive), "");
                for (const auto& e : archive.entries) names.push_back(sz::AsciiNameKey(e.name));
            }
            // adjacent_find sees only neighbours, so equal names must first be brought together.
            std::sort(names.begin(), names.end());
            EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
            // IMAGES is expected for both bases: where the archive has no entry for it, extracting
            // its contents creates it. first[4] is other.jpg, which must come through both rounds
            // with its old content.
            std::vector<Item> expected = {{u"IMAGES", {}, false, true}, first[4]};
            expected.insert(expected.end(), second.begin(), second.end());
            // Save takes a sink, so this one only carries the final bytes.
            sz::MemorySink final_sink;
            final_sink.data = base;
            ExpectExtracts(Save(final_sink, "updated" + ext), expected);
        }
    }
}

}  // namespace
