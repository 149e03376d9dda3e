#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "lzma_decoder.hpp"
#include "lzma_encoder.hpp"
#include "test_support.hpp"

namespace {

using namespace sz_test;  // NOLINT(google-build-using-namespace)

// Everything a reader hands out, taken in pieces of `piece` bytes.
bool ReadAll(sz::ByteSource& reader, size_t piece, Bytes& out) {
    Bytes buffer(piece);
    while (true) {
        size_t got = 0;
        if (!reader.Read(buffer, got)) return false;
        if (got == 0) return true;
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    }
}

// The same, each piece taken where the reader holds it.
bool ViewAll(sz::ByteSource& reader, size_t piece, Bytes& out) {
    Bytes scratch(piece);
    while (true) {
        std::span<const uint8_t> got;
        if (!reader.View(scratch, got)) return false;
        if (got.empty()) return true;
        if (got.size() > piece) return false;
        out.insert(out.end(), got.begin(), got.end());
    }
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Chunk {
    uint8_t control;
    uint32_t unpacked;
    uint32_t packed;  // stored chunks: 0
};

// The chunk headers of an LZMA2 stream; empty when the stream does not end with its end byte.
std::vector<Chunk> Chunks(const Bytes& stream) {
    std::vector<Chunk> chunks;
    size_t i = 0;
    while (i < stream.size()) {
        const uint8_t control = stream[i];
        if (control == 0) return i + 1 == stream.size() ? chunks : std::vector<Chunk>{};
        if (control < 0x80) {
            const uint32_t n = (uint32_t{stream[i + 1]} << 8 | stream[i + 2]) + 1;
            chunks.push_back({control, n, 0});
            i += 3 + n;
            continue;
        }
        const uint32_t unpacked =
            ((control & 0x1Fu) << 16 | uint32_t{stream[i + 1]} << 8 | stream[i + 2]) + 1;
        const uint32_t packed = (uint32_t{stream[i + 3]} << 8 | stream[i + 4]) + 1;
        chunks.push_back({control, unpacked, packed});
        i += (control >= 0xC0 ? 6 : 5) + packed;
    }
    return {};
}

struct Input {
    const char* name;
    Bytes data;
};

std::vector<Input> Inputs() {
    return {
        {"one byte", {'a'}},
        {"words", Words(3 << 20, 1)},
        {"noise", Random(300000, 2)},  // stored chunks only
        // LZMA after stored chunks must reset its state; the first stored chunk asks for
        // properties again.
        {"noise then words",
         Concat({Random(100000, 3), Words(500000, 4), Random(70000, 5), Words(200000, 6)})},
        {"zeros", Bytes(5 << 20, 0)},  // chunks end at their unpacked limit
    };
}

// The settings a folder's kind may take: a small dictionary (the history inserted whole), a
// larger one (its older part inserted sparsely), fewer buckets, matches of four bytes or more
// only, and repeats alone.
std::vector<std::pair<const char*, sz::LzmaOptions>> BlockSettings() {
    sz::LzmaOptions small;
    small.dict_size = 1u << 16;
    small.lzma2_block = 1u << 20;
    sz::LzmaOptions large = small;
    large.dict_size = 1u << 18;
    sz::LzmaOptions shrunk = large;
    shrunk.table_shrink = 2;
    sz::LzmaOptions four_bytes = large;
    four_bytes.head3_bits = 0;
    sz::LzmaOptions repeats = small;
    repeats.find_matches = false;
    sz::LzmaOptions sound = repeats;
    sound.lc = 0;
    sound.lp = 2;
    sound.pb = 1;
    sound.frame = 4;
    return {{"small dictionary", small}, {"large dictionary", large},
            {"fewer buckets", shrunk},   {"no three-byte matches", four_bytes},
            {"repeats only", repeats},   {"repeats and a frame", sound}};
}

// 16-bit stereo samples: a slow tone whose high bytes mostly repeat those a frame before, with
// noise in the low bytes, and stretches of silence (runs at distance 1 between the frame's
// repeats).
Bytes Samples(size_t frames, uint32_t seed) {
    std::mt19937 rng(seed);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
    Bytes out;
    out.reserve(frames * 4);
    for (size_t f = 0; f < frames; ++f) {
        const bool silent = (f / 5000) % 4 == 3;
        for (int channel = 0; channel < 2; ++channel) {
            const double tone = 6000 * std::sin(0.002 * static_cast<double>(f) * (channel + 1));
            const auto sample =
                silent ? int16_t{0} : static_cast<int16_t>(tone + static_cast<int>(rng() % 256));
            out.push_back(static_cast<uint8_t>(sample));
            out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(sample) >> 8));
        }
    }
    return out;
}

