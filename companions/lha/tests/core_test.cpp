/*
 * Checks the LH5 coder, the Huffman builder, the CRC and the archive builder, mostly by comparing
 * results reached in two different ways. Seeded generators make the input, so a failure repeats
 * with the same bytes. Codec tests pack in memory and unpack again; archive tests turn File
 * records into NewFile entries, build into a MemoryArchive and read the outcome back with
 * ScanArchive, VerifyArchive or a reader run as a separate program. Those programs work in a
 * scratch folder named after the process id and owned by Lhasa, so two Lhasa objects must not live
 * at the same time.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "huffman.hpp"
#include "lha/archive.hpp"
#include "lha/buffered_io.hpp"
#include "lha/crc16.hpp"
#include "lha/lh5.hpp"
#include "lha/memory_io.hpp"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The C++ standard fixes the output of mt19937 for a given seed, so the same n and seed give the
// same bytes on every platform. A byte is the low eight bits of one draw.
Bytes RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// Appends words drawn from the table, with a digit after about one word in seven. The final cut
// may fall inside a word. The draws do not depend on n, so a shorter text is the beginning of a
// longer one.
Bytes TextLike(std::size_t n, unsigned seed) {
    static const std::array<const char*, 12> kWords = {
        "backup ", "archive ", "the ",   "of ",  "image ", "record\n",
        "data ",   "folder ",  "month ", "ZKF ", "and ",   "settings=1\r\n"};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        const char* w = kWords[rng() % kWords.size()];
        b.insert(b.end(), w, w + std::char_traits<char>::length(w));
        if (rng() % 7 == 0) b.push_back(static_cast<std::uint8_t>('0' + rng() % 10));
    }
    b.resize(n);
    return b;
}

// Repeats of one random block at a given distance: exercises the farthest allowed match.
Bytes RepeatsAt(std::size_t distance, std::size_t n) {
    Bytes block = RandomBytes(distance, 7);
    Bytes b;
    while (b.size() < n) b.insert(b.end(), block.begin(), block.end());
    b.resize(n);
    return b;
}

// Builds the cases anew on each call. The names label failures, and the lhasa test also makes file
// names of them by turning blanks into underscores, so two names must still differ after that
// change.
std::map<std::string, Bytes> Corpus() {
    std::map<std::string, Bytes> c;
    c["empty"] = {};
    c["one byte"] = {0x41};
    c["two bytes"] = {0x00, 0xFF};
    c["tiny text"] = Bytes{'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c'};
    c["one value"] = Bytes(300000, 0x5A);
    c["incompressible"] = RandomBytes(200000, 1);
    c["text"] = TextLike(1 << 20, 2);
    // LH5 reaches back at most 8192 bytes. The repeats at 8191 and 8192 can still be matched,
    // while at 8193 they lie one byte out of reach and the encoder must not point at them.
    c["window edge 8191"] = RepeatsAt(8191, 100000);
    c["window edge 8192"] = RepeatsAt(8192, 100000);
    c["window edge 8193"] = RepeatsAt(8193, 100000);
    // Longer than the encoder's buffer, mixing all kinds so blocks and slides meet every case.
    Bytes mixed;
    // Parts 0 and 3 are 150000 bytes of text, 1 and 4 are 90000 of noise, 2 and 5 are 70000 times
    // the byte i: 620000 bytes in all.
    for (unsigned i = 0; i < 6; ++i) {
        Bytes part = i % 3 == 0   ? TextLike(150000, i)
                     : i % 3 == 1 ? RandomBytes(90000, i)
                                  : Bytes(70000, static_cast<std::uint8_t>(i));
        mixed.insert(mixed.end(), part.begin(), part.end());
    }
    c["mixed"] = mixed;
    return c;
}

class VectorSink final : public lha::ByteSink {
  public:
    bool Write(std::span<const std::uint8_t> b) override {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return true;
    }
    Bytes bytes;
};

TEST(Lh5, RoundTripsEveryCorpusFile) {
    for (const auto& [name, data] : Corpus()) {
        SCOPED_TRACE(name);
        Bytes packed = lha::Lh5Compress(data);
        auto unpacked = lha::Lh5Decompress(packed, data.size());
        ASSERT_TRUE(unpacked.ok);
        EXPECT_TRUE(unpacked.bytes == data);
    }
}

// The longest LH5 match is 256 bytes, so 300000 equal bytes need about 1172 matches, which leaves
// some 13 bits for each within 2000 bytes. Of the repeated block, the first 8000 bytes are noise
// that cannot shrink, so the other 92000 have to fit in less than 1000 bytes.
TEST(Lh5, ShrinksWhatCanShrink) {
    EXPECT_LT(lha::Lh5Compress(Bytes(300000, 0x5A)).size(), 2000u);
    EXPECT_LT(lha::Lh5Compress(TextLike(1 << 20, 2)).size(), (1u << 20) / 3);
    EXPECT_LT(lha::Lh5Compress(RepeatsAt(8000, 100000)).size(), 9000u);
}

// How the caller cuts its input must not show in the output. The odd piece sizes make the cuts
// drift against boundaries at powers of two, while 4096 stays in step with them.
TEST(Lh5, StreamingInPiecesGivesTheSameStream) {
    Bytes data = Corpus()["mixed"];
    for (std::size_t piece : {1u, 255u, 4096u, 65537u}) {
        SCOPED_TRACE(piece);
        VectorSink sink;
        lha::Lh5Encoder encoder(sink);
        std::size_t limit =
            piece == 1 ? 20000 : data.size();  // byte by byte is slow; a prefix shows it
        for (std::size_t at = 0; at < limit; at += piece) {
            ASSERT_TRUE(encoder.Write(std::span(data).subspan(at, std::min(piece, limit - at))));
        }
        ASSERT_TRUE(encoder.Finish());
        EXPECT_TRUE(sink.bytes == lha::Lh5Compress(std::span(data).first(limit)));
    }
}

// One encoder carries its tables from stream to stream; what it writes must not depend on what it
// coded before. Sizes cross the buffer (256 KiB) so that a stream starts after a slide, too.
TEST(Lh5, AnEncoderRestartedForEachStreamWritesWhatAFreshOneWrites) {
    std::vector<Bytes> streams;
    // One round adds up to 435020 bytes, so the 256 KiB mark is passed within the stream of 200000
    // and later streams start behind it. The sizes from 0 to 9 cover streams with little or
    // nothing to match.
    const std::size_t sizes[] = {5000, 0, 1, 7, 8, 9, 300, 70000, 200000, 8192, 3, 150000, 1500};
    unsigned seed = 10;
    for (std::size_t n : sizes) {
        // Alike from stream to stream, so that matches into an earlier stream would be tempting.
        Bytes b = seed % 3 == 0 ? RandomBytes(n, 5) : TextLike(n, 3);
        if (!b.empty()) b[0] = static_cast<std::uint8_t>(seed);
        streams.push_back(std::move(b));
        ++seed;
    }
    lha::Lh5Encoder encoder;
    for (int round = 0; round < 2; ++round) {
        for (const Bytes& data : streams) {
            VectorSink sink;
            encoder.Restart(sink);
            // For an empty stream the loop body is not entered, so Finish comes straight after
            // Restart and must still write what Lh5Compress writes for no bytes.
            for (std::size_t at = 0; at < data.size(); at += 40000) {
                encoder.Write(
                    std::span(data).subspan(at, std::min<std::size_t>(40000, data.size() - at)));
            }
            ASSERT_TRUE(encoder.Finish());
            EXPECT_TRUE(sink.bytes == lha::Lh5Compress(data)) << data.size() << " bytes";
        }
    }
}

// Half a stream must fail because the decoder is still asked for all 50000 bytes. An LH5 block
// opens with a 16-bit count of its codes, so eight zero bytes announce a block of none while ten
// bytes are wanted.
TEST(Lh5, DecoderRejectsDamagedStreams) {
    Bytes data = TextLike(50000, 9);
    Bytes packed = lha::Lh5Compress(data);
    EXPECT_FALSE(lha::Lh5Decompress(std::span(packed).first(packed.size() / 2), data.size()).ok);
    Bytes zero_block(8, 0);
    EXPECT_FALSE(lha::Lh5Decompress(zero_block, 10).ok);
}

// Build has to shorten the codes that are too long and still use up the whole code space. The
// weights do not fall from one symbol to the next, which the comparison of neighbouring lengths
// relies on.
TEST(Huffman, SkewedFrequenciesGiveCompleteCodesWithinTheLimit) {
    // Fibonacci weights would need codes of 29 bits without a limit.
    std::vector<std::uint32_t> freq(30);
    freq[0] = freq[1] = 1;
    for (std::size_t i = 2; i < freq.size(); ++i) freq[i] = freq[i - 1] + freq[i - 2];
    std::vector<std::uint8_t> len(freq.size());
    std::vector<std::uint16_t> code(freq.size());
    ASSERT_EQ(lha::huffman::Build(freq, 16, len, code), lha::huffman::kMultiple);
    // Sums the share of the code space that each symbol takes, in units of 1/65536. Lengths 1, 2
    // and 2 would give 32768 + 16384 + 16384 = 65536, a complete code. A smaller sum leaves bit
    // patterns without a meaning, a larger one cannot be decoded.
    std::uint64_t kraft = 0;
    for (std::size_t i = 0; i < len.size(); ++i) {
        // Asserted before the shift below, whose count would be negative for a length above 16.
        ASSERT_GE(len[i], 1);
        ASSERT_LE(len[i], 16);
        kraft += std::uint64_t{1} << (16 - len[i]);
        if (i > 0) {
            EXPECT_LE(len[i], len[i - 1]) << "a more frequent symbol got a longer code";
        }
    }
    EXPECT_EQ(kraft, 1u << 16);
}

TEST(Crc16, MatchesTheKnownCheckValue) {
    const std::string s = "123456789";
    EXPECT_EQ(lha::Crc16({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}), 0xBB3D);
}

// --- Archives, read back by the independent reader -------------------------------------------

struct File {
    std::string path;  // backslash-separated, as stored
    Bytes data;
    std::size_t fail_at = SIZE_MAX;  // 0: cannot be opened
};

// Splits the path at its backslashes: IMAGES\pic.bmp becomes the folder IMAGES and the name
// pic.bmp. The open callback keeps a reference to f, so the File must stay alive and in place
// until the archive has been built.
lha::NewFile MakeNewFile(const File& f) {
    lha::NewFile n;
    std::string rest = f.path;
    for (std::size_t k = 0; (k = rest.find('\\')) != std::string::npos; rest.erase(0, k + 1)) {
        n.info.folders.push_back(rest.substr(0, k));
    }
    n.info.name = rest;
    n.info.unix_time = 1700000000;
    n.info.expected_size = f.data.size();
    n.open = [&f](std::string& error) -> std::unique_ptr<lha::ByteSource> {
        if (f.fail_at == 0) {
            error = "locked";
            return nullptr;
        }
        return std::make_unique<lha::SpanSource>(f.data, f.fail_at);
    };
    return n;
}

// Null for existing starts a new archive. Callers may pass files as a temporary: the callbacks in
// list refer to its elements, but list is gone when this function returns.
lha::BuildReport Build(lha::MemoryArchive* existing, const std::vector<File>& files,
                       lha::MemoryArchive& out) {
    std::vector<lha::NewFile> list;
    list.reserve(files.size());
    for (const File& f : files) list.push_back(MakeNewFile(f));
    return lha::BuildArchive(existing, list, lha::AsciiUpperKey, out);
}

// Owns the scratch folder with the archive, the log of the last command and the extracted files.
// The constructor clears what is left under the same name; the destructor removes the folder, also
// when an assertion ends the test early. Copying is deleted since a copy's destructor would delete
// the folder under the original.
struct Lhasa {
    fs::path dir;
    Lhasa() : dir(fs::temp_directory_path() / ("lha_core_test_" + std::to_string(::getpid()))) {
        fs::remove_all(dir);
        fs::create_directories(dir / "out");
    }
    ~Lhasa() { fs::remove_all(dir); }
    Lhasa(const Lhasa&) = delete;
    Lhasa& operator=(const Lhasa&) = delete;

    // The line goes through the shell, so args must be in a form that the shell splits as meant.
    // The log of the run before is replaced, and zero means success.
    int Run(const std::string& args) {
        const char* lhasa = std::getenv("LHASA");
        std::string cmd = std::string(lhasa ? lhasa : "lhasa") + " " + args + " >" +
                          (dir / "log").string() + " 2>&1";
        return std::system(cmd.c_str());
    }

    // Tests and extracts the archive; returns every extracted file by its path.
    std::map<std::string, Bytes> Extract(const Bytes& archive) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before lhasa opens it.
        std::ofstream(dir / "a.lzh", std::ios::binary)
            .write(reinterpret_cast<const char*>(archive.data()),
                   static_cast<std::streamsize>(archive.size()));
        // EXPECT is used because ASSERT returns without a value and so cannot stand in a function
        // that returns a map.
        EXPECT_EQ(Run("t " + (dir / "a.lzh").string()), 0) << Log();
        EXPECT_EQ(Run("xw=" + (dir / "out").string() + " " + (dir / "a.lzh").string()), 0) << Log();
        std::map<std::string, Bytes> files;
        for (const auto& e : fs::recursive_directory_iterator(dir / "out")) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path(), std::ios::binary);
            Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::string rel = fs::relative(e.path(), dir / "out").string();
            std::replace(rel.begin(), rel.end(), '/', '\\');
            files[rel] = b;
        }
        return files;
    }
    std::string Log() {
        std::ifstream in(dir / "log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

TEST(Archive, LhasaExtractsEveryFileIntoItsFolder) {
    std::vector<File> files;
    for (const auto& [name, data] : Corpus()) {
        std::string flat = name;
        std::replace(flat.begin(), flat.end(), ' ', '_');
        files.push_back({flat + ".ZKF", data});
    }
    files.push_back({"IMAGES\\pic.bmp", TextLike(5000, 3)});
    files.push_back(
        {"IMAGES\\\xC3\x9Cn\xC3\xAF"
         "c\xC3\xB8"
         "d\xC3\xA9.ZKF",
         {1, 2, 3}});
    files.push_back({"COVERS\\deep\\empty.jpg", {}});
    lha::MemoryArchive out;
    lha::BuildReport report = Build(nullptr, files, out);
    ASSERT_TRUE(report.complete) << report.fatal;
    EXPECT_TRUE(report.skipped.empty());

    Lhasa lhasa;
    auto extracted = lhasa.Extract(out.bytes);
    // lhasa names files with the name fields' bytes, which are in the codec's code page.
    std::map<std::string, Bytes> expected;
    for (const File& f : files) {
        expected[lha::PortableCodec().ToCodePage(lha::Utf8ToUtf16(f.path))] = f.data;
    }
    EXPECT_TRUE(extracted == expected);
    struct stat st {};
    ASSERT_EQ(::stat((lhasa.dir / "out" / "IMAGES" / "pic.bmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000);
}

// A header starts with its 16-bit size, low byte first, and a zero byte in that place marks the
// end of the archive. A size of 256 would be stored as 00 01 and hide the member and what follows,
// so such a header must grow to 257.
TEST(Archive, HeaderSizesWithAZeroLowByteArePadded) {
    // The name length that would make a header exactly 256 bytes long shows as two lengths in a
    // row giving 257 bytes, the shorter one padded.
    for (bool folder : {false, true}) {
        lha::MemberInfo info;
        if (folder) info.folders = {"SOUNDS"};
        auto header_size = [&](std::size_t n) {
            info.name.assign(n, 'x');
            return lha::MakeHeader(info, "-lh0-", 0, 0, 0, false).size();
        };
        std::size_t n = 1;
        while (n < 300 && !(header_size(n) == 257 && header_size(n + 1) == 257)) ++n;
        ASSERT_LT(n, 300u) << "no header was padded";
        // header_size changes info.name, and the search ended by trying n + 1 letters, so the
        // padded name is set again.
        info.name.assign(n, 'x');
        File f{lha::StoredPath(info), TextLike(3000, 4)};
        File g{"after.ZKF", {9, 9}};
        lha::MemoryArchive out;
        ASSERT_TRUE(Build(nullptr, {f, g}, out).complete);
        Lhasa lhasa;
        auto extracted = lhasa.Extract(out.bytes);
        // Counted before the lookups below, because operator[] would add an entry for a path that
        // is missing.
        EXPECT_EQ(extracted.size(), 2u);
        EXPECT_TRUE(extracted[f.path] == f.data);
        EXPECT_TRUE(extracted[g.path] == g.data);
    }
}

TEST(Archive, UpdateReplacesSameNamesIgnoringCaseAndKeepsTheRest) {
    lha::MemoryArchive first;
    ASSERT_TRUE(
        Build(nullptr,
              {{"A.ZKF", {1}}, {"IMAGES\\B.PNG", {2, 2}}, {"LOCKED.ZKF", {3}}, {"BROKEN.ZKF", {4}}},
              first)
            .complete);
    lha::MemoryArchive second;
    Bytes big = TextLike(400000, 5);
    lha::BuildReport report = Build(&first,
                                    {{"images\\b.png", big},
                                     {"C.ZKF", {5}},
                                     {"LOCKED.ZKF", {6}, 0},
                                     {"BROKEN.ZKF", RandomBytes(600000, 3), 300000},
                                     {"NEW.ZKF", {7}, 0}},
                                    second);
    ASSERT_TRUE(report.complete) << report.fatal;
    EXPECT_EQ(report.skipped.size(), 3u);
    std::vector<std::string> paths;
    for (const lha::ExpectedMember& e : report.expected) paths.push_back(e.path);
    // The untouched member comes first, then the new files in the order of the list. LOCKED.ZKF
    // and BROKEN.ZKF stand at the place of their failed replacements with the old content. NEW.ZKF
    // has no older copy and is left out. The three failures are skipped files and do not make the
    // build incomplete.
    EXPECT_EQ(paths, (std::vector<std::string>{"A.ZKF", "images\\b.png", "C.ZKF", "LOCKED.ZKF",
                                               "BROKEN.ZKF"}));
    Lhasa lhasa;
    auto extracted = lhasa.Extract(second.bytes);
    std::map<std::string, Bytes> expected{{"A.ZKF", {1}},
                                          {"images\\b.png", big},
                                          {"C.ZKF", {5}},
                                          {"LOCKED.ZKF", {3}},
                                          {"BROKEN.ZKF", {4}}};
    EXPECT_TRUE(extracted == expected);
}

TEST(Archive, RefusesToUpdateWhatIsNotAnArchiveAndStopsWhenOutputFails) {
    lha::MemoryArchive junk;
    junk.bytes = TextLike(1000, 6);
    lha::MemoryArchive out;
    lha::BuildReport report = Build(&junk, {{"A.ZKF", {1}}}, out);
    EXPECT_FALSE(report.complete);
    EXPECT_NE(report.fatal.find("existing archive"), std::string::npos);
    EXPECT_TRUE(out.bytes.empty());

    lha::MemoryArchive full;
    full.fail_after = 100000;
    report = Build(nullptr, {{"A.ZKF", RandomBytes(300000, 8)}}, full);
    EXPECT_FALSE(report.complete);
    EXPECT_FALSE(report.fatal.empty());
}

// The buffers between the archive code and the files change no byte: the same archive written and
// updated directly and through tiny buffers (so that every seek back and every cut meets a drain),
// and read back through a small cache.
TEST(Archive, BufferedOutputAndCachedInputChangeNoByte) {
    // The file "gone" fails after 1000 of its 3000 bytes, when part of its member may already be
    // written and has to be taken back through the buffer.
    const std::vector<File> files = {{"A.ZKF", TextLike(5000, 1)},
                                     {"IMAGES\\noise.jpg", RandomBytes(150000, 2)},
                                     {"tiny", {'x', 'y'}},
                                     {"B.ZKF", TextLike(70000, 3)},
                                     {"gone", TextLike(3000, 4), 1000},
                                     {"C.ZKF", Bytes(100000, 'c')}};
    lha::MemoryArchive direct;
    const lha::BuildReport expected = Build(nullptr, files, direct);
    ASSERT_TRUE(expected.complete);
    // A capacity of 1 makes nearly each write meet a drain, while 1 MiB has room for the whole
    // archive, whose input is 328002 bytes.
    for (std::size_t capacity : {1u, 7u, 64u, 4096u, 1u << 20}) {
        lha::MemoryArchive raw;
        lha::BufferedOutput buffered(raw, capacity);
        std::vector<lha::NewFile> list;
        list.reserve(files.size());
        for (const File& f : files) list.push_back(MakeNewFile(f));
        const lha::BuildReport report =
            lha::BuildArchive(nullptr, list, lha::AsciiUpperKey, buffered);
        ASSERT_TRUE(report.complete && buffered.Flush());
        EXPECT_TRUE(raw.bytes == direct.bytes) << "capacity " << capacity;
        EXPECT_EQ(report.skipped.size(), 1u);

        // The added five sets the cache size apart from the buffer size, 12 against 7 for
        // instance, so that their boundaries seldom coincide.
        lha::CachedInput cached(raw, capacity + 5);
        EXPECT_EQ(lha::VerifyArchive(cached, report.expected, lha::PortableCodec()), "");

        // An update read through the cache: the kept members are copied from it.
        lha::MemoryArchive updated_direct;
        ASSERT_TRUE(Build(&direct, {{"a.zkf", TextLike(900, 9)}}, updated_direct).complete);
        lha::MemoryArchive updated_raw;
        lha::BufferedOutput updated(updated_raw, capacity);
        std::vector<lha::NewFile> one;
        // Needs a name of its own: the entry in the list refers to it until BuildArchive has
        // returned.
        const File changed{"a.zkf", TextLike(900, 9)};
        one.push_back(MakeNewFile(changed));
        ASSERT_TRUE(lha::BuildArchive(&cached, one, lha::AsciiUpperKey, updated).complete &&
                    updated.Flush());
        EXPECT_TRUE(updated_raw.bytes == updated_direct.bytes) << "capacity " << capacity;
    }
}

// A packed format whose first blocks do not compress is stored without coding the rest. Noise of
// no known format, or a packed format that does compress, is coded whole: what follows may shrink.
TEST(Archive, WhatDoesNotCompressIsStored) {
    const Bytes text = TextLike(400000, 8);
    auto joined = [&text](Bytes head) {
        head.insert(head.end(), text.begin(), text.end());
        return head;
    };
    Bytes photo = RandomBytes(3000000, 7);
    photo[0] = 0xFF;
    photo[1] = 0xD8;
    photo[2] = 0xFF;
    Bytes odd_photo = joined(Bytes{0xFF, 0xD8, 0xFF});
    const std::vector<File> files = {{"photo.jpg", photo},
                                     {"noise then text.dat", joined(RandomBytes(300000, 8))},
                                     {"jpeg header then text.jpg", odd_photo}};
    lha::MemoryArchive out;
    const lha::BuildReport report = Build(nullptr, files, out);
    ASSERT_TRUE(report.complete);
    const lha::ScanResult scan = lha::ScanArchive(out);
    ASSERT_TRUE(scan.ok && scan.members.size() == 3);
    EXPECT_EQ(std::string(scan.members[0].header.method), "-lh0-");
    EXPECT_EQ(scan.members[0].header.packed_size, photo.size());
    // For the noise followed by text the bound is 466666 of 700000 bytes. The 300000 bytes of
    // noise do not shrink, so it holds only if the text after them was compressed.
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(std::string(scan.members[i].header.method), "-lh5-") << files[i].path;
        EXPECT_LT(scan.members[i].header.packed_size, files[i].data.size() * 2 / 3);
    }
    EXPECT_EQ(lha::VerifyArchive(out, report.expected, lha::PortableCodec()), "");
}

TEST(Archive, ScanReadsBackWhatWasWritten) {
    lha::MemoryArchive out;
    ASSERT_TRUE(
        Build(nullptr, {{"X.ZKF", TextLike(20000, 1)}, {"ICONS\\i.ico", {}}}, out).complete);
    lha::ScanResult scan = lha::ScanArchive(out);
    ASSERT_TRUE(scan.ok) << scan.error;
    ASSERT_EQ(scan.members.size(), 2u);
    EXPECT_EQ(scan.members[0].path, "X.ZKF");
    EXPECT_EQ(scan.members[1].path, "ICONS\\i.ico");
    // The last member ends one byte before the end of the archive, which leaves room for just the
    // end marker.
    EXPECT_EQ(scan.members[1].offset + scan.members[1].length + 1, out.bytes.size());
}

// --- The end of a stream, as each installed reader sees it ---------------------------------------

std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin";
    // An empty entry, also one at the end of PATH, is tried as the current folder. With "/a:/b"
    // the pieces start at 0 and 3, then start becomes 6, past the length of 5, and the loop ends.
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return {};
}

// Many small and odd sizes: the readers trip over how the last few bits of a stream are laid out,
// so the shapes vary the kind of data and its length around the block and window sizes.
std::vector<std::pair<std::string, Bytes>> StreamEndShapes() {
    auto make = [](unsigned kind, std::size_t n, unsigned seed) {
        std::mt19937 rng(seed);
        Bytes b;
        switch (kind) {
            case 0:
                return TextLike(n, seed);
            case 1:
                return RandomBytes(n, seed);
            case 2:
                return Bytes(n, static_cast<std::uint8_t>(seed));
            case 3:
                for (std::size_t i = 0; i < n; ++i)
                    b.push_back(static_cast<std::uint8_t>("ab"[rng() % 2]));
                return b;
            case 4:
                for (std::size_t i = 0; i < n; ++i)
                    b.push_back(static_cast<std::uint8_t>("abcdefgh "[rng() % 9]));
                return b;
            default: {
                // The block must not be empty, or the loop below would be endless; hence the 1 +.
                Bytes block = RandomBytes(1 + rng() % 300, seed);
                while (b.size() < n) b.insert(b.end(), block.begin(), block.end());
                b.resize(n);
                return b;
            }
        }
    };
    std::vector<std::pair<std::string, Bytes>> shapes;
    const std::size_t sizes[] = {1,    2,    3,     8,     9,     20,    63,
                                 64,   65,   100,   257,   1000,  4096,  8191,
                                 8192, 8193, 16384, 24576, 32777, 65536, 200000};
    unsigned seed = 1;
    for (std::size_t n : sizes) {
        for (unsigned kind = 0; kind < 6; ++kind) {
            // Names serve as member names, file names and map keys, so they must be unique: kind
            // and size here, a running number below.
            std::string name = "k";
            name += std::to_string(kind);
            name += '_';
            name += std::to_string(n);
            shapes.emplace_back(std::move(name), make(kind, n, seed++));
        }
    }
    std::mt19937 rng(99);
    for (unsigned i = 0; i < 400; ++i) {
        // Raises ten to a power from 0 to 4.299, which spreads the sizes evenly over the orders of
        // magnitude from 1 to just under 20000. Nearly a quarter are below ten bytes, where the
        // end is almost the whole stream.
        auto n =
            static_cast<std::size_t>(std::pow(10.0, static_cast<double>(rng() % 4300) / 1000.0));
        std::string name = "r";
        name += std::to_string(i);
        shapes.emplace_back(std::move(name), make(i % 6, n, seed++));
    }
    return shapes;
}

// Puts the shapes into one archive, lets each reader found extract it into a folder of its own and
// compares file by file. Fewer than two readers skip the test rather than fail it.
TEST(Lh5, EveryInstalledReaderDecodesEveryStreamEnd) {
    struct Reader {
        std::string name;
        std::string command;  // %A the archive, %D the folder to extract into
    };
    std::vector<Reader> readers;
    auto add = [&](const std::string& program, const std::string& args) {
        const char* named = program == "lhasa" ? std::getenv("LHASA") : nullptr;
        std::string found = named != nullptr ? std::string(named) : FindProgram(program);
        if (!found.empty()) readers.push_back({program, found + " " + args});
    };
    add("lhasa", "xw=%D %A");
    add("bsdtar", "-xf %A -C %D");
    add("unar", "-q -f -D -o %D %A");
    add("7zz", "x -y -o%D %A");
    if (readers.size() < 2) GTEST_SKIP() << "the LZH readers are not installed";

    // Every stream that the encoder says ends cleanly goes in compressed, even where storing
    // would be smaller, so that each one meets the readers.
    Bytes archive;
    // Points into shapes, which therefore must stay alive and unchanged until the extracted files
    // have been compared.
    std::map<std::string, const Bytes*> expected;
    const auto shapes = StreamEndShapes();
    for (const auto& [name, data] : shapes) {
        VectorSink sink;
        lha::Lh5Encoder encoder(sink);
        ASSERT_TRUE(encoder.Write(data) && encoder.Finish());
        if (!encoder.EndsCleanly()) {
            // Only data too short for the tail of eight literals may end otherwise.
            EXPECT_LT(data.size(), 8u) << name;
            continue;
        }
        auto decoded = lha::Lh5Decompress(sink.bytes, data.size());
        ASSERT_TRUE(decoded.ok && decoded.bytes == data) << name;
        lha::MemberInfo info;
        info.name = name;
        info.unix_time = 1700000000;
        Bytes header =
            lha::MakeHeader(info, "-lh5-", sink.bytes.size(), data.size(), lha::Crc16(data), false);
        archive.insert(archive.end(), header.begin(), header.end());
        archive.insert(archive.end(), sink.bytes.begin(), sink.bytes.end());
        expected[name] = &data;
    }
    archive.push_back(0);

    Lhasa scratch;  // its folder and the archive file in it
    std::ofstream(scratch.dir / "a.lzh", std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()),
               static_cast<std::streamsize>(archive.size()));
    for (const Reader& reader : readers) {
        SCOPED_TRACE(reader.name);
        const fs::path into = scratch.dir / reader.name;
        fs::create_directories(into);
        std::string cmd = reader.command;
        // Both placeholders must be present in the command: find would otherwise give npos and
        // replace would throw.
        cmd.replace(cmd.find("%D"), 2, into.string());
        cmd.replace(cmd.find("%A"), 2, (scratch.dir / "a.lzh").string());
        cmd += " >" + (scratch.dir / "log").string() + " 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << scratch.Log().substr(0, 2000);
        std::vector<std::string> wrong;
        for (const auto& [name, data] : expected) {
            std::ifstream in(into / name, std::ios::binary);
            Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!in.is_open() || got != *data) wrong.push_back(name);
        }
        // front() is reached only when the check fails, and then the list is not empty.
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " members wrong, first " << wrong.front();
    }
}

// --- A member of 4 GiB and more (slow: runs only with LHA_HUGE_TESTS=1) ------------------------

constexpr std::uint64_t kHugeSize = (std::uint64_t{4} << 30) + (100u << 20);

// Zeros with the MiB's number in its first eight bytes, so that a reader that loses or repeats a
// part shows it.
void FillHuge(std::uint64_t at, std::span<std::uint8_t> out) {
    // A byte depends on its position alone, so source and check can make the same range
    // separately. In MiB 300, which is 0x12C, the first two bytes are 2C and 01 and the rest are
    // zero.
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint64_t q = at + i;
        out[i] = static_cast<std::uint8_t>((q & 0xFFFFF) < 8 ? (q >> 20) >> (8 * (q & 7)) : 0);
    }
}

// Makes the bytes as they are asked for, so that more than 4 GiB of input need no memory. at_ does
// not go beyond kHugeSize, so the subtraction in Read cannot wrap, and the end shows as zero bytes
// read.
class HugeSource final : public lha::ByteSource {
  public:
    std::optional<std::size_t> Read(std::span<std::uint8_t> out) override {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), kHugeSize - at_));
        FillHuge(at_, out.first(n));
        at_ += n;
        return n;
    }
    bool Rewind() override {
        at_ = 0;
        return true;
    }

  private:
    std::uint64_t at_ = 0;
};

// A 32-bit size field ends at 4294967295, and this member has 4399824896 bytes. Losing the upper
// bits would leave 104857600, so a size cut short shows.
TEST(Archive, MemberOf4GiBKeepsItsSizeAndBsdtarRestoresIt) {
    const char* huge = std::getenv("LHA_HUGE_TESTS");
    if (huge == nullptr || std::string(huge) != "1") GTEST_SKIP() << "set LHA_HUGE_TESTS=1";
    const std::string bsdtar = FindProgram("bsdtar");
    if (bsdtar.empty()) GTEST_SKIP() << "bsdtar is not installed";

    lha::NewFile file;
    file.info.name = "HUGE.ZKF";
    file.info.expected_size = kHugeSize;
    file.open = [](std::string&) -> std::unique_ptr<lha::ByteSource> {
        return std::make_unique<HugeSource>();
    };
    lha::MemoryArchive out;
    lha::BuildReport report = lha::BuildArchive(nullptr, {file}, lha::AsciiUpperKey, out);
    ASSERT_TRUE(report.complete) << report.fatal;
    lha::ScanResult scan = lha::ScanArchive(out);
    ASSERT_TRUE(scan.ok) << scan.error;
    ASSERT_EQ(scan.members.size(), 1u);

    Lhasa scratch;
    std::ofstream(scratch.dir / "a.lzh", std::ios::binary)
        .write(reinterpret_cast<const char*>(out.bytes.data()),
               static_cast<std::streamsize>(out.bytes.size()));
    const std::string cmd = bsdtar + " -xOf " + (scratch.dir / "a.lzh").string();
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    Bytes got(1 << 20);
    Bytes want(1 << 20);
    std::uint64_t at = 0;
    bool same = true;
    while (std::size_t n = std::fread(got.data(), 1, got.size(), pipe)) {
        // Checked first, because the pattern goes on past the end and surplus bytes could match
        // it.
        if (at + n > kHugeSize) {
            same = false;
            break;
        }
        FillHuge(at, std::span(want).first(n));
        if (!std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n), want.begin())) {
            same = false;
            break;
        }
        at += n;
    }
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_TRUE(same) << "differs in MiB " << (at >> 20);
    // Without this, output that stops early but is right up to there would pass the comparison.
    EXPECT_EQ(at, kHugeSize);
}

}  // namespace
