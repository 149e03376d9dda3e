/*
 * Turns the headers of a 7z archive into folders and entries, and decodes folders as streams.
 * ReadArchive checks the 32-byte start, loads the header it points at and unwraps packed headers
 * until a plain one appears, which ReadHeader parses. Layout and AssignStreams then tie folders to
 * packed bytes and entries to folders, and decoding relies on those links. OpenFolder chains
 * packed bytes, an unpacker and perhaps a filter; FolderWalker pulls from that chain, splits the
 * data into files and checks the CRCs.
 */
#include "sevenzip_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "filters.hpp"
#include "lzma_decoder.hpp"
#include "sevenzip_format.hpp"

namespace sz::sevenzip {
namespace {

constexpr std::array<uint8_t, 6> kSignature = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
// Limits the coders of a folder and, separately, its input and output streams, which keeps the
// per-stream lists in ReadFolder small whatever the header says.
constexpr uint64_t kMaxCoderStreams = 32;
// A packed header may hold many names that pack very well; beyond this share of the archive it
// is taken as hostile rather than decoded into memory.
constexpr uint64_t kHeaderExpansion = 128;
// Small headers get this allowance instead of the ratio: 1000 packed bytes may unpack to 1 MiB,
// not just 128000 bytes. Above 8192 packed bytes the ratio gives more and takes over.
constexpr uint64_t kHeaderFloor = uint64_t{1} << 20;
constexpr int kMaxHeaderNesting = 4;

uint32_t Crc(std::span<const uint8_t> data) {
    return static_cast<uint32_t>(crc32_z(0, data.data(), data.size()));
}

// Little-endian: the last byte is shifted in first, so 34 12 in hex gives 0x1234. An empty span
// gives zero, which is what Fixed returns after a fault.
uint64_t Le(std::span<const uint8_t> bytes) {
    uint64_t value = 0;
    for (size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

// Reads header fields; after the first fault every read yields zero and ok() stays false.
class Parser {
  public:
    explicit Parser(std::span<const uint8_t> data) : data_(data) {}

    bool Ok() const { return ok_; }
    uint64_t Left() const { return data_.size() - pos_; }
    // Moving to the end as well as clearing the flag leaves nothing to read, so later calls for
    // bytes fail too and the flag is never set again.
    void Fail() {
        ok_ = false;
        pos_ = data_.size();
    }

    uint8_t Byte() {
        if (pos_ >= data_.size()) {
            Fail();
            return 0;
        }
        return data_[pos_++];
    }

    // The leading one bits of the first byte tell how many bytes follow, lowest first, and its
    // remaining low bits become the top of the value. For 0x81 0x02, one byte follows: value is 2,
    // then the low six bits of 0x81, which are 1, go in at bit 8, giving 258. A first byte of 0xFF
    // means eight full bytes follow.
    uint64_t Number() {
        const uint8_t first = Byte();
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            const auto mask = static_cast<uint8_t>(0x80u >> i);
            if ((first & mask) == 0) {
                return value | (uint64_t{first & (mask - 1u)} << (8 * i));
            }
            value |= uint64_t{Byte()} << (8 * i);
        }
        return value;
    }

    std::span<const uint8_t> Bytes(uint64_t n) {
        if (n > Left()) {
            Fail();
            return {};
        }
        auto bytes = data_.subspan(pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        return bytes;
    }

    uint64_t Fixed(size_t bytes) { return Le(Bytes(bytes)); }

    // A count of items that each take at least one byte of what is left.
    uint64_t Count() {
        // This keeps a small header from asking for a huge list: a count of 1000 with 3 bytes left
        // is a fault, and the zero returned makes loops over it do nothing.
        const uint64_t n = Number();
        if (n > Left()) Fail();
        return ok_ ? n : 0;
    }

    void Skip() { Bytes(Number()); }

  private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Reads a bitmap with the highest bit of each byte first, so 0xA0 with n of 3 gives true, false,
// true. The bytes are claimed before the list is sized, so n cannot make it larger than the header
// has bits for. A fault gives an empty list.
std::vector<bool> Bits(Parser& p, uint64_t n) {
    std::vector<bool> bits;
    const auto bytes = p.Bytes((n + 7) / 8);
    if (!p.Ok()) return bits;
    bits.resize(n);
    for (uint64_t i = 0; i < n; ++i) bits[i] = ((uint32_t{bytes[i / 8]} << (i % 8)) & 0x80u) != 0;
    return bits;
}

// A nonzero first byte says that every item is defined and no bitmap follows; zero says the bitmap
// comes next.
std::vector<bool> Defined(Parser& p, uint64_t n) {
    if (p.Byte() != 0) return std::vector<bool>(p.Ok() ? n : 0, true);
    return Bits(p, n);
}

// n is bounded by the caller.
std::vector<std::optional<uint32_t>> Digests(Parser& p, uint64_t n) {
    const auto defined = Defined(p, n);
    std::vector<std::optional<uint32_t>> digests(defined.size());
    for (size_t i = 0; i < defined.size() && p.Ok(); ++i) {
        // Items without a digest take no bytes in the header, so reading one for them would shift
        // all later values.
        if (defined[i]) digests[i] = static_cast<uint32_t>(p.Fixed(4));
    }
    // Callers thus get either one slot for each item or none at all, never a half-filled list.
    if (!p.Ok()) digests.clear();
    return digests;
}

struct Streams {
    uint64_t pack_pos = 0;
    std::vector<uint64_t> pack_sizes;
    std::vector<Folder> folders;
};

// Streams are numbered through the whole folder, those of the first coder first. Each bind pair
// feeds one coder's input from another's output; inputs left unbound take packed bytes, and the
// one output left unbound is the folder's data. With two coders of one input and one output each,
// the pair (1, 0) leaves input 0 packed and output 1 as the data.
bool ReadFolder(Parser& p, Folder& f) {
    const uint64_t num_coders = p.Number();
    if (num_coders == 0 || num_coders > kMaxCoderStreams) return false;
    uint64_t total_in = 0;
    uint64_t total_out = 0;
    for (uint64_t i = 0; i < num_coders && p.Ok(); ++i) {
        Coder c;
        // The low four bits are the length of the id, 0x10 announces stream counts and 0x20
        // announces properties. So 0x23 means a three-byte id with properties and no counts.
        // Either of the top two bits makes the folder unreadable here.
        const uint8_t flags = p.Byte();
        if ((flags & 0xC0u) != 0) return false;
        const auto id = p.Bytes(flags & 0x0Fu);
        c.id.assign(id.begin(), id.end());
        if ((flags & 0x10u) != 0) {
            c.in_streams = p.Number();
            c.out_streams = p.Number();
        }
        if ((flags & 0x20u) != 0) {
            const auto props = p.Bytes(p.Number());
            c.properties.assign(props.begin(), props.end());
        }
        // Checked before adding, so the totals stay at 1024 or less and cannot wrap round before
        // they are tested below.
        if (c.in_streams > kMaxCoderStreams || c.out_streams > kMaxCoderStreams) return false;
        total_in += c.in_streams;
        total_out += c.out_streams;
        f.coders.push_back(std::move(c));
    }
    // The last test keeps num_packed from going below zero, which would wrap to a huge unsigned
    // count.
    if (!p.Ok() || total_out == 0 || total_in > kMaxCoderStreams || total_out > kMaxCoderStreams ||
        total_in < total_out - 1) {
        return false;
    }
    std::vector<bool> in_bound(total_in, false);
    std::vector<bool> out_bound(total_out, false);
    for (uint64_t i = 0; i + 1 < total_out; ++i) {
        const uint64_t in = p.Number();
        const uint64_t out = p.Number();
        // No stream may be bound twice. That makes the pairs use up total_out - 1 different
        // outputs, so exactly one is left for main_out.
        if (!p.Ok() || in >= total_in || out >= total_out || in_bound[in] || out_bound[out]) {
            return false;
        }
        in_bound[in] = out_bound[out] = true;
        f.bind_pairs.emplace_back(in, out);
    }
    const uint64_t num_packed = total_in - (total_out - 1);
    // A single packed stream is not written out, as it can only be the one input no pair has
    // bound. With several, their order matters and each is listed.
    if (num_packed == 1) {
        const auto free = std::find(in_bound.begin(), in_bound.end(), false);
        if (free == in_bound.end()) return false;
        f.packed_streams.push_back(static_cast<uint64_t>(free - in_bound.begin()));
    } else {
        for (uint64_t i = 0; i < num_packed; ++i) {
            const uint64_t in = p.Number();
            if (!p.Ok() || in >= total_in || in_bound[in]) return false;
            in_bound[in] = true;
            f.packed_streams.push_back(in);
        }
    }
    f.main_out = static_cast<size_t>(std::find(out_bound.begin(), out_bound.end(), false) -
                                     out_bound.begin());
    return p.Ok() && f.main_out < total_out;
}

// Splits each folder's data into files. On entry id is overwritten; on return it holds the id that
// follows this section, which ReadStreams expects to be its own end mark. Without counts, each
// folder holds one file.
bool ReadSubStreams(Parser& p, std::vector<Folder>& folders, uint64_t& id) {
    std::vector<uint64_t> counts(folders.size(), 1);
    id = p.Number();
    if (id == kNumUnPackStream) {
        uint64_t extra = 0;
        for (auto& count : counts) {
            count = p.Number();
            // Every file past a folder's first needs a size below, so the total is bounded.
            extra += count > 0 ? count - 1 : 0;
            // The limit on the single count is needed beside the one on the sum: a huge count
            // could wrap the sum to a small number, but fails the first test.
            if (!p.Ok() || count > p.Left() + 1 || extra > p.Left()) return false;
        }
        id = p.Number();
    }
    const bool have_sizes = id == kSize;
    for (size_t i = 0; i < folders.size(); ++i) {
        Folder& f = folders[i];
        if (counts[i] == 0) continue;
        if (counts[i] > 1 && !have_sizes) return false;
        uint64_t sum = 0;
        for (uint64_t j = 0; j + 1 < counts[i]; ++j) {
            const uint64_t size = p.Number();
            // The sum never exceeds the folder's size, so the subtraction cannot wrap, and
            // comparing against what remains avoids adding an unchecked size.
            if (!p.Ok() || size > f.UnpackSize() - sum) return false;
            sum += size;
            f.sizes.push_back(size);
        }
        // The last file's size is not stored but is what remains: in a folder of 100 bytes with
        // three files, listed sizes of 30 and 50 leave 20.
        f.sizes.push_back(f.UnpackSize() - sum);
    }
    if (have_sizes) id = p.Number();
    // A folder with one file and a known CRC lends it to that file, and the header lists no digest
    // for it. One such folder beside a folder of three files gives needed as 3.
    uint64_t needed = 0;
    for (auto& f : folders) {
        f.crcs.assign(f.sizes.size(), std::nullopt);
        if (f.sizes.size() == 1 && f.crc) {
            f.crcs[0] = f.crc;
        } else {
            needed += f.sizes.size();
        }
    }
    while (id != kEnd && p.Ok()) {
        if (id == kCrc) {
            const auto digests = Digests(p, needed);
            size_t next = 0;
            for (auto& f : folders) {
                // The same test as in the count above; if the two differed, digests would land on
                // the wrong files.
                if (f.sizes.size() == 1 && f.crc) continue;
                for (auto& crc : f.crcs) {
                    if (next < digests.size()) crc = digests[next++];
                }
            }
        } else {
            p.Skip();
        }
        id = p.Number();
    }
    if (!p.Ok()) return false;
    id = p.Number();
    return p.Ok();
}

// Reads the sections in their fixed order, each of which may be left out. The variable id always
// holds the type read last and not yet handled, so each section ends by fetching the next one.
// Success needs the end mark right after the last section.
bool ReadStreams(Parser& p, Streams& s) {
    uint64_t id = p.Number();
    if (id == kPackInfo) {
        s.pack_pos = p.Number();
        const uint64_t n = p.Count();
        id = p.Number();
        if (id == kSize) {
            for (uint64_t i = 0; i < n && p.Ok(); ++i) s.pack_sizes.push_back(p.Number());
            id = p.Number();
        } else if (n > 0) {
            return false;
        }
        while (id != kEnd && p.Ok()) {
            if (id == kCrc) {
                // Parsed for its length only: the CRCs of packed streams are dropped, since the
                // unpacked data is checked instead.
                Digests(p, n);
            } else {
                p.Skip();
            }
            id = p.Number();
        }
        id = p.Number();
    }
    if (id == kUnPackInfo) {
        if (p.Number() != kFolder) return false;
        const uint64_t n = p.Count();
        if (p.Byte() != 0) return false;  // folders kept elsewhere: never written that way
        for (uint64_t i = 0; i < n; ++i) {
            Folder f;
            if (!ReadFolder(p, f)) return false;
            s.folders.push_back(std::move(f));
        }
        if (p.Number() != kCodersUnPackSize) return false;
        for (auto& f : s.folders) {
            uint64_t outs = 0;
            for (const auto& c : f.coders) outs += c.out_streams;
            // Sizes follow all the folders, one for each output stream. ReadFolder holds outs to
            // 32, so the loop is short even after a fault, which the Ok test below the sections
            // then reports.
            for (uint64_t i = 0; i < outs; ++i) f.unpack_sizes.push_back(p.Number());
        }
        id = p.Number();
        while (id != kEnd && p.Ok()) {
            if (id == kCrc) {
                const auto digests = Digests(p, n);
                for (size_t i = 0; i < digests.size(); ++i) s.folders[i].crc = digests[i];
            } else {
                p.Skip();
            }
            id = p.Number();
        }
        id = p.Number();
    }
    if (!p.Ok()) return false;
    if (id == kSubStreamsInfo) {
        if (!ReadSubStreams(p, s.folders, id)) return false;
    } else {
        // With no section on files, each folder is one file and passes on its own size and CRC.
        for (auto& f : s.folders) {
            f.sizes = {f.UnpackSize()};
            f.crcs = {f.crc};
        }
    }
    return p.Ok() && id == kEnd;
}

// Fills one entry for each file from a run of properties, each holding one kind of value for all
// files. The names go one after another into a shared buffer that the entries point into. Which
// entries have data is settled last, when all properties are in.
bool ReadFiles(Parser& p, std::vector<Entry>& entries, std::vector<char16_t>& names) {
    const uint64_t n = p.Count();
    entries.resize(n);
    std::vector<bool> empty_stream(n, false);
    std::vector<bool> empty_file;
    std::vector<bool> anti;
    uint64_t num_empty = 0;
    while (p.Ok()) {
        const uint64_t type = p.Number();
        if (type == kEnd) break;
        // Each property gets a parser over just its own bytes, so a wrong length inside cannot run
        // into the next property, and bytes left over are passed by.
        Parser d(p.Bytes(p.Number()));
        if (!p.Ok()) return false;
        switch (type) {
            case kEmptyStream:
                empty_stream = Bits(d, n);
                // The two bitmaps below have one bit for each empty stream, not for each file, so
                // this count has to be known before they are read.
                num_empty = static_cast<uint64_t>(
                    std::count(empty_stream.begin(), empty_stream.end(), true));
                break;
            case kEmptyFile:
                empty_file = Bits(d, num_empty);
                break;
            case kAnti:
                anti = Bits(d, num_empty);
                break;
            case kName:
                // A second list could make the buffer move and leave the names already handed out
                // pointing at freed memory.
                if (d.Byte() != 0 || !names.empty()) return false;
                // Room for every character the property holds: the names never move once they
                // are pointed at.
                names.reserve(static_cast<size_t>(d.Left() / 2));
                for (auto& e : entries) {
                    // Each name ends in a zero character, which is not kept: a, 0, b, c, 0 is
                    // stored as abc, with views of length 1 at 0 and length 2 at 1. If the
                    // property ends early, Fixed returns zero, so the inner loop stops there too.
                    const size_t first = names.size();
                    while (d.Ok()) {
                        const auto c = static_cast<char16_t>(d.Fixed(2));
                        if (c == 0) break;
                        names.push_back(c);
                    }
                    e.name = std::u16string_view(names.data() + first, names.size() - first);
                }
                break;
            case kCTime:
            case kATime:
            case kMTime:
            case kAttributes: {
                // Times and attributes share one layout: which entries have a value, a byte that
                // must be zero, then values for those entries alone, eight bytes for a time and
                // four for attributes.
                const auto defined = Defined(d, n);
                if (d.Byte() != 0) return false;
                for (size_t i = 0; i < defined.size() && d.Ok(); ++i) {
                    if (!defined[i]) continue;
                    Entry& e = entries[i];
                    if (type == kAttributes) {
                        e.attributes = static_cast<uint32_t>(d.Fixed(4));
                        e.defined |= Entry::HasAttributes;
                    } else {
                        const uint64_t value = d.Fixed(8);
                        (type == kCTime ? e.ctime : type == kATime ? e.atime : e.mtime) = value;
                        e.defined |= type == kCTime   ? Entry::HasCTime
                                     : type == kATime ? Entry::HasATime
                                                      : Entry::HasMTime;
                    }
                }
                break;
            }
            default:
                break;  // padding, start positions, comments and the unknown carry nothing we keep
        }
        // Has to come before the lists are used: a bitmap that was cut short is empty here, and
        // indexing it in the last loop would run past its end.
        if (!d.Ok()) return false;
    }
    if (!p.Ok()) return false;
    // A property that was not given counts as false throughout, and the lists must reach num_empty
    // because k runs that far.
    empty_file.resize(num_empty, false);
    anti.resize(num_empty, false);
    // Counts empty streams only. If files 1 and 3 of four are empty, file 3 takes bit 1 of each
    // list, not bit 3.
    size_t k = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].has_stream = !empty_stream[i];
        if (empty_stream[i]) {
            entries[i].empty_file = empty_file[k];
            entries[i].anti = anti[k++];
        }
    }
    return true;
}

// Places the streams' packed data in the archive and links each folder to its packed streams.
// The streams are moved in: a folder of many files lists each one's size and CRC.
bool Layout(Streams&& s, uint64_t archive_size, Archive& a) {
    a.pack_sizes = std::move(s.pack_sizes);
    a.folders = std::move(s.folders);
    // Packed data is counted from the end of the 32-byte start. The subtraction needs an archive
    // of at least 32 bytes, which ReadArchive has checked.
    if (s.pack_pos > archive_size - 32) return false;
    uint64_t pos = 32 + s.pack_pos;
    for (const uint64_t size : a.pack_sizes) {
        // Since pos never passes the archive's end, the right side cannot wrap. With pack_pos at 0
        // and sizes 100 and 50, the offsets become 32 and 132.
        if (size > archive_size - pos) return false;
        a.pack_offsets.push_back(pos);
        pos += size;
    }
    size_t next = 0;
    for (auto& f : a.folders) {
        f.first_pack_stream = next;
        // Folders take packed streams in turn, as many as each one uses, so this also ensures that
        // first_pack_stream is a valid index for any folder with a packed stream.
        if (f.packed_streams.size() > a.pack_sizes.size() - next) return false;
        next += f.packed_streams.size();
    }
    return true;
}

// Walks entries and folder files in step and fails unless both run out together. Folders of 2, 0
// and 1 files and three entries with data give folder and substream (0, 0), (0, 1) and (2, 0).
bool AssignStreams(Archive& a) {
    size_t folder = 0;
    size_t sub = 0;
    auto skip_full = [&] {
        // A loop, as several folders without files may stand in a row.
        while (folder < a.folders.size() && sub == a.folders[folder].sizes.size()) {
            ++folder;
            sub = 0;
        }
    };
    for (auto& e : a.entries) {
        if (!e.has_stream) continue;
        skip_full();
        if (folder == a.folders.size()) return false;
        e.folder = folder;
        e.substream = sub++;
    }
    // The last entry leaves its folder full but not yet passed, so without this call a complete
    // match would look unfinished.
    skip_full();
    return folder == a.folders.size();
}

// Returns an empty string on success. The archive may be partly filled when it fails, so callers
// should use it only after an empty answer.
std::string ReadHeader(Parser& p, uint64_t archive_size, Archive& a) {
    const char* const damaged = "the archive header is damaged";
    uint64_t id = p.Number();
    if (id == kArchiveProperties) {
        while (p.Ok() && p.Number() != kEnd) p.Skip();
        id = p.Number();
    }
    if (id == kAdditionalStreamsInfo) {
        // Read only to get past them; nothing later refers to these streams.
        Streams ignored;
        if (!ReadStreams(p, ignored)) return damaged;
        id = p.Number();
    }
    Streams main;
    if (id == kMainStreamsInfo) {
        if (!ReadStreams(p, main)) return damaged;
        id = p.Number();
    }
    if (id == kFilesInfo) {
        // The entries hold views into a.names, which must stay in place for as long as their names
        // are used.
        if (!ReadFiles(p, a.entries, a.names)) return damaged;
        id = p.Number();
    }
    // Layout comes before AssignStreams because it moves the folders into the archive, where the
    // entries are matched against them.
    if (!p.Ok() || id != kEnd || !Layout(std::move(main), archive_size, a) || !AssignStreams(a)) {
        return damaged;
    }
    return {};
}

// Serves one range of the archive as a stream. Zero bytes with true means the range is used up,
// and the position moves only after a read has succeeded.
class PackedSource final : public ByteSource {
  public:
    PackedSource(ByteReader& in, uint64_t offset, uint64_t size)
        : in_(in), offset_(offset), left_(size) {}
    bool Read(std::span<uint8_t> buffer, size_t& got) override {
        got = static_cast<size_t>(std::min<uint64_t>(buffer.size(), left_));
        if (got > 0 && !in_.ReadAt(offset_, buffer.first(got))) return false;
        offset_ += got;
        left_ -= got;
        return true;
    }

  private:
    ByteReader& in_;
    uint64_t offset_;
    uint64_t left_;
};

// The Copy coder: the packed bytes are the data, and they must not end first.
class CopySource final : public ByteSource {
  public:
    CopySource(ByteSource& in, uint64_t size) : in_(in), left_(size) {}
    bool Read(std::span<uint8_t> buffer, size_t& got) override {
        got = 0;
        if (left_ == 0) return true;
        const auto want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), left_));
        // Zero bytes from the input while some are still owed means the packed data is too short,
        // which is a failure and not an end.
        if (!in_.Read(buffer.first(want), got) || got == 0) return false;
        left_ -= got;
        return true;
    }
    bool View(std::span<uint8_t> scratch, std::span<const uint8_t>& piece) override {
        piece = {};
        if (left_ == 0) return true;
        const auto want = static_cast<size_t>(std::min<uint64_t>(scratch.size(), left_));
        if (!in_.View(scratch.first(want), piece) || piece.empty()) return false;
        // Counts the piece actually handed over, which may be shorter than what was asked for.
        left_ -= piece.size();
        return true;
    }