TEST(Lzma2Encoder, BlocksOfChunksDecodeToTheInputOnOneOrTwoThreads) {
    for (const auto& [setting, options] : BlockSettings()) {
        for (const auto& input : Inputs()) {
            SCOPED_TRACE(std::string(setting) + ", " + input.name);
            const Bytes one = sz::Lzma2Compress(input.data, options, 1);
            const Bytes two = sz::Lzma2Compress(input.data, options, 2);
            EXPECT_TRUE(one == two);  // the threads change when blocks are made, not what they hold

            const auto chunks = Chunks(one);
            ASSERT_FALSE(chunks.empty());
            uint64_t at = 0;
            bool stored_before = false;
            for (const auto& c : chunks) {
                // Only the stream's start resets the dictionary; a later block starts afresh
                // only in its model, with the dictionary before it to match against.
                const bool dictionary_reset = c.control == 0x01 || c.control >= 0xE0;
                EXPECT_EQ(at == 0, dictionary_reset) << at;
                if (at != 0 && at % options.lzma2_block == 0) {
                    EXPECT_TRUE(c.control == 0x02 || c.control >= 0xA0) << at;
                }
                if (c.control >= 0x80) {
                    EXPECT_LE(c.unpacked, 1u << 21);
                    EXPECT_LE(c.packed, 1u << 16);
                    EXPECT_LT(c.packed, c.unpacked);
                    if (stored_before) {
                        EXPECT_GE(c.control, 0xA0) << at;
                    }
                } else {
                    EXPECT_LE(c.unpacked, 1u << 16);
                }
                stored_before = c.control < 0x80;
                at += c.unpacked;
            }
            EXPECT_EQ(at, input.data.size());

            const uint8_t property = sz::Lzma2PropertyByte(options.dict_size);
            for (const size_t piece : {size_t{1} << 20, size_t{4097}}) {
                sz::MemorySource packed(one);
                auto reader =
                    sz::LzmaReader::ForLzma2(std::span(&property, 1), packed, input.data.size());
                ASSERT_TRUE(reader);
                Bytes out;
                ASSERT_TRUE(ReadAll(*reader, piece, out));
                EXPECT_TRUE(out == input.data);
            }
            // Repeats alone still take runs: the zeros repeat at the first distance.
            if (input.data.size() == (5u << 20)) {
                EXPECT_LT(one.size(), input.data.size() / 100);
            }
        }
    }
}

// A byte equal to the one a frame before goes out as a repeat: a sound folder takes fewer bytes
// than with literals alone, and it decodes, in one stream and in blocks.
TEST(LzmaEncoder, SoundRepeatsAFrameBeforeAndDecodes) {
    const Bytes data = Samples(300000, 7);
    for (const bool lzma2 : {false, true}) {
        SCOPED_TRACE(lzma2 ? "LZMA2" : "LZMA");
        sz::LzmaOptions options;
        options.dict_size = 1u << 16;
        options.lzma2_block = 1u << 19;
        options.find_matches = false;
        options.lc = 0;
        options.lp = 2;
        options.pb = 1;
        const Bytes plain =
            lzma2 ? sz::Lzma2Compress(data, options) : sz::LzmaCompress(data, options);
        options.frame = 4;
        const Bytes framed =
            lzma2 ? sz::Lzma2Compress(data, options) : sz::LzmaCompress(data, options);
        EXPECT_LT(framed.size(), plain.size() - plain.size() / 50);

        const uint8_t property = sz::Lzma2PropertyByte(options.dict_size);
        const auto props = sz::LzmaProperties(options);
        sz::MemorySource in(framed);
        auto reader = lzma2 ? sz::LzmaReader::ForLzma2(std::span(&property, 1), in, data.size())
                            : sz::LzmaReader::ForLzma(props, in, data.size());
        ASSERT_TRUE(reader);
        Bytes out;
        ASSERT_TRUE(ReadAll(*reader, 65536, out));
        EXPECT_TRUE(out == data);
    }
}

