// The archiver library companion's writers: any bytes, split into up to three members, written
// as a 7z archive (LZMA) and as a ZIP archive (Deflate), then extracted by 7zz to standard
// output, must come back whole and in the archive's order. The same bytes as an LZMA2 stream of
// small blocks, on one or two threads, must come back whole through our decoder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "archive.hpp"
#include "byte_io.hpp"
#include "fuzz_support.hpp"
#include "lzma_decoder.hpp"
#include "lzma_encoder.hpp"
#include "run_tool.hpp"
#include "sevenzip_update.hpp"
#include "zip_writer.hpp"

namespace {

class PartsOpener final : public sz::MemberOpener {
  public:
    explicit PartsOpener(std::vector<std::span<const uint8_t>> parts) : parts_(std::move(parts)) {}
    std::unique_ptr<sz::ByteSource> Open(size_t index) override {
        return std::make_unique<sz::MemorySource>(parts_.at(index));
    }

  private:
    std::vector<std::span<const uint8_t>> parts_;
};

std::vector<uint8_t> Extract(const char* type, const std::vector<uint8_t>& archive) {
    const std::string path =
        fuzz::WriteScratchFile(type[3] == '7' ? "roundtrip.7z" : "roundtrip.zip", archive);
    const fuzz::ToolResult read =
        fuzz::RunTool({fuzz::ToolPath("SEVENZIP", "7zz"), "x", "-so", "-bd", type, path});
    FUZZ_CHECK(read.exited_zero);
    return read.output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint64_t hash = fuzz::Fnv1a(data, size);
    const size_t count = 1 + hash % 3;
    std::vector<std::span<const uint8_t>> parts;
    std::vector<sz::Member> members;
    size_t start = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t end =
            i + 1 == count ? size : start + (size - start) * ((hash >> (8 * i)) & 3u) / 4;
        parts.emplace_back(data + start, end - start);
        sz::Member member;
        member.name = u"m0.bin";
        member.name[1] = static_cast<char16_t>(u'0' + i);
        member.size_hint = end - start;
        members.push_back(member);
        start = end;
    }
    const std::vector<uint8_t> whole(data, data + size);
    // A 7z folder holds files of one extension by size, then name (m0 < m1 < m2).
    std::vector<size_t> by_size(count);
    for (size_t i = 0; i < count; ++i) by_size[i] = i;
    std::stable_sort(by_size.begin(), by_size.end(),
                     [&parts](size_t a, size_t b) { return parts[a].size() < parts[b].size(); });
    std::vector<uint8_t> solid_order;
    for (const size_t i : by_size)
        solid_order.insert(solid_order.end(), parts[i].begin(), parts[i].end());

    sz::SevenZipOptions seven;
    seven.lzma.dict_size = 1u << (12 + (hash >> 32) % 9);
    seven.lzma.nice_len = 8 + static_cast<uint32_t>((hash >> 40) % 266);
    seven.lzma.chain_depth = 1 + static_cast<uint32_t>((hash >> 48) % 32);
    seven.lzma.hash_bits = 16;
    PartsOpener opener(parts);
    sz::MemorySink seven_sink;
    const sz::WriteResult seven_result = sz::WriteSevenZip(members, opener, seven_sink, seven);
    FUZZ_CHECK(seven_result.Ok() && seven_result.stored == count && seven_result.skipped.empty());
    FUZZ_CHECK(Extract("-t7z", seven_sink.data) == solid_order);

    sz::LzmaOptions blocks = seven.lzma;
    blocks.lzma2_block = 1u << (10 + (hash >> 20) % 8);
    const std::vector<uint8_t> lzma2 = sz::Lzma2Compress(whole, blocks, 1 + (hash >> 28) % 2);
    const uint8_t property = sz::Lzma2PropertyByte(blocks.dict_size);
    sz::MemorySource packed(lzma2);
    auto reader = sz::LzmaReader::ForLzma2(std::span(&property, 1), packed, size);
    std::vector<uint8_t> back(size + 1);
    size_t got = 0;
    size_t have = 0;
    while (reader->Read(std::span(back).subspan(have), got) && got > 0) have += got;
    FUZZ_CHECK(have == size && std::equal(whole.begin(), whole.end(), back.begin()));

    sz::ZipOptions zip;
    zip.level = static_cast<int>((hash >> 56) % 10);
    sz::MemorySink zip_sink;
    const sz::WriteResult zip_result = sz::WriteZip(members, opener, zip_sink, zip);
    FUZZ_CHECK(zip_result.Ok() && zip_result.stored == count);
    FUZZ_CHECK(Extract("-tzip", zip_sink.data) == whole);
    return 0;
}
