/*
 * Reads LZH archives member by member, from untrusted bytes to decoded paths and checked data.
 * ReadMemberHeader turns the bytes at an offset into a MemberHeader, which ReadMemberData then
 * uses to find, unpack and check the contents. VerifyArchive drives both over a whole archive,
 * moving on by each header's length until the end marker, and compares what it finds with a list
 * of expected members. Failures come back as status values or message text.
 */
#include "lha/reader.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "lha/crc16.hpp"
#include "lha/lh5.hpp"
#include "lha/memory_io.hpp"

namespace lha {
namespace {

unsigned Get16(const std::uint8_t* p) { return p[0] | (unsigned{p[1]} << 8); }

std::uint64_t Get32(const std::uint8_t* p) {
    return p[0] | (std::uint64_t{p[1]} << 8) | (std::uint64_t{p[2]} << 16) |
           (std::uint64_t{p[3]} << 24);
}

std::uint64_t Get64(const std::uint8_t* p) { return Get32(p) | (Get32(p + 4) << 32); }

// The view points into the caller's buffer and copies nothing, so a caller that keeps the text
// must copy it, as the assign calls below do.
std::string_view Chars(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// An odd last byte is dropped: 5 bytes give two units.
std::u16string Utf16Le(std::span<const std::uint8_t> bytes) {
    std::u16string out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        out.push_back(static_cast<char16_t>(Get16(bytes.data() + i)));
    }
    return out;
}

// The name fields as the header gives them, before they are decoded.
struct RawNames {
    std::string name;
    std::string folder;
    bool has_wide_name = false;
    bool has_wide_folder = false;
    std::u16string wide_name;
    std::u16string wide_folder;
};

// Tries the surest reading first: the code page the header names, then UTF-8 if the bytes are well
// formed, then the codec's own page. A code page of 0, or one the codec does not know, falls
// through to the guesses. The last line makes sure some name always comes back.
std::u16string DecodeField(std::string_view bytes, std::uint32_t code_page,
                           const NameCodec& codec) {
    if (code_page == kUtf8CodePage) return Utf8ToUtf16(bytes);
    if (code_page != 0) {
        if (auto decoded = codec.FromCodePage(code_page, bytes)) return *decoded;
    }
    if (IsWellFormedUtf8(bytes)) return Utf8ToUtf16(bytes);
    if (auto decoded = codec.FromCodePage(codec.CodePage(), bytes)) return *decoded;
    return Utf8ToUtf16(bytes);
}

// A name field in a code page: 0xFF separates folders (it is no character of the code pages
// names are written in); each part is decoded on its own.
std::u16string DecodePath(std::string_view bytes, std::uint32_t code_page, const NameCodec& codec) {
    std::u16string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = bytes.find('\xFF', start);
        // For the last part end is npos, so the count is huge and substr cuts it to what is left.
        out += DecodeField(bytes.substr(start, end - start), code_page, codec);
        if (end == std::string_view::npos) break;
        out.push_back(u'\\');
        start = end + 1;
    }
    return out;
}

// Brings '/' and the wide separator 0xFFFF to a backslash, then puts exactly one between folder
// and name. Folder "a/b/" with name "c" gives "a\b\c"; a folder of separators alone vanishes,
// leaving just "c".
std::string JoinPath(std::u16string folder, std::u16string name) {
    for (char16_t& c : folder) {
        if (c == u'/' || c == 0xFFFF) c = u'\\';
    }
    for (char16_t& c : name) {
        if (c == u'/' || c == 0xFFFF) c = u'\\';
    }
    while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
    if (!folder.empty() && !name.empty()) folder.push_back(u'\\');
    return Utf16ToUtf8(folder + name);
}

// Passes bytes on while keeping a running CRC and count of them, so data is checked as it streams
// by. With a null out it only measures, which lets a member be tested without storing it. The sink
// does not own out.
class CrcSink final : public ByteSink {
  public:
    explicit CrcSink(ByteSink* out) : out_(out) {}
    bool Write(std::span<const std::uint8_t> bytes) override {
        crc_ = Crc16(bytes, crc_);
        count_ += bytes.size();
        return out_ == nullptr || out_->Write(bytes);
    }
    std::uint16_t Crc() const { return crc_; }
    std::uint64_t Count() const { return count_; }

  private:
    ByteSink* out_;
    std::uint16_t crc_ = 0;
    std::uint64_t count_ = 0;
};

}  // namespace

