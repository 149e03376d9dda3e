#include "sevenzip_kinds.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <string>
#include <thread>

namespace sz::sevenzip {
namespace {

constexpr size_t kEntropyBlock = size_t{64} * 1024;
constexpr size_t kEntropyMinimum = size_t{4} * 1024;
// Bits per byte above which a block is taken as already packed. Random bytes measure about
// 7.99 on 16 KiB and more; programs and text lie well below 7.5.
constexpr double kPackedEntropy = 7.9;
constexpr uint32_t kMinDictionary = 64 * 1024;

uint32_t Le(std::span<const uint8_t> bytes, size_t at, size_t count) {
    uint32_t value = 0;
    for (size_t i = count; i-- > 0;) value = (value << 8) | bytes[at + i];
    return value;
}

bool At(std::span<const uint8_t> bytes, size_t at, const char* text) {
    const size_t n = std::char_traits<char>::length(text);
    return bytes.size() >= at + n &&
           std::equal(text, text + n, bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// ELF for x86 or x86-64, little-endian: libraries and programs carried over from other systems.
bool IsX86Elf(std::span<const uint8_t> head) {
    if (head.size() < 0x40 || head[0] != 0x7F || !At(head, 1, "ELF") || head[5] != 1) return false;
    const uint32_t machine = Le(head, 18, 2);
    return machine == 3 || machine == 62;
}

bool IsX86Program(std::span<const uint8_t> head) {
    if (IsX86Elf(head)) return true;
    if (head.size() < 0x40 || !At(head, 0, "MZ")) return false;
    const uint32_t pe = Le(head, 0x3C, 4);
    if (pe > head.size() - 6 || !At(head, pe, "PE")) return false;
    if (head[pe + 2] != 0 || head[pe + 3] != 0) return false;
    const uint32_t machine = Le(head, pe + 4, 2);
    return machine == 0x014C || machine == 0x8664;
}

// Bytes per frame of 16-bit PCM (plain or extensible), 0 when it is not.
uint32_t PcmFrame(std::span<const uint8_t> head) {
    if (!At(head, 0, "RIFF") || !At(head, 8, "WAVE")) return 0;
    size_t at = 12;
    while (head.size() >= at + 8) {
        const uint32_t size = Le(head, at + 4, 4);
        if (At(head, at, "fmt ")) {
            if (size < 16 || head.size() < at + 8 + 16) return 0;
            const size_t fmt = at + 8;
            const uint32_t format = Le(head, fmt, 2);
            const uint32_t align = Le(head, fmt + 12, 2);
            const uint32_t bits = Le(head, fmt + 14, 2);
            if ((format != 1 && format != 0xFFFE) || bits != 16) return 0;
            return align >= 2 && align <= 256 ? align : 0;
        }
        at += 8 + size + (size & 1u);
    }
    return 0;
}

double Entropy(std::span<const uint8_t> block) {
    std::array<uint32_t, 256> counts{};
    for (const uint8_t b : block) ++counts[b];
    double bits = 0;
    const auto n = static_cast<double>(block.size());
    for (const uint32_t c : counts) {
        if (c == 0) continue;
        const double p = c / n;
        bits -= p * std::log2(p);
    }
    return bits;
}

bool LooksPacked(std::span<const uint8_t> head) {
    if (head.size() < kEntropyMinimum) return false;
    for (size_t at = 0; at < head.size(); at += kEntropyBlock) {
        const auto block = head.subspan(at, std::min(kEntropyBlock, head.size() - at));
        if (block.size() < kEntropyMinimum && at > 0) break;
        if (Entropy(block) < kPackedEntropy) return false;
    }
    return true;
}

struct SolidKey {
    std::u16string extension;  // folded
    uint64_t size;
    std::u16string leaf;  // folded
    size_t index;
};

std::u16string Folded(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return out;
}

}  // namespace

ContentKind Classify(std::span<const uint8_t> head) {
    if (IsX86Program(head)) return {DataKind::X86};
    if (const uint32_t frame = PcmFrame(head); frame != 0) return {DataKind::Pcm, frame};
    if (LooksPacked(head)) return {DataKind::Packed};
    return {};
}

uint32_t DictionaryFor(uint64_t size, uint32_t cap) {
    uint32_t dictionary = kMinDictionary;
    while (dictionary < size && dictionary < cap) dictionary <<= 1;
    return std::min(dictionary, cap);
}

void SortForSolid(std::span<const Member> members, std::vector<size_t>& indices) {
    std::vector<SolidKey> keys;
    keys.reserve(indices.size());
    for (const size_t i : indices) {
        const std::u16string_view name = members[i].name;
        const size_t slash = name.find_last_of(u"\\/");
        const std::u16string_view leaf =
            slash == std::u16string_view::npos ? name : name.substr(slash + 1);
        const size_t dot = leaf.rfind(u'.');
        const std::u16string_view extension =
            dot == std::u16string_view::npos ? std::u16string_view() : leaf.substr(dot + 1);
        keys.push_back({Folded(extension), members[i].size_hint, Folded(leaf), i});
    }
    std::sort(keys.begin(), keys.end(), [members](const SolidKey& a, const SolidKey& b) {
        if (a.extension != b.extension) return a.extension < b.extension;
        if (a.size != b.size) return a.size < b.size;
        if (a.leaf != b.leaf) return a.leaf < b.leaf;
        return members[a.index].name < members[b.index].name;
    });
    for (size_t k = 0; k < keys.size(); ++k) indices[k] = keys[k].index;
}

LzmaOptions Compressor(const LzmaOptions& options, Coder& coder) {
    coder = {};
    coder.id = {0x21};
    coder.properties = {Lzma2PropertyByte(options.dict_size)};
    // LZMA2 of blocks coded apart, so that a second core shares the work. Blocks of two
    // dictionaries keep both threads' buffers within the memory a run may take; the output does
    // not depend on the number of threads.
    LzmaOptions blocks = options;
    if (blocks.lzma2_block == 0) blocks.lzma2_block = std::max(2 * options.dict_size, 2u << 20);
    return blocks;
}

unsigned CompressorThreads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 2u); }

uint32_t SampleAlignment(uint32_t frame) {
    return uint32_t{1} << std::min(std::countr_zero(std::max(frame, 1u)), 2);
}

void TuneForSound(uint32_t alignment, LzmaOptions& options) {
    const auto bits = static_cast<uint32_t>(std::countr_zero(std::max(alignment, 1u)));
    options.lc = 0;
    options.lp = std::min(bits, 2u);
    // Whether a byte repeats the one a frame before depends on whether it is a sample's high
    // or low byte, and not on the channel: on the host-like folder's sound pb 1 wrote less than
    // pb 2 or 0.
    options.pb = std::min(bits, 1u);
    options.frame = alignment;
    // On the host-like folder's sound, searching for matches at all (two- and three-byte heads,
    // four-byte candidates) wrote more than the repeats of the last distances alone, and took
    // half as long again.
    options.find_matches = false;
    options.chain_depth = 0;
    options.nice_len = 16;
}

void TuneForPlain(LzmaOptions& options) {
    // No three-byte matches: on the host-like folder's plain data they wrote 0.5 % more than
    // literals would, and cost 6-9 % of the encoding time (each one also sent the parse on to
    // a search at the next position).
    options.head3_bits = 0;
}

void TuneForPrograms(LzmaOptions& options) {
    // A quarter of the buckets: on the host-like folder's programs 0.3 % more bytes for about
    // a quarter less encoding time, the table staying within the caches.
    options.table_shrink = 2;
    // Three-byte matches are taken only within 16 KiB, and 4096 heads hold mostly such near
    // ones: a table that stays in the first-level cache, for 0.04 % more bytes on the host-like
    // folder's programs against 65 536 heads.
    options.head3_bits = 12;
}

Coder FilterCoder(ContentKind kind) {
    Coder coder;
    if (kind.kind == DataKind::Pcm) {
        coder.id = {0x03};
        coder.properties = {static_cast<uint8_t>(kind.distance - 1)};
    } else {
        coder.id = {0x03, 0x03, 0x01, 0x03};
    }
    return coder;
}

}  // namespace sz::sevenzip
