// Fixtures shared by the core tests: member data, openers, and the independent reader.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "archive.hpp"
#include "names.hpp"
#include "sevenzip_update.hpp"
#include "zip_writer.hpp"

namespace sz_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A failed result, for the messages of failed assertions.
inline std::string Describe(const sz::WriteResult& result) {
    if (!result.failure) return "ok";
    return "failure " + std::to_string(static_cast<int>(result.failure->kind)) + " member " +
           std::to_string(result.failure->member) + " " + result.failure->reason;
}

// The standard fixes mt19937's sequence, so a seed gives the same bytes on every run and platform.
// Each draw yields one byte, its lowest eight bits.
inline Bytes Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// Text-like data: words from a small vocabulary, with near and far repeats.
inline Bytes Words(size_t n, uint32_t seed) {
    static const char* const kWords[] = {"backup ", "folder ", "image ", "sound ", "the ",
                                         "of ",     "photo ",  "icon ",  "month ", "\r\n",
                                         "record ", "1999 ",   "2026 ",  "value=", "name "};
    std::mt19937 rng(seed);
    Bytes out;
    // Whole words are appended until n is reached or passed, and the resize below cuts the last
    // one: with n = 3, a first word "backup " ends up as "bac".
    while (out.size() < n) {
        // The 15 must equal the number of entries in kWords; a larger modulus would read past the
        // array.
        const char* w = kWords[rng() % 15];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    out.resize(n);
    return out;
}

// The unit must not be empty unless n is 0, as the index is taken modulo its size.
inline Bytes Repeat(size_t n, std::string_view unit) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(unit[i % unit.size()]);
    return out;
}

struct Item {
    std::u16string name;
    Bytes data;
    bool unreadable = false;
    bool folder = false;
};

// Serves the items' data by index, which is the position in the list and so matches the order
// Members produces. It holds only a reference: the list must outlive the opener, and a temporary
// must not be passed.
class MemoryOpener final : public sz::MemberOpener {
  public:
    explicit MemoryOpener(const std::vector<Item>& items) : items_(items) {}
    std::unique_ptr<sz::ByteSource> Open(size_t index) override {
        EXPECT_FALSE(items_[index].folder) << "a folder was opened";
        // A null source is how a test plays a file that cannot be opened.
        if (items_[index].unreadable) return nullptr;
        return std::make_unique<sz::MemorySource>(items_[index].data);
    }

  private:
    const std::vector<Item>& items_;
};

// Fails after handing out `good` bytes, like a file whose read fails midway.
class FailingSource final : public sz::ByteSource {
  public:
    // Gives at most 100 bytes a call. The first three calls succeed and the fourth returns false,
    // even though it has filled the buffer and set got, so with buffers of 100 bytes or more 300
    // bytes arrive before the failure.
    bool Read(std::span<uint8_t> buffer, size_t& got) override {
        got = std::min<size_t>(buffer.size(), 100);
        std::fill_n(buffer.begin(), got, uint8_t{'x'});
        return calls_++ < 3;
    }

  private:
    int calls_ = 0;
};

// Makes one member per item in the same order, unreadable ones included, so that a member's index
// finds its data in MemoryOpener.
inline std::vector<sz::Member> Members(const std::vector<Item>& items) {
    std::vector<sz::Member> members;
    for (const auto& item : items) {
        sz::Member m;
        m.name = item.name;
        m.size_hint = item.data.size();
        if (item.folder) m.attributes = sz::kFolderAttribute;
        m.mtime = 133501824000000000ull;  // 2024-01-20 00:00:00 UTC
        // DOS packing holds years since 1980, month, day and hour from the top bits down: 44, 1,
        // 20 and 12 give 2024-01-20 12:00.
        m.dos_time = (44u << 25) | (1u << 21) | (20u << 16) | (12u << 11);
        members.push_back(m);
    }
    return members;
}

// A file that cannot be opened gives empty bytes, just like an empty file, so ExpectExtracts
// checks that the file exists before it compares.
inline Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A path in single quotes for a shell command line (the test folders hold no quotes).
inline std::string ShellQuoted(const fs::path& path) {
    std::string quoted(1, '\'');
    quoted += path.string();
    quoted += '\'';
    return quoted;
}

inline std::string Utf8(std::u16string_view s) {
    std::string out = sz::Utf16ToUtf8(s);
    for (char& c : out) {
        // Replacing single bytes cannot damage a longer UTF-8 sequence, whose bytes are all 0x80
        // or above.
        if (c == '\\') c = '/';
    }
    return out;
}

class RoundTrip : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "sz_core_XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, so the pattern must be a mutable
        // string and is copied to dir_ only afterwards.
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

    // The arguments go to the shell as they are, so callers quote paths themselves. Each run
    // overwrites the log, and Log7zz therefore shows the latest run only.
    int Run7zz(const std::string& args) {
        const std::string command = "7zz " + args + " >" + (dir_ / "7zz.log").string() + " 2>&1";
        return std::system(command.c_str());
    }

    std::string Log7zz() const {
        const Bytes log = ReadFile(dir_ / "7zz.log");
        return {log.begin(), log.end()};
    }

    // Tests and extracts the archive with the independent reader, then compares every member.
    void ExpectExtracts(const fs::path& archive, const std::vector<Item>& items) {
        ASSERT_EQ(Run7zz("t '" + archive.string() + "'"), 0) << Log7zz();
        // The folder is named after the archive, so archives checked within one test need
        // different names, or files left from an earlier extraction would be counted again.
        const fs::path out = dir_ / ("out_" + archive.filename().string());
        ASSERT_EQ(Run7zz("x -y '-o" + out.string() + "' '" + archive.string() + "'"), 0);
        size_t expected = 0;
        for (const auto& item : items) {
            if (item.unreadable) {
                EXPECT_FALSE(fs::exists(out / Utf8(item.name)));
                continue;
            }
            const fs::path path = out / Utf8(item.name);
            if (item.folder) {
                EXPECT_TRUE(fs::is_directory(path)) << Utf8(item.name);
                continue;
            }
            ++expected;
            ASSERT_TRUE(fs::is_regular_file(path)) << Utf8(item.name);
            EXPECT_TRUE(ReadFile(path) == item.data) << Utf8(item.name);
        }
        // Counting the files on disk catches members the archive holds beyond the expected ones,
        // which the loop over the items cannot notice.
        size_t found = 0;
        if (!fs::exists(out)) fs::create_directory(out);  // the reader makes none for no files
        for (const auto& entry : fs::recursive_directory_iterator(out)) {
            found += entry.is_regular_file() ? 1u : 0u;
        }
        EXPECT_EQ(found, expected);
    }

    fs::path dir_;
};

inline std::vector<Item> Corpus() {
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

}  // namespace sz_test