// Each thread's encoder keeps its tables from block to block; what they hold of an earlier block
// is out of reach by position, or, when the positions would run too high, the tables are cleared.
// Either way a block is coded as if by a fresh encoder. Blocks of the same bytes are the hard case:
// an entry left from the block before would name the very position being coded.
TEST(Lzma2Encoder, ClearingTheTablesBetweenBlocksWritesTheSameStream) {
    sz::LzmaOptions options;
    options.dict_size = 1u << 16;
    options.lzma2_block = 1u << 18;
    sz::LzmaOptions clearing = options;
    clearing.rebase_at = 1u << 19;  // every block but the first clears
    const Bytes block = Concat({Random(1 << 17, 8), Words(1 << 17, 9)});
    const Bytes data = Concat({block, block, block, block});
    const Bytes kept = sz::Lzma2Compress(data, options, 1);
    EXPECT_TRUE(kept == sz::Lzma2Compress(data, clearing, 1));
    EXPECT_TRUE(kept == sz::Lzma2Compress(data, clearing, 2));
}

// Hands out `data` in pieces of at most `piece` bytes, and fails once `fail_at` bytes are out.
class PiecewiseSource final : public sz::ByteSource {
  public:
    PiecewiseSource(const Bytes& data, size_t piece, size_t fail_at = SIZE_MAX)
        : data_(data), piece_(piece), fail_at_(fail_at) {}
    bool Read(std::span<uint8_t> buffer, size_t& got) override {
        if (at_ >= fail_at_) return false;
        got = std::min({buffer.size(), data_.size() - at_, piece_});
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), got, buffer.begin());
        at_ += got;
        return true;
    }

  private:
    const Bytes& data_;
    size_t piece_;
    size_t fail_at_;
    size_t at_ = 0;
};