  private:
    ByteSource& in_;
    uint64_t left_;
};

const std::vector<uint8_t> kLzmaId = {0x03, 0x01, 0x01};
const std::vector<uint8_t> kLzma2Id = {0x21};
const std::vector<uint8_t> kCopyId = {0x00};
const std::vector<uint8_t> kX86Id = {0x03, 0x03, 0x01, 0x03};
const std::vector<uint8_t> kDeltaId = {0x03};

bool SimpleCoder(const Coder& c) { return c.in_streams == 1 && c.out_streams == 1; }

bool Unpacker(const Coder& c) {
    return SimpleCoder(c) && (c.id == kLzmaId || c.id == kLzma2Id || c.id == kCopyId);
}

std::optional<FilterSetting> Filter(const Coder& c);

// In a folder of two coders, the one that filters: 7zz lists it second, ours too.
size_t FilterIndex(const Folder& f) { return Filter(f.coders[0]) ? 0 : 1; }
// The coder that takes the packed bytes: the only one, or the one beside the filter.
size_t UnpackerIndex(const Folder& f) {
    // The count is tested first because a lone coder has no filter beside it. With the filter
    // listed first, the unpacker is coder 1.
    return f.coders.size() == 1 || FilterIndex(f) == 1 ? 0 : 1;
}

