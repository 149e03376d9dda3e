// The archiver library companion's 7z update: any bytes as the existing archive. An archive the
// reader refuses must be refused by the update as unreadable; an update that succeeds must give
// an archive the reader takes back with every old name not replaced plus the new ones, whose
// folders decode with matching CRCs. The bytes also go to the LZMA decoders as they are.
#include <zlib.h>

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
#include "names.hpp"
#include "sevenzip_reader.hpp"
#include "sevenzip_update.hpp"

namespace {

struct NewMember {
    std::u16string name;
    std::span<const uint8_t> data;
    bool readable;
};

class Opener final : public sz::MemberOpener {
  public:
    explicit Opener(const std::vector<NewMember>& members) : members_(members) {}
    std::unique_ptr<sz::ByteSource> Open(size_t index) override {
        if (!members_.at(index).readable) return nullptr;
        return std::make_unique<sz::MemorySource>(members_[index].data);
    }

  private:
    const std::vector<NewMember>& members_;
};

std::u16string Flipped(std::u16string name) {
    for (char16_t& c : name) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        } else if (c == u'/') {
            c = u'\\';
        }
    }
    return name;
}

uint32_t Crc(std::span<const uint8_t> bytes) {
    return static_cast<uint32_t>(crc32_z(0, bytes.data(), bytes.size()));
}

void PutLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Mutations rarely keep the CRCs right, so half the inputs get them mended: the header parser
// then sees the damage itself.
std::vector<uint8_t> MendCrcs(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> out(bytes.begin(), bytes.end());
    if (out.size() < 32) return out;
    uint64_t offset = 0;
    uint64_t size = 0;
    for (size_t i = 8; i-- > 0;) {
        offset = (offset << 8) | out[12 + i];
        size = (size << 8) | out[20 + i];
    }
    if (offset <= out.size() - 32 && size <= out.size() - 32 - offset) {
        PutLe32(out, 28, Crc(std::span(out).subspan(32 + offset, size)));
    }
    PutLe32(out, 8, Crc(std::span(out).subspan(12, 20)));
    return out;
}

// The same bytes as a raw LZMA or LZMA2 stream: the decoder either fails or yields exactly the
// size it was told.
void DecodeRaw(std::span<const uint8_t> bytes, uint64_t hash) {
    if (bytes.size() < 5) return;
    const uint64_t unpack_size = (hash >> 8) % (uint64_t{1} << 16);
    sz::MemorySource packed(bytes.subspan(5));
    auto reader = (hash & 2u) != 0 ? sz::LzmaReader::ForLzma(bytes.first(5), packed, unpack_size)
                                   : sz::LzmaReader::ForLzma2(bytes.first(1), packed, unpack_size);
    if (!reader) return;
    std::vector<uint8_t> buffer(1000);
    uint64_t total = 0;
    size_t got = 0;
    while (reader->Read(buffer, got)) {
        FUZZ_CHECK(got <= buffer.size());
        if (got == 0) {
            FUZZ_CHECK(total == unpack_size);
            return;
        }
        total += got;
        FUZZ_CHECK(total <= unpack_size);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint64_t hash = fuzz::Fnv1a(data, size);
    DecodeRaw(std::span(data, size), hash);
    const std::vector<uint8_t> mended = MendCrcs(std::span(data, size));
    const std::span<const uint8_t> bytes =
        (hash & 1u) != 0 ? std::span<const uint8_t>(mended) : std::span(data, size);
    sz::MemoryReader reader(bytes);
    sz::sevenzip::Archive before;
    const std::string read_error = sz::sevenzip::ReadArchive(reader, before);

    // A new file, and, when there are old names, one that replaces an old file and one that
    // would but cannot be read.
    std::vector<NewMember> added = {
        {u"fuzz/new.bin", bytes.first(std::min<size_t>(size, 300)), true}};
    if (read_error.empty() && !before.entries.empty()) {
        const auto& replaced = before.entries[hash % before.entries.size()];
        added.push_back(
            {Flipped(std::u16string(replaced.name)), bytes.last(std::min<size_t>(size, 40)), true});
        const auto& kept = before.entries[(hash >> 20) % before.entries.size()];
        added.push_back({std::u16string(kept.name), {}, false});
    }
    std::vector<sz::Member> members;
    for (const auto& a : added) {
        sz::Member m;
        m.name = a.name;
        m.size_hint = a.data.size();
        members.push_back(m);
    }

    Opener opener(added);
    sz::MemorySink sink;
    sz::SevenZipOptions options;
    options.lzma.dict_size = 1u << 12;
    options.lzma.hash_bits = 12;
    const sz::WriteResult result =
        sz::UpdateSevenZip(reader, members, opener, sink, sz::AsciiNameKey, options);
    if (!read_error.empty()) FUZZ_CHECK(!result.Ok() && result.ArchiveNotUnderstood());
    if (!result.Ok()) {
        FUZZ_CHECK(result.ArchiveNotUnderstood() && !result.failure->reason.empty());
        return 0;
    }

    std::vector<std::u16string> stored_keys;
    std::vector<std::u16string> expected;
    for (size_t i = 0; i < added.size(); ++i) {
        if (!added[i].readable) continue;
        stored_keys.push_back(sz::AsciiNameKey(added[i].name));
        std::u16string name = added[i].name;
        std::replace(name.begin(), name.end(), u'\\', u'/');
        expected.push_back(name);
    }
    for (const auto& e : before.entries) {
        const auto key = sz::AsciiNameKey(e.name);
        if (std::find(stored_keys.begin(), stored_keys.end(), key) == stored_keys.end()) {
            expected.emplace_back(e.name);
        }
    }

    sz::MemoryReader written(sink.data);
    sz::sevenzip::Archive after;
    FUZZ_CHECK(sz::sevenzip::ReadArchive(written, after).empty());
    FUZZ_CHECK(result.stored + result.kept == after.entries.size());
    std::vector<std::u16string> names;
    for (const auto& e : after.entries) names.emplace_back(e.name);
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    FUZZ_CHECK(names == expected);
    for (size_t f = 0; f < after.folders.size(); ++f) {
        if (sz::sevenzip::CanDecode(after.folders[f])) {
            FUZZ_CHECK(sz::sevenzip::CheckFolder(written, after, f).empty());
        }
    }
    return 0;
}