// Threads take blocks as they come free, so a cheap block finishes before the costly one read
// before it and must wait for it: blocks of very different cost, in orders that make later ones
// finish first, on up to four threads, read from a source that hands out odd small pieces.
TEST(Lzma2Encoder, BlocksFinishedOutOfOrderGoOutInOrder) {
    sz::LzmaOptions options;
    options.dict_size = 1u << 16;
    options.lzma2_block = 1u << 17;
    options.chain_depth = 16;
    const Bytes costly = Words(1 << 17, 31);
    const Bytes cheap(1 << 17, 0);
    const Bytes noise = Random(1 << 17, 32);
    const struct {
        const char* name;
        Bytes data;
    } cases[] = {
        {"costly first", Concat({costly, cheap, cheap, cheap, cheap, costly, cheap, cheap})},
        {"costly every third",
         Concat({costly, cheap, noise, costly, cheap, noise, costly, cheap, Words(1000, 33)})},
        {"cheap first", Concat({cheap, cheap, costly, cheap, costly, costly, cheap, noise})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes one = sz::Lzma2Compress(c.data, options, 1);
        const uint8_t property = sz::Lzma2PropertyByte(options.dict_size);
        sz::MemorySource packed(one);
        auto reader = sz::LzmaReader::ForLzma2(std::span(&property, 1), packed, c.data.size());
        ASSERT_TRUE(reader);
        Bytes out;
        ASSERT_TRUE(ReadAll(*reader, 1u << 16, out));
        EXPECT_TRUE(out == c.data);
        for (const unsigned threads : {2u, 3u, 4u}) {
            for (int run = 0; run < 4; ++run) {
                PiecewiseSource in(c.data, 7777);
                sz::MemorySink sink;
                uint64_t consumed = 0;
                ASSERT_TRUE(sz::Lzma2Encode(in, sink, options, threads, consumed));
                EXPECT_EQ(consumed, c.data.size());
                EXPECT_TRUE(sink.data == one) << threads << " threads, run " << run;
            }
        }
    }
}

// A series of streams in one sink: each stream's bytes are those it would have alone, whatever
// the number of threads, even when a stream's blocks are coded while the one before ends.
TEST(Lzma2Encoder, AStreamOfASeriesIsTheStreamAlone) {
    sz::LzmaOptions programs;
    programs.dict_size = 1u << 16;
    programs.lzma2_block = 1u << 17;
    programs.table_shrink = 2;
    sz::LzmaOptions sound = programs;
    sound.lc = 0;
    sound.lp = 2;
    sound.pb = 2;
    sound.find_matches = false;
    const struct {
        const char* name;
        Bytes data;
        sz::LzmaOptions options;
        bool store;
    } streams[] = {
        {"several blocks", Concat({Words(5 << 16, 40), Random(1 << 16, 41)}), programs, false},
        {"stored", Random(3 << 19, 42), {}, true},
        {"empty", {}, programs, false},
        {"a block exactly", Words(1 << 17, 43), sound, false},
        {"stored, empty", {}, {}, true},
        {"short", Words(5000, 44), programs, false},
    };
    Bytes expected;
    for (const auto& stream : streams) {
        const Bytes alone =
            stream.store ? stream.data : sz::Lzma2Compress(stream.data, stream.options, 1);
        expected.insert(expected.end(), alone.begin(), alone.end());
    }
    for (const unsigned threads : {1u, 2u, 4u}) {
        SCOPED_TRACE(threads);
        std::vector<sz::MemorySource> sources;
        sources.reserve(std::size(streams));
        std::vector<sz::StreamJob> jobs;
        size_t begun = 0;
        for (const auto& stream : streams) {
            sources.emplace_back(stream.data);
            sz::StreamJob job;
            job.options = stream.options;
            job.store = stream.store;
            job.begin = [&sources, &begun, at = jobs.size()] {
                EXPECT_EQ(begun++, at);  // in order, once each
                return &sources[at];
            };
            jobs.push_back(std::move(job));
        }
        sz::MemorySink sink;
        ASSERT_TRUE(sz::EncodeStreams(jobs, sink, threads));
        EXPECT_EQ(begun, std::size(streams));
        EXPECT_TRUE(sink.data == expected);
        uint64_t packed = 0;
        for (size_t i = 0; i < jobs.size(); ++i) {
            EXPECT_EQ(jobs[i].consumed, streams[i].data.size()) << streams[i].name;
            packed += jobs[i].packed;
        }
        EXPECT_EQ(packed, sink.data.size());
        EXPECT_EQ(jobs[1].packed, streams[1].data.size());
        EXPECT_EQ(jobs[2].packed, 1u);  // the end byte alone
    }
}

// A source that fails, or a sink that does, while other threads still encode: the stream fails
// and every thread ends.
TEST(Lzma2Encoder, AFailureMidwayEndsTheStream) {
    sz::LzmaOptions options;
    options.dict_size = 1u << 16;
    options.lzma2_block = 1u << 16;
    const Bytes data = Words(20 << 16, 34);
    class WritesUpTo final : public sz::ByteSink {
      public:
        explicit WritesUpTo(size_t writes) : left_(writes) {}
        bool Write(std::span<const uint8_t> bytes) override {
            if (left_ == 0) return false;
            --left_;
            written += bytes.size();
            return true;
        }
        uint64_t Position() const override { return written; }
        bool WriteAt(uint64_t, std::span<const uint8_t>) override { return false; }
        size_t written = 0;

      private:
        size_t left_;
    };
    for (const unsigned threads : {1u, 2u, 4u}) {
        SCOPED_TRACE(threads);
        for (const size_t fail_at : {size_t{0}, size_t{1} << 16, size_t{11} << 16}) {
            PiecewiseSource in(data, 10000, fail_at);
            sz::MemorySink sink;
            uint64_t consumed = 0;
            EXPECT_FALSE(sz::Lzma2Encode(in, sink, options, threads, consumed)) << fail_at;
            EXPECT_LE(consumed, fail_at);
        }
        for (const size_t writes : {size_t{0}, size_t{3}}) {
            sz::MemorySource in(data);
            WritesUpTo sink(writes);
            uint64_t consumed = 0;
            EXPECT_FALSE(sz::Lzma2Encode(in, sink, options, threads, consumed)) << writes;
            EXPECT_LE(consumed, writes << 16);
        }
    }
}

// Blocks are coded apart, so a block cannot know whether any chunk before it stated the
// properties: after a first block that went out stored whole, the next block's first compressed
// chunk must state them, or no reader can decode it.
TEST(Lzma2Encoder, ABlockAfterStoredBlocksStatesTheProperties) {
    sz::LzmaOptions options;
    options.dict_size = 1u << 16;
    options.lzma2_block = 1u << 16;
    const Bytes data = Concat({Random(1 << 16, 15), Words(1 << 16, 16)});
    const Bytes stream = sz::Lzma2Compress(data, options, 2);
    const auto chunks = Chunks(stream);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.front().control, 0x01);
    const auto compressed = std::find_if(chunks.begin(), chunks.end(),
                                         [](const Chunk& c) { return c.control >= 0x80; });
    ASSERT_NE(compressed, chunks.end());
    EXPECT_GE(compressed->control, 0xC0);
    const uint8_t property = sz::Lzma2PropertyByte(options.dict_size);
    sz::MemorySource in(stream);
    auto reader = sz::LzmaReader::ForLzma2(std::span(&property, 1), in, data.size());
    ASSERT_TRUE(reader);
    Bytes out;
    ASSERT_TRUE(ReadAll(*reader, 1u << 16, out));
    EXPECT_TRUE(out == data);
}