std::optional<FilterSetting> Filter(const Coder& c) {
    if (!SimpleCoder(c)) return std::nullopt;
    if (c.id == kX86Id && c.properties.empty()) return FilterSetting{FilterKind::X86};
    if (c.id == kDeltaId && c.properties.size() == 1) {
        // The property byte holds the distance less one, so 3 means 4 and 255 means 256; widening
        // before the addition keeps 256 from wrapping to zero.
        return FilterSetting{FilterKind::Delta, uint32_t{c.properties[0]} + 1};
    }
    return std::nullopt;
}

// A folder's data from its packed bytes: unpacked by its last coder, then through its filter if
// any. Without a size (kUntilEnd) an LZMA2 stream ends at its end byte and stored bytes where
// the packed ones end.
class CodedSource final : public ByteSource {
  public:
    explicit CodedSource(ByteSource& packed) : packed_(packed) {}

    // Needs a folder that CanDecode has accepted: the filter's setting is taken below without a
    // test, and an id that is neither LZMA nor LZMA2 is treated as Copy.
    bool Start(const Folder& f, uint64_t size) {
        const size_t u = UnpackerIndex(f);
        const Coder& unpacker = f.coders[u];
        const bool until_end = size == LzmaReader::kUntilEnd;
        if (unpacker.id == kLzmaId) {
            if (until_end) return false;
            unpacked_ = LzmaReader::ForLzma(unpacker.properties, packed_, size);
        } else if (unpacker.id == kLzma2Id) {
            unpacked_ = LzmaReader::ForLzma2(unpacker.properties, packed_, size);
        } else if (until_end) {
            unpacked_ = std::make_unique<PassSource>(packed_);
        } else {
            unpacked_ = std::make_unique<CopySource>(packed_, size);
        }
        if (!unpacked_) return false;
        if (f.coders.size() == 2) {
            filtered_ = FilteredSource(*unpacked_, *Filter(f.coders[1 - u]), false);
        }
        return true;
    }