// Works in stages: 22 bytes to learn the level and size, then the whole header, then the chain of
// extensions, which may override earlier fields, and last the sizes and the path. The header
// fields are complete only when the status is Member.
HeaderResult ReadMemberHeader(RandomAccessInput& archive, std::uint64_t offset, std::uint64_t size,
                              const NameCodec& codec) {
    HeaderResult result;
    auto fail = [&](HeaderStatus status, const char* why) {
        result.status = status;
        result.error = why;
        return result;
    };
    auto damaged = [&] { return fail(HeaderStatus::Damaged, "a header is damaged"); };
    // This test also keeps size - offset from wrapping in the checks that follow.
    if (offset >= size) return fail(HeaderStatus::Damaged, "the archive has no end marker");
    std::uint8_t first = 0;
    if (!archive.ReadAt(offset, {&first, 1})) {
        return fail(HeaderStatus::ReadFailed, "cannot read the archive");
    }
    // The end marker is a single zero byte, so it is looked for before 22 bytes are demanded. Byte
    // 0 is also the low byte of a level 2 size, so a header of that level cannot have a size that
    // is a multiple of 256.
    if (first == 0) {
        result.status = HeaderStatus::End;
        return result;
    }
    if (size - offset < 22) return fail(HeaderStatus::Damaged, "the archive ends inside a header");
    std::vector<std::uint8_t> h(22);
    if (!archive.ReadAt(offset, h))
        return fail(HeaderStatus::ReadFailed, "cannot read the archive");
    if (h[2] != '-' || h[6] != '-') {
        return fail(HeaderStatus::Damaged, "not an archive in the LZH format");
    }
    MemberHeader& m = result.header;
    const unsigned level = h[20];
    std::uint64_t header_size = 0;
    if (level == 2) {
        header_size = Get16(h.data());
    } else if (level <= 1) {
        // The size byte leaves out itself and the checksum byte, hence the 2.
        header_size = std::uint64_t{h[0]} + 2;
    } else {
        return fail(HeaderStatus::Damaged, "the archive uses an unsupported header level");
    }
    // The least size that keeps the fixed-position reads below inside h. Level 0 needs 22 bytes,
    // the name and a 2-byte CRC; level 1 adds an OS byte and a 2-byte extension size. A 5-letter
    // name therefore needs 29 bytes in level 0 and 32 in level 1.
    const std::uint64_t smallest = level == 2 ? 26 : 24 + h[21] + (level == 1 ? 3u : 0u);
    if (header_size < smallest || header_size > size - offset) return damaged();
    h.resize(static_cast<std::size_t>(header_size));
    if (!archive.ReadAt(offset, h))
        return fail(HeaderStatus::ReadFailed, "cannot read the archive");

    m.offset = offset;
    m.level = level;
    std::memcpy(m.method, h.data() + 2, 5);
    // Kept in a local because extension 0x42 can replace it and level 1 still has to take the
    // extensions off it.
    std::uint64_t packed = Get32(h.data() + 7);
    m.original_size = Get32(h.data() + 11);
    RawNames names;
    std::size_t next = 0;
    std::uint64_t ext_offset = 0;  // of the next extension, from the header's start
    if (level == 2) {
        m.crc = static_cast<std::uint16_t>(Get16(h.data() + 21));
        m.os_id = h[23];
        m.time_kind = TimeKind::Unix;
        m.time = static_cast<std::int64_t>(Get32(h.data() + 15));
        m.attributes = 0x20;
        next = Get16(h.data() + 24);
        ext_offset = 26;
    } else {
        std::uint8_t sum = 0;
        // A sum modulo 256 that starts at byte 2, since bytes 0 and 1 hold the size and the sum
        // itself.
        for (std::size_t i = 2; i < h.size(); ++i) sum = static_cast<std::uint8_t>(sum + h[i]);
        if (sum != h[1]) return damaged();
        const std::size_t name_length = h[21];
        names.name.assign(Chars({h.data() + 22, name_length}));
        m.crc = static_cast<std::uint16_t>(Get16(h.data() + 22 + name_length));
        m.time_kind = TimeKind::Dos;
        m.time = static_cast<std::int64_t>(Get32(h.data() + 15));
        m.attributes = h[19];
        // Level 0 leaves next at 0, so the extension loop does not run for it.
        if (level == 1) {
            m.os_id = h[24 + name_length];
            next = Get16(h.data() + header_size - 2);
            ext_offset = header_size;
        }
    }
    // Level 2 keeps the extensions inside the header; level 1 puts them after it, counted in the
    // data size.
    std::uint64_t ext_total = 0;
    std::optional<std::uint16_t> header_crc;
    std::size_t header_crc_at = 0;
    // Each extension is a type byte, its data and the 2-byte size of the next one, with 0 ending
    // the chain. The size counts all of these, so 3 is the smallest and a size of 8 carries 5 data
    // bytes. Because every round advances by at least 3 within checked bounds, the loop must end.
    while (next != 0) {
        if (next < 3) return damaged();
        std::vector<std::uint8_t> ext(next);
        if (level == 2) {
            if (ext_offset + next > header_size) return damaged();
            std::memcpy(ext.data(), h.data() + ext_offset, next);
        } else if (next > size - offset - ext_offset) {
            return damaged();
        } else if (!archive.ReadAt(offset + ext_offset, ext)) {
            return fail(HeaderStatus::ReadFailed, "cannot read the archive");
        }
        const std::span<const std::uint8_t> data(ext.data() + 1, next - 3);
        switch (ext[0]) {
            case 0x00:
                // As in the other cases with a length test, an extension too short for its fields
                // is skipped rather than treated as damage.
                if (data.size() >= 2) {
                    header_crc = static_cast<std::uint16_t>(Get16(data.data()));
                    // The position skips the type byte. It is an index into h only for level 2,
                    // where extensions lie inside the header, so only that level uses it later.
                    header_crc_at = static_cast<std::size_t>(ext_offset) + 1;
                }
                break;
            case 0x01:
                names.name.assign(Chars(data));
                break;
            case 0x02:
                names.folder.assign(Chars(data));
                break;
            case 0x40:
                if (data.size() >= 2) m.attributes = static_cast<std::uint16_t>(Get16(data.data()));
                break;
            case 0x41:
                if (data.size() >= 24) {
                    m.time_kind = TimeKind::Windows;
                    // Takes the second of three 8-byte times, capped so that it stays positive as
                    // a signed value.
                    m.time = static_cast<std::int64_t>(
                        std::min<std::uint64_t>(Get64(data.data() + 8), INT64_MAX));
                }
                break;
            case 0x42:
                if (data.size() >= 16) {
                    // The 64-bit sizes replace both 32-bit ones from the fixed header.
                    packed = Get64(data.data());
                    m.original_size = Get64(data.data() + 8);
                }
                break;
            case 0x44:
                names.has_wide_name = true;
                names.wide_name = Utf16Le(data);
                break;
            case 0x45:
                names.has_wide_folder = true;
                names.wide_folder = Utf16Le(data);
                break;
            case 0x46:
                if (data.size() >= 4) m.code_page = static_cast<std::uint32_t>(Get32(data.data()));
                break;
            case 0x54:
                // A Windows time wins whichever of the two extensions comes first.
                if (data.size() >= 4 && m.time_kind != TimeKind::Windows) {
                    m.time_kind = TimeKind::Unix;
                    m.time = static_cast<std::int64_t>(Get32(data.data()));
                }
                break;
            default:
                break;
        }
        ext_offset += next;
        ext_total += next;
        next = Get16(ext.data() + next - 2);
    }
    if (level == 2 && header_crc) {
        std::vector<std::uint8_t> copy = h;
        // The stored CRC covers the header with its own two bytes as zero, so they are cleared in
        // a copy before the sum is compared.
        copy[header_crc_at] = 0;
        copy[header_crc_at + 1] = 0;
        if (Crc16(copy) != *header_crc) return damaged();
    }
    if (level == 1) {
        // If packed is 100 and the extensions take 30, 70 bytes are data and the header grows by
        // 30. A larger extension total would wrap the subtraction.
        if (ext_total > packed) return damaged();
        packed -= ext_total;
        header_size += ext_total;
    }
    // Compared before adding: a 64-bit size could wrap the sum round to a small length.
    if (packed > size - offset - header_size) {
        return fail(HeaderStatus::Damaged, "the archive ends inside a member");
    }
    m.packed_size = packed;
    m.data_offset = offset + header_size;
    m.length = header_size + packed;
    m.folder = std::memcmp(m.method, "-lhd-", 5) == 0;
    // Names are decoded only now because the code page extension may come after them in the chain.
    // A wide field wins over its code page form.
    std::u16string folder =
        names.has_wide_folder ? names.wide_folder : DecodePath(names.folder, m.code_page, codec);
    std::u16string name =
        names.has_wide_name ? names.wide_name : DecodePath(names.name, m.code_page, codec);
    m.path = JoinPath(std::move(folder), std::move(name));
    // Some writers end a folder entry's name with a separator; one spelling serves every lookup.
    while (m.folder && !m.path.empty() && m.path.back() == '\\') m.path.pop_back();
    result.status = HeaderStatus::Member;
    return result;
}