// The positions a match passes over go into the tables by runs, cut short before the window's
// last bytes: matches of every length ending at the input's very end, in a raw stream and in
// blocks (the sanitizers watch the reads near the end).
TEST(LzmaEncoder, MatchesEndingAtTheLastByteDecode) {
    const Bytes noise = Random(70000, 14);
    sz::LzmaOptions options;
    options.dict_size = 1u << 16;
    options.lzma2_block = 1u << 16;
    const auto props = sz::LzmaProperties(options);
    const size_t noise_alone = sz::LzmaCompress(noise, options).size();
    for (const size_t len : {3u, 4u, 5u, 8u, 31u, 32u, 33u, 34u, 60u, 273u, 600u}) {
        SCOPED_TRACE(len);
        const Bytes data = Concat(
            {noise, Bytes(noise.begin() + 40000, noise.begin() + 40000 + static_cast<long>(len))});
        const Bytes raw = sz::LzmaCompress(data, options);
        sz::MemorySource raw_in(raw);
        auto raw_reader = sz::LzmaReader::ForLzma(props, raw_in, data.size());
        ASSERT_TRUE(raw_reader);
        Bytes out;
        ASSERT_TRUE(ReadAll(*raw_reader, 1u << 16, out));
        EXPECT_TRUE(out == data);
        EXPECT_LE(raw.size(), noise_alone + 12);  // the copy went as a match, not as literals

        const Bytes blocks = sz::Lzma2Compress(data, options, 1);
        EXPECT_TRUE(blocks == sz::Lzma2Compress(data, options, 2));
        const uint8_t property = sz::Lzma2PropertyByte(options.dict_size);
        sz::MemorySource in(blocks);
        auto reader = sz::LzmaReader::ForLzma2(std::span(&property, 1), in, data.size());
        ASSERT_TRUE(reader);
        out.clear();
        ASSERT_TRUE(ReadAll(*reader, 1u << 16, out));
        EXPECT_TRUE(out == data);
    }
}