    bool Read(std::span<uint8_t> buffer, size_t& got) override {
        return (filtered_ ? filtered_ : unpacked_)->Read(buffer, got);
    }
    bool View(std::span<uint8_t> scratch, std::span<const uint8_t>& piece) override {
        return (filtered_ ? filtered_ : unpacked_)->View(scratch, piece);
    }

  private:
    class PassSource final : public ByteSource {
      public:
        explicit PassSource(ByteSource& in) : in_(in) {}
        bool Read(std::span<uint8_t> buffer, size_t& got) override { return in_.Read(buffer, got); }
        bool View(std::span<uint8_t> scratch, std::span<const uint8_t>& piece) override {
            return in_.View(scratch, piece);
        }

      private:
        ByteSource& in_;
    };

    ByteSource& packed_;
    // The filter reads from the unpacker. Members are destroyed in reverse order, so the filter
    // goes first and never outlives its input.
    std::unique_ptr<ByteSource> unpacked_;
    std::unique_ptr<ByteSource> filtered_;
};

// The folder's data, its packed bytes read from the archive.
class FolderSource final : public ByteSource {
  public:
    FolderSource(ByteReader& in, uint64_t offset, uint64_t pack_size)
        : packed_(in, offset, pack_size), coded_(packed_) {}

    // The output numbers equal the coder numbers, since CanDecode admits only coders with one
    // input and one output; that is why a coder's index can pick its size.
    bool Start(const Folder& f) { return coded_.Start(f, f.unpack_sizes[UnpackerIndex(f)]); }

