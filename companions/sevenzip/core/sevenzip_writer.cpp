/*
 * Writes a new 7z archive as one solid LZMA stream followed by a plain header. WriteSevenZip
 * reserves 32 bytes, then lets the encoder pull the members' bytes through MemberChain, which
 * notes the size and CRC of each file as it passes. Those notes are complete once encoding ends,
 * so BuildHeader runs after it, and FinishArchive goes back last to fill the reserved bytes.
 */
#include <zlib.h>

#include <array>

#include "archive.hpp"
#include "sevenzip_format.hpp"

namespace sz {
namespace {

using namespace sevenzip;  // NOLINT(google-build-using-namespace)

std::vector<uint8_t> BuildHeader(std::span<const Member> members, const std::vector<Stored>& files,
                                 uint64_t pack_size, const std::array<uint8_t, 5>& props) {
    std::vector<uint8_t> h;
    // With no files the header stays empty, and FinishArchive then writes a zero offset and size
    // for it.
    if (files.empty()) return h;
    h.push_back(kHeader);

    // Files without bytes have no substream. For sizes 10, 0 and 5 this keeps two streams and an
    // unpack size of 15.
    std::vector<const Stored*> streams;
    uint64_t unpack_size = 0;
    for (const auto& f : files) {
        if (f.size == 0) continue;
        streams.push_back(&f);
        unpack_size += f.size;
    }
    if (!streams.empty()) {
        h.push_back(kMainStreamsInfo);
        h.push_back(kPackInfo);
        PutNumber(h, 0);
        PutNumber(h, 1);
        h.push_back(kSize);
        PutNumber(h, pack_size);
        h.push_back(kEnd);

        h.push_back(kUnPackInfo);
        h.push_back(kFolder);
        PutNumber(h, 1);
        h.push_back(0);   // not external
        PutNumber(h, 1);  // one coder: simple, with properties, 3-byte id
        h.push_back(0x23);
        h.insert(h.end(), {0x03, 0x01, 0x01});
        PutNumber(h, props.size());
        h.insert(h.end(), props.begin(), props.end());
        h.push_back(kCodersUnPackSize);
        PutNumber(h, unpack_size);
        h.push_back(kEnd);

        h.push_back(kSubStreamsInfo);
        h.push_back(kNumUnPackStream);
        PutNumber(h, streams.size());
        // The last size is left out because a reader derives it: of 10 and 5 just 10 is written,
        // and 15 - 10 gives the other.
        if (streams.size() > 1) {
            h.push_back(kSize);
            for (size_t i = 0; i + 1 < streams.size(); ++i) PutNumber(h, streams[i]->size);
        }
        h.push_back(kCrc);
        h.push_back(1);  // all defined
        for (const auto* s : streams) PutLe(h, s->crc, 4);
        h.push_back(kEnd);
        h.push_back(kEnd);
    }

    h.push_back(kFilesInfo);
    PutNumber(h, files.size());
    // The first vector has a bit per file, the second a bit per empty file: sizes 10, 0, 5 give 0,
    // 1, 0 and then a single 1.
    if (streams.size() != files.size()) {
        std::vector<bool> empty;
        empty.reserve(files.size());
        for (const auto& f : files) empty.push_back(f.size == 0);
        PutProperty(h, kEmptyStream, BitVector(empty));
        PutProperty(h, kEmptyFile,
                    BitVector(std::vector<bool>(files.size() - streams.size(), true)));
    }
    std::vector<uint8_t> data{0};  // not external
    for (const auto& f : files) {
        // Names are stored as UTF-16 little-endian, each ended by a zero unit, in the order of
        // `files` like the times and attributes below.
        for (char16_t c : members[f.index].name) PutLe(data, c == u'\\' ? u'/' : c, 2);
        PutLe(data, 0, 2);
    }
    PutProperty(h, kName, data);
    data = {1, 0};  // all defined, not external
    for (const auto& f : files) PutLe(data, members[f.index].mtime, 8);
    PutProperty(h, kMTime, data);
    data = {1, 0};
    for (const auto& f : files) PutLe(data, members[f.index].attributes, 4);
    PutProperty(h, kAttributes, data);
    h.push_back(kEnd);
    h.push_back(kEnd);
    return h;
}

}  // namespace

namespace sevenzip {

// Joins the members into one stream; true with got = 0 means all are done. A piece never spans two
// members, so its CRC and size go to the last entry of `stored`.
bool MemberChain::Read(std::span<uint8_t> buffer, size_t& got) {
    got = 0;
    while (true) {
        if (!current_) {
            if (next_ == count_) return true;
            current_ = opener_.Open(next_);
            if (!current_) {
                // A member that does not open has given no bytes yet, so it can be left out and
                // the chain goes on.
                skipped.push_back(next_++);
                continue;
            }
            stored.push_back({next_++, 0, 0});
        }
        size_t n = 0;
        if (!current_->Read(buffer, n)) {
            // Earlier bytes of this member may already be encoded, so a failed read ends the whole
            // run instead of skipping it.
            failed = stored.back().index;
            return false;
        }
        if (n == 0) {
            current_.reset();
            continue;
        }
        Stored& s = stored.back();
        s.crc = static_cast<uint32_t>(crc32_z(s.crc, buffer.data(), n));
        s.size += n;
        got = n;
        return true;
    }
}

bool FinishArchive(ByteSink& sink, uint64_t start, std::span<const uint8_t> header) {
    if (!header.empty() && !sink.Write(header)) return false;
    // The header's offset counts from the end of the 32-byte signature header, so it equals the
    // length of the packed data.
    const uint64_t packed = sink.Position() - start - 32 - header.size();
    std::vector<uint8_t> signature{'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
    std::vector<uint8_t> next;
    PutLe(next, header.empty() ? 0 : packed, 8);
    PutLe(next, header.size(), 8);
    PutLe(next, crc32_z(0, header.data(), header.size()), 4);
    // This CRC covers the 20 bytes of offset, size and header CRC, so they must be complete first;
    // 8 + 4 + 20 fills the 32 reserved bytes.
    PutLe(signature, crc32_z(0, next.data(), next.size()), 4);
    signature.insert(signature.end(), next.begin(), next.end());
    return sink.WriteAt(start, signature);
}

}  // namespace sevenzip

WriteResult WriteSevenZip(std::span<const Member> members, MemberOpener& opener, ByteSink& sink,
                          const SevenZipOptions& options) {
    WriteResult result;
    const uint64_t start = sink.Position();
    std::vector<uint8_t> signature(32, 0);
    if (!sink.Write(signature)) return {false, "cannot write the archive", {}, 0};

    MemberChain chain(members.size(), opener);
    uint64_t consumed = 0;
    if (!LzmaEncode(chain, sink, options.lzma, consumed)) {
        // The encoder returns false for either side; `failed` holding an index tells an unreadable
        // member from a sink that refused data.
        if (chain.failed != SIZE_MAX) {
            return {false, "cannot read " + Utf16ToUtf8(members[chain.failed].name), {}, 0};
        }
        return {false, "cannot write the archive", {}, 0};
    }
    // Measured before the header is written, while the sink's position still marks the end of the
    // packed data.
    const uint64_t pack_size = sink.Position() - start - 32;
    const auto header = BuildHeader(members, chain.stored, pack_size, LzmaProperties(options.lzma));
    if (!FinishArchive(sink, start, header)) return {false, "cannot write the archive", {}, 0};

    result.skipped = std::move(chain.skipped);
    result.stored = chain.stored.size();
    return result;
}

}  // namespace sz