// Unpacks one member into out, or just tests it when out is null. Bytes reach out before the CRC
// is known, so after any status but Good the caller may hold partial or wrong output.
DataStatus ReadMemberData(RandomAccessInput& archive, const MemberHeader& member, ByteSink* out) {
    const std::string_view method(member.method, 5);
    CrcSink sink(out);
    RangeSource source(archive, member.data_offset, member.packed_size);
    // A folder entry has no contents, so only its stated size is checked.
    if (method == "-lhd-") {
        return member.original_size == 0 ? DataStatus::Good : DataStatus::Damaged;
    }
    unsigned window_bits = 0;
    if (method == "-lh5-") {
        window_bits = 13;
    } else if (method == "-lh6-") {
        window_bits = 15;
    } else if (method == "-lh7-") {
        window_bits = 16;
    } else if (method != "-lh0-" && method != "-lz4-") {
        return DataStatus::Unsupported;
    }
    // Zero bits marks the stored methods, whose bytes are copied as they are and so must have
    // equal packed and original sizes.
    if (window_bits == 0) {
        if (member.packed_size != member.original_size) return DataStatus::Damaged;
        // At most 65,536 bytes are held at a time: a 100-byte member gets a 100-byte buffer, a 1
        // MB one is read in pieces.
        const auto size =
            static_cast<std::size_t>(std::min<std::uint64_t>(member.packed_size, 1u << 16));
        const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        while (true) {
            auto n = source.Read({buffer.get(), size});
            if (!n) return DataStatus::ReadFailed;
            if (*n == 0) break;
            if (!sink.Write({buffer.get(), *n})) return DataStatus::WriteFailed;
        }
    } else {
        switch (Lh5Decode(source, member.original_size, window_bits, &sink)) {
            case Lh5Status::Good:
                break;
            case Lh5Status::Damaged:
                return DataStatus::Damaged;
            case Lh5Status::ReadFailed:
                return DataStatus::ReadFailed;
            case Lh5Status::WriteFailed:
                return DataStatus::WriteFailed;
        }
    }
    // The length is compared first, so output of the wrong size is reported as damage and not as a
    // CRC error.
    if (sink.Count() != member.original_size) return DataStatus::Damaged;
    return sink.Crc() == member.crc ? DataStatus::Good : DataStatus::BadCrc;
}

