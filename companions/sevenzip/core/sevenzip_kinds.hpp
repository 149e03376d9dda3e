// How the 7z writer packs new files: which folder each kind of data goes to, in which order, and
// with which coders and dictionary.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "archive.hpp"
#include "byte_io.hpp"
#include "lzma_encoder.hpp"
#include "sevenzip_reader.hpp"

namespace sz::sevenzip {

enum class DataKind : uint8_t {
    Plain,   // compressed as it is
    X86,     // x86 or x64 program (PE or ELF): branch targets made absolute first
    Pcm,     // 16-bit PCM sound
    Packed,  // already compressed or random: stored
};

struct ContentKind {
    DataKind kind = DataKind::Plain;
    uint32_t distance = 0;  // Pcm: bytes per frame, 2 .. 256 (in a group: SampleAlignment)

    friend bool operator==(const ContentKind&, const ContentKind&) = default;
};

// Files smaller than this are not examined: they join the plain folder, where their neighbours
// matter more than a filter would.
constexpr uint64_t kExamineFrom = uint64_t{16} * 1024;
// How much of a file's start the kind is judged from.
constexpr size_t kSampleSize = size_t{3} * 64 * 1024;

// The kind of a file from its first bytes (up to kSampleSize of them).
ContentKind Classify(std::span<const uint8_t> head);

// The largest dictionary a folder is given. Beyond 1 MiB the match search waits on memory: on a
// host-like folder 2 MiB saved 1 % of the size for 25 % more time. The encoder holds about six
// times it, the read-back decoder once more, well under 64 MiB.
constexpr uint32_t kMaxDictionary = 1u << 20;

// The dictionary of a folder of `size` bytes: the smallest power of two that holds it, at least
// 64 KiB, at most `cap` (a power of two).
uint32_t DictionaryFor(uint64_t size, uint32_t cap);

// The order of files in a solid folder: by extension (letter case aside), then size, then name,
// then path, so that files alike lie close together. Files of one kind and one size are often
// cut from one pattern (icons of one dimension, fixed records), and size is known unopened.
void SortForSolid(std::span<const Member> members, std::vector<size_t>& indices);

// The coder every compressing folder uses, described in `coder`, and the settings of its
// encoder for a folder of `options`. The one place that chooses it: LZMA2 (id 21), on up to two
// cores (CompressorThreads).
LzmaOptions Compressor(const LzmaOptions& options, Coder& coder);
unsigned CompressorThreads();

// The alignment (1, 2 or 4 bytes) whose positions the literals of sound with `frame` bytes per
// frame are coded by: the low and high bytes of a sample, and each channel's, differ in kind.
uint32_t SampleAlignment(uint32_t frame);

// The LZMA settings of a folder of sound of that alignment: the literal context from the
// position alone, and no match search, since noisy samples seldom repeat; a byte equal to the
// one an alignment before goes out as a one-byte repeat.
void TuneForSound(uint32_t alignment, LzmaOptions& options);

// The LZMA settings of a folder of plain data (neither programs, sound nor packed).
void TuneForPlain(LzmaOptions& options);

// The LZMA settings of a folder of x86 programs.
void TuneForPrograms(LzmaOptions& options);

// The coder of a filter kind (X86 or Pcm), placed before the compressor in a folder.
Coder FilterCoder(ContentKind kind);

}  // namespace sz::sevenzip