    bool Read(std::span<uint8_t> buffer, size_t& got) override { return coded_.Read(buffer, got); }
    bool View(std::span<uint8_t> scratch, std::span<const uint8_t>& piece) override {
        return coded_.View(scratch, piece);
    }

  private:
    // Must be declared before coded_, which keeps a reference to it. For the same reason the
    // object has to stay where it was built, and OpenFolder makes it on the heap.
    PackedSource packed_;
    CodedSource coded_;
};

// Unpacks a packed header into memory. It builds a small archive of its own with a single folder,
// so that the same layout checks and walker serve headers and files alike.
bool DecodeHeader(ByteReader& in, Parser& p, std::vector<uint8_t>& out, std::string& error) {
    const uint64_t size = in.Size();
    Streams s;
    Archive a;
    if (!ReadStreams(p, s) || s.folders.size() != 1 || !Layout(std::move(s), size, a)) {
        error = "the archive header is damaged";
        return false;
    }
    const Folder& f = a.folders[0];
    if (!CanDecode(f)) {
        error = "the archive header is encrypted or packed by an unknown method";
        return false;
    }
    // CanDecode has made sure of one packed stream and Layout that it exists, so the index is
    // valid. The size is tested before any memory is set aside for it.
    if (f.UnpackSize() >
        std::max(kHeaderFloor, a.pack_sizes[f.first_pack_stream] * kHeaderExpansion)) {
        error = "the archive header is damaged";
        return false;
    }
    out.clear();
    out.reserve(
        static_cast<size_t>(f.UnpackSize()));  // bounded above; grown, it would be held twice
    FolderWalker walker(in, a, 0);
    std::vector<uint8_t> buffer(size_t{1} << 16);
    while (true) {
        size_t got = 0;
        size_t sub = 0;
        if (!walker.Next(buffer, got, sub, error)) {
            // Replaces the walker's message, which speaks of archive data, with one that names the
            // header.
            error = "the archive header is damaged";
            return false;
        }
        if (got == 0) return true;
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    }
}

}  // namespace