// The text is a string literal, so nobody frees it. VerifyArchive puts it after the member's path.
const char* DataStatusText(DataStatus status) {
    switch (status) {
        case DataStatus::Good:
            return "good";
        case DataStatus::BadCrc:
            return "CRC error";
        case DataStatus::Damaged:
            return "damaged data";
        case DataStatus::Unsupported:
            return "unsupported method";
        case DataStatus::ReadFailed:
            return "cannot read the archive";
        case DataStatus::WriteFailed:
            return "cannot write the file";
    }
    return "unknown";
}

// Returns an empty string when the archive matches, else a message about the first difference.
// Members must come in the same order as in expected, since they are paired by position.
std::string VerifyArchive(RandomAccessInput& archive, const std::vector<ExpectedMember>& expected,
                          const NameCodec& codec) {
    const auto size = archive.Size();
    if (!size) return "cannot read the archive";
    std::uint64_t offset = 0;
    for (std::size_t i = 0;; ++i) {
        HeaderResult r = ReadMemberHeader(archive, offset, *size, codec);
        if (r.status == HeaderStatus::End) {
            // i cannot exceed expected.size() here, because a surplus member returns below before
            // i grows. When the two differ, expected[i] therefore exists.
            if (i != expected.size()) {
                return "member " + std::to_string(i + 1) + " (" + expected[i].path + ") is missing";
            }
            // The marker must be the archive's last byte: found at offset 500, it needs a size of
            // 501.
            if (offset + 1 != *size) return "there are bytes after the end marker";
            return {};
        }
        if (r.status != HeaderStatus::Member) {
            return "member " + std::to_string(i + 1) + ": " + r.error;
        }
        const MemberHeader& m = r.header;
        if (i >= expected.size()) return m.path + ": a member that was not meant to be there";
        const ExpectedMember& e = expected[i];
        if (m.path != e.path) return e.path + ": its header reads back as " + m.path;
        if (m.folder != e.folder) return e.path + ": stored with the wrong kind";
        if (m.original_size != e.original_size) return e.path + ": its size reads back wrong";
        if (m.crc != e.crc) return e.path + ": its CRC reads back wrong";
        // The data is unpacked without being kept, and only after the cheaper header comparisons
        // have passed.
        if (const DataStatus s = ReadMemberData(archive, m, nullptr); s != DataStatus::Good) {
            return e.path + ": " + DataStatusText(s);
        }
        // The length covers header, extensions and data, so this lands on the next header or the
        // end marker.
        offset += m.length;
    }
}

}  // namespace lha