TEST(Lzma2Encoder, XzDecodesTheRawStream) {
    if (std::system("xz --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "xz is not installed";
    const fs::path dir = fs::temp_directory_path() / ("lzma2_xz_" + std::to_string(getpid()));
    fs::create_directories(dir);
    sz::LzmaOptions options;
    options.dict_size = 1u << 18;
    for (const auto& input : Inputs()) {
        SCOPED_TRACE(input.name);
        const Bytes stream = sz::Lzma2Compress(input.data, options, 2);
        std::ofstream(dir / "in.lzma2", std::ios::binary)
            .write(reinterpret_cast<const char*>(stream.data()),
                   static_cast<std::streamsize>(stream.size()));
        const std::string command = "xz -dc --format=raw --lzma2=dict=256KiB '" +
                                    (dir / "in.lzma2").string() + "' > '" + (dir / "out").string() +
                                    "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::ifstream back(dir / "out", std::ios::binary);
        const Bytes out((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(out == input.data);
    }
    fs::remove_all(dir);
}

TEST(Lzma2Encoder, PropertyByteHoldsTheDictionary) {
    const struct {
        uint32_t dict;
        uint8_t property;
    } cases[] = {{1, 0},         {4096, 0},           {4097, 1},      {6144, 1},
                 {1u << 16, 8},  {(1u << 16) + 1, 9}, {3u << 20, 19}, {1u << 30, 36},
                 {3u << 30, 39}, {0xFFFFFFFFu, 40}};
    for (const auto& c : cases) EXPECT_EQ(sz::Lzma2PropertyByte(c.dict), c.property) << c.dict;
}

// Other literal and position bits: every chunk that carries properties states them, and both
// streams decode, ours and xz's reading of the LZMA2 one.
TEST(LzmaEncoder, LiteralAndPositionBitsAreStatedAndDecode) {
    const Bytes data = Concat({Words(300000, 11), Random(80000, 12), Words(2500000, 13)});
    const bool have_xz = std::system("xz --version >/dev/null 2>&1") == 0;
    const fs::path dir = fs::temp_directory_path() / ("lzma_bits_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const struct {
        uint32_t lc, lp, pb;
    } cases[] = {{3, 0, 2}, {0, 2, 2}, {0, 1, 1}, {4, 0, 0}, {1, 3, 4}, {0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "lc" << c.lc << " lp" << c.lp << " pb" << c.pb);
        sz::LzmaOptions options;
        options.dict_size = 1u << 18;
        options.lzma2_block = 1u << 20;
        options.lc = c.lc;
        options.lp = c.lp;
        options.pb = c.pb;
        const auto byte = static_cast<uint8_t>((c.pb * 5 + c.lp) * 9 + c.lc);
        const auto props = sz::LzmaProperties(options);
        EXPECT_EQ(props[0], byte);

        const Bytes raw = sz::LzmaCompress(data, options);
        sz::MemorySource raw_in(raw);
        auto raw_reader = sz::LzmaReader::ForLzma(props, raw_in, data.size());
        ASSERT_TRUE(raw_reader);
        Bytes out;
        ASSERT_TRUE(ReadAll(*raw_reader, 65536, out));
        EXPECT_TRUE(out == data);

        const Bytes stream = sz::Lzma2Compress(data, options, 2);
        const auto chunks = Chunks(stream);
        ASSERT_FALSE(chunks.empty());
        size_t stated = 0;
        for (size_t i = 0, at = 0; i < chunks.size(); ++i) {
            if (chunks[i].control >= 0xC0) {
                EXPECT_EQ(stream[at + 5], byte) << "chunk " << i;
                ++stated;
            }
            at += chunks[i].control >= 0x80 ? (chunks[i].control >= 0xC0 ? 6 : 5) + chunks[i].packed
                                            : 3 + chunks[i].unpacked;
        }
        EXPECT_GE(stated, 1u);  // the stream's first chunk at least
        const uint8_t property = sz::Lzma2PropertyByte(options.dict_size);
        sz::MemorySource in(stream);
        auto reader = sz::LzmaReader::ForLzma2(std::span(&property, 1), in, data.size());
        ASSERT_TRUE(reader);
        out.clear();
        ASSERT_TRUE(ReadAll(*reader, 65536, out));
        EXPECT_TRUE(out == data);

        if (!have_xz) continue;
        std::ofstream(dir / "in.lzma2", std::ios::binary)
            .write(reinterpret_cast<const char*>(stream.data()),
                   static_cast<std::streamsize>(stream.size()));
        const std::string command = "xz -dc --format=raw --lzma2=dict=256KiB '" +
                                    (dir / "in.lzma2").string() + "' > '" + (dir / "out").string() +
                                    "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        EXPECT_TRUE(ReadFile(dir / "out") == data);
    }
    fs::remove_all(dir);
}

// Streams of an independent encoder, whose parse takes other paths through the model than ours
// (literals after every kind of match, long repeats), under the literal and position bits the
// folders use.
TEST(LzmaDecoder, ReadsXzRawStreams) {
    if (std::system("xz --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "xz is not installed";
    const fs::path dir = fs::temp_directory_path() / ("lzma_xz_in_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const Bytes data =
        Concat({Words(400000, 21), Random(30000, 22), Repeat(20000, "abcdefg"), Words(200000, 23)});
    std::ofstream(dir / "in", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    const struct {
        const char* bits;
        uint32_t lc, lp, pb;
    } cases[] = {{"lc=3,lp=0,pb=2", 3, 0, 2},
                 {"lc=0,lp=2,pb=2", 0, 2, 2},
                 {"lc=4,lp=0,pb=0", 4, 0, 0},
                 {"lc=1,lp=3,pb=4", 1, 3, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        for (const char* preset : {"preset=1", "preset=9e"}) {
            SCOPED_TRACE(preset);
            const std::string command = std::string("xz -c --format=raw --lzma2=") + preset +
                                        ",dict=64KiB," + c.bits + " '" + (dir / "in").string() +
                                        "' > '" + (dir / "out.lzma2").string() + "'";
            ASSERT_EQ(std::system(command.c_str()), 0);
            const Bytes stream = ReadFile(dir / "out.lzma2");
            const uint8_t property = sz::Lzma2PropertyByte(1u << 16);
            for (const size_t piece : {size_t{13}, size_t{1} << 20}) {
                sz::MemorySource in(stream);
                auto reader = sz::LzmaReader::ForLzma2(std::span(&property, 1), in, data.size());
                ASSERT_TRUE(reader);
                Bytes out;
                ASSERT_TRUE(ReadAll(*reader, piece, out)) << piece;
                EXPECT_TRUE(out == data) << piece;
            }
        }
    }
    fs::remove_all(dir);
}

// Matches that reach across the history's wrap, long copies at every short distance (each
// copied by its own period) and at long ones, a block repeated just short of the history's size
// (its matches wrap with the source a few bytes ahead of the target), and a reader that takes
// odd pieces, so that a match is cut at every place.
TEST(LzmaDecoder, PiecesOfAnySizeGiveTheSameBytes) {
    const Bytes block = Random(65530, 9);
    const Bytes data =
        Concat({Words(200000, 7), Random(5000, 8), Repeat(100000, "ab"), Repeat(3000, "a"),
                Repeat(3000, "abc"), Repeat(3000, "abcd"), Repeat(3000, "abcde"),
                Repeat(3000, "abcdef"), Repeat(3000, "abcdefg"), Repeat(3000, "abcdefgh"),
                Repeat(100000, "0123456789abcdefXYZ"), Words(300000, 7), block, block, block});
    sz::LzmaOptions options;
    options.dict_size = 1u << 16;
    const Bytes packed = sz::LzmaCompress(data, options);
    const auto props = sz::LzmaProperties(options);
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{65536}, size_t{1} << 22}) {
        sz::MemorySource in(packed);
        auto reader = sz::LzmaReader::ForLzma(props, in, data.size());
        ASSERT_TRUE(reader);
        Bytes out;
        ASSERT_TRUE(ReadAll(*reader, piece, out)) << piece;
        EXPECT_TRUE(out == data) << piece;
    }
}

// A short match followed at once by one that reaches back the whole dictionary, again and again
// once the history has wrapped: a block of noise repeated, each copy with a few bytes here and
// there taken from 20 bytes before them (at other places in each copy). Whatever a short copy
// writes past its end must not land on the bytes the long match reads next.
TEST(LzmaDecoder, ShortMatchesBeforeMatchesAcrossTheWholeDictionary) {
    constexpr size_t kDict = 4096;
    const Bytes noise = Random(kDict, 31);
    Bytes data = noise;
    for (size_t copy = 0; copy < 12; ++copy) {
        Bytes block = noise;
        for (size_t at = 40 + copy * 7; at + 8 < kDict; at += 61) {
            const size_t n = 2 + (at + copy) % 6;
            for (size_t i = 0; i < n; ++i) block[at + i] = block[at - 20 + i];
        }
        data.insert(data.end(), block.begin(), block.end());
    }
    std::vector<std::pair<std::string, Bytes>> streams;
    sz::LzmaOptions options;
    options.dict_size = kDict;
    const uint8_t property = sz::Lzma2PropertyByte(kDict);
    streams.emplace_back("ours", sz::Lzma2Compress(data, options));
    if (std::system("xz --version >/dev/null 2>&1") == 0) {
        const fs::path dir = fs::temp_directory_path() / ("lzma_short_" + std::to_string(getpid()));
        fs::create_directories(dir);
        std::ofstream(dir / "in", std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()),
                   static_cast<std::streamsize>(data.size()));
        const std::string command = "xz -c --format=raw --lzma2=preset=9e,dict=4KiB '" +
                                    (dir / "in").string() + "' > '" + (dir / "out").string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        streams.emplace_back("xz", ReadFile(dir / "out"));
        fs::remove_all(dir);
    }
    for (const auto& [name, stream] : streams) {
        SCOPED_TRACE(name);
        for (const size_t piece : {size_t{5}, size_t{1} << 20}) {
            for (const bool view : {false, true}) {
                sz::MemorySource in(stream);
                auto reader = sz::LzmaReader::ForLzma2(
                    std::span(&property, 1), in, view ? sz::LzmaReader::kUntilEnd : data.size());
                ASSERT_TRUE(reader);
                Bytes out;
                ASSERT_TRUE(view ? ViewAll(*reader, piece, out) : ReadAll(*reader, piece, out))
                    << piece << (view ? " viewed" : " read");
                EXPECT_TRUE(out == data) << piece << (view ? " viewed" : " read");
            }
        }
    }
}

}  // namespace