// A folder that cannot be opened leaves source_ null; a constructor has no result to return, so
// the first call of Next reports it.
FolderWalker::FolderWalker(ByteReader& in, const Archive& archive, size_t folder)
    : folder_(archive.folders[folder]), source_(OpenFolder(in, archive, folder)) {
    left_ = folder_.sizes.empty() ? 0 : folder_.sizes[0];
}

FolderWalker::~FolderWalker() = default;

// Gives out the next bytes of one file, never of two, and the file's number. Zero bytes with true
// means the folder has ended and its CRCs agree. The buffer must not be empty, since a read of
// zero bytes is taken as the end of the data. If each read fills its request, files of 5, 0 and 3
// bytes give 5 bytes for file 0, 3 for file 2, then the end.
bool FolderWalker::Next(std::span<uint8_t> buffer, size_t& got, size_t& file, std::string& error) {
    got = 0;
    if (!source_) {
        error = "the archive uses a method this program cannot decode";
        return false;
    }
    while (true) {
        const size_t count = folder_.sizes.size();
        // A file's CRC is tested on the call after the one that gave its last bytes. A caller
        // therefore holds bytes not yet checked until a later call succeeds, and must go on to the
        // end to have all of them checked. Empty files are passed here without a read.
        if (sub_ < count && left_ == 0) {
            if (folder_.crcs[sub_] && *folder_.crcs[sub_] != crc_) {
                error = "the archive data is damaged (CRC mismatch)";
                return false;
            }
            crc_ = 0;
            if (++sub_ < count) left_ = folder_.sizes[sub_];
            continue;
        }
        // Past the last file reading goes on with the whole buffer, so that the folder's end is
        // reached and its own CRC can be compared.
        const uint64_t want = sub_ < count ? left_ : buffer.size();
        size_t n = 0;
        if (!source_->Read(
                buffer.first(static_cast<size_t>(std::min<uint64_t>(want, buffer.size()))), n)) {
            error = "the archive data is damaged";
            return false;
        }
        if (n == 0) {
            // The data ended inside a file, whose size promised more.
            if (sub_ < count) {
                error = "the archive data is damaged";
                return false;
            }
            if (folder_.crc && *folder_.crc != folderCrc_) {
                error = "the archive data is damaged (CRC mismatch)";
                return false;
            }
            return true;
        }
        folderCrc_ = static_cast<uint32_t>(crc32_z(folderCrc_, buffer.data(), n));
        if (sub_ == count) continue;  // bytes past the last file count only for the folder
        crc_ = static_cast<uint32_t>(crc32_z(crc_, buffer.data(), n));
        left_ -= n;
        got = n;
        file = sub_;
        return true;
    }
}

// The gate before any decoding: the code that builds the chain indexes coders and takes filter
// settings on the strength of these tests.
bool CanDecode(const Folder& folder) {
    if (folder.packed_streams.size() != 1) return false;
    if (folder.coders.size() == 1) return Unpacker(folder.coders[0]);
    // An unpacker feeding one filter: the filter's input bound to the unpacker's output, the
    // unpacker's input packed, the filter's output the data. Filters keep the size.
    if (folder.coders.size() != 2 || folder.bind_pairs.size() != 1) return false;
    const size_t u = FilterIndex(folder) == 0 ? 1 : 0;
    const size_t f = 1 - u;
    // FilterIndex answers 1 even when neither coder filters, so both roles are tested here. Once
    // both are known to have one input and one output, stream numbers equal coder numbers, and the
    // pair can be compared with f and u directly.
    return Filter(folder.coders[f]) && Unpacker(folder.coders[u]) &&
           folder.bind_pairs[0] == std::pair<uint64_t, uint64_t>{f, u} &&
           folder.packed_streams[0] == u && folder.main_out == f &&
           folder.unpack_sizes.size() == 2 && folder.unpack_sizes[0] == folder.unpack_sizes[1];
}

// Returns null both for an unknown method and for properties the unpacker refuses. The reader must
// outlive the source, which reads from it on demand.
std::unique_ptr<ByteSource> OpenFolder(ByteReader& in, const Archive& archive, size_t folder) {
    const Folder& f = archive.folders[folder];
    if (!CanDecode(f)) return nullptr;
    auto source = std::make_unique<FolderSource>(in, archive.pack_offsets[f.first_pack_stream],
                                                 archive.pack_sizes[f.first_pack_stream]);
    if (!source->Start(f)) return nullptr;
    return source;
}

// Decodes the folder and drops the bytes, as the walker makes its CRC checks while reading. An
// empty string means that the end was reached without a fault.
std::string CheckFolder(ByteReader& in, const Archive& archive, size_t folder) {
    FolderWalker walker(in, archive, folder);
    std::vector<uint8_t> buffer(size_t{1} << 16);
    std::string error;
    while (true) {
        size_t got = 0;
        size_t sub = 0;
        if (!walker.Next(buffer, got, sub, error)) return error;
        if (got == 0) return {};
    }
}

// Like OpenFolder, but the caller supplies the packed bytes and must keep that source alive. The
// size may be kUntilEnd, except for LZMA, which then gives null.
std::unique_ptr<ByteSource> OpenCoded(ByteSource& packed, const Folder& folder, uint64_t size) {
    if (folder.packed_streams.size() != 1 || !CanDecode(folder)) return nullptr;
    auto source = std::make_unique<CodedSource>(packed);
    if (!source->Start(folder, size)) return nullptr;
    return source;
}

bool CopyRange(ByteReader& in, uint64_t offset, uint64_t size, ByteSink& out) {
    // At most 1 MiB is held at once, so 2.5 MiB goes out in three writes. A size of zero makes an
    // empty buffer, writes nothing and succeeds. After a failure the sink may already have earlier
    // chunks.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(size, uint64_t{1} << 20)));
    while (size > 0) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(size, buffer.size()));
        const std::span<uint8_t> chunk(buffer.data(), n);
        if (!in.ReadAt(offset, chunk) || !out.Write(chunk)) return false;
        offset += n;
        size -= n;
    }
    return true;
}

std::string ReadArchive(ByteReader& in, Archive& archive) {
    archive = {};
    const uint64_t size = in.Size();
    std::array<uint8_t, 32> start{};
    if (size < start.size() || !in.ReadAt(0, start) ||
        !std::equal(kSignature.begin(), kSignature.end(), start.begin())) {
        return "not a 7z archive";
    }
    if (start[6] != 0) return "the archive has an unknown format version";
    // The CRC stored in bytes 8 to 11 covers the 20 bytes after it, which hold the place, size and
    // CRC of the header, so these are checked before being used.
    if (Crc(std::span(start).subspan(12)) != Le(std::span(start).subspan(8, 4))) {
        return "the archive is damaged (start header CRC mismatch)";
    }
    const uint64_t next_offset = Le(std::span(start).subspan(12, 8));
    const uint64_t next_size = Le(std::span(start).subspan(20, 8));
    const auto next_crc = static_cast<uint32_t>(Le(std::span(start).subspan(28, 4)));
    // No header at all is a valid archive without files, and the cleared archive is the answer.
    if (next_size == 0) return {};
    // Subtracting step by step keeps large values from wrapping. In an archive of 1000 bytes, an
    // offset of 900 leaves 68, so a header of 100 is refused.
    if (next_offset > size - 32 || next_size > size - 32 - next_offset) {
        return "the archive is truncated";
    }
    std::vector<uint8_t> header(static_cast<size_t>(next_size));
    if (!in.ReadAt(32 + next_offset, header)) return "the archive cannot be read";
    if (Crc(header) != next_crc) return "the archive is damaged (header CRC mismatch)";
    // A plain header may lie under at most four packed ones; the limit ends a chain that would go
    // on unpacking into further packed headers.
    for (int nesting = 0; nesting <= kMaxHeaderNesting; ++nesting) {
        Parser p(header);
        const uint64_t id = p.Number();
        if (id == kHeader) return ReadHeader(p, size, archive);
        if (id != kEncodedHeader) return "the archive header is damaged";
        std::vector<uint8_t> decoded;
        std::string error;
        if (!DecodeHeader(in, p, decoded, error)) return error;
        // The parser still views the old bytes, so this must be the last step of the round; the
        // next round makes a new parser.
        header = std::move(decoded);
    }
    return "the archive header is damaged";
}

}  // namespace sz::sevenzip
