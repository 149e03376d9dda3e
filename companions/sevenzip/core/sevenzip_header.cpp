#include "sevenzip_header.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>

#include "sevenzip_format.hpp"
#include "sevenzip_kinds.hpp"

namespace sz::sevenzip {
namespace {

constexpr size_t kSignatureHeaderSize = 32;
// Below this a packed header would not be smaller: it costs its own description.
constexpr size_t kPackHeaderFrom = 128;
constexpr uint32_t kHeaderChainDepth = 16;
constexpr uint32_t kHeaderNiceLength = 64;

// All defined as one byte, otherwise the bit vector.
void PutDefined(std::vector<uint8_t>& out, const std::vector<bool>& defined) {
    if (std::find(defined.begin(), defined.end(), false) == defined.end()) {
        out.push_back(1);
        return;
    }
    out.push_back(0);
    const auto bits = BitVector(defined);
    out.insert(out.end(), bits.begin(), bits.end());
}

void PutFolder(std::vector<uint8_t>& h, const Folder& f) {
    PutNumber(h, f.coders.size());
    for (const auto& c : f.coders) {
        const bool complex = c.in_streams != 1 || c.out_streams != 1;
        h.push_back(static_cast<uint8_t>(c.id.size() | (complex ? 0x10u : 0u) |
                                         (c.properties.empty() ? 0u : 0x20u)));
        h.insert(h.end(), c.id.begin(), c.id.end());
        if (complex) {
            PutNumber(h, c.in_streams);
            PutNumber(h, c.out_streams);
        }
        if (!c.properties.empty()) {
            PutNumber(h, c.properties.size());
            h.insert(h.end(), c.properties.begin(), c.properties.end());
        }
    }
    for (const auto& [in, out] : f.bind_pairs) {
        PutNumber(h, in);
        PutNumber(h, out);
    }
    if (f.packed_streams.size() > 1) {
        for (const uint64_t in : f.packed_streams) PutNumber(h, in);
    }
}

void PutStreamsInfo(std::vector<uint8_t>& h, const HeaderContent& content) {
    const auto& folders = content.folders;
    h.push_back(kMainStreamsInfo);
    h.push_back(kPackInfo);
    PutNumber(h, 0);
    PutNumber(h, content.pack_sizes.size());
    h.push_back(kSize);
    for (const uint64_t size : content.pack_sizes) PutNumber(h, size);
    h.push_back(kEnd);

    h.push_back(kUnPackInfo);
    h.push_back(kFolder);
    PutNumber(h, folders.size());
    h.push_back(0);  // not external
    for (const auto& f : folders) PutFolder(h, f);
    h.push_back(kCodersUnPackSize);
    for (const auto& f : folders) {
        for (const uint64_t size : f.unpack_sizes) PutNumber(h, size);
    }
    std::vector<bool> defined(folders.size());
    for (size_t i = 0; i < folders.size(); ++i) defined[i] = folders[i].crc.has_value();
    if (std::find(defined.begin(), defined.end(), true) != defined.end()) {
        h.push_back(kCrc);
        PutDefined(h, defined);
        for (const auto& f : folders) {
            if (f.crc) PutLe(h, *f.crc, 4);
        }
    }
    h.push_back(kEnd);

    h.push_back(kSubStreamsInfo);
    h.push_back(kNumUnPackStream);
    for (const auto& f : folders) PutNumber(h, f.sizes.size());
    // The last file's size is what its folder leaves; a folder of one file lists none.
    if (std::any_of(folders.begin(), folders.end(),
                    [](const Folder& f) { return f.sizes.size() > 1; })) {
        h.push_back(kSize);
        for (const auto& f : folders) {
            for (size_t i = 0; i + 1 < f.sizes.size(); ++i) PutNumber(h, f.sizes[i]);
        }
    }
    // Files of a folder with its own CRC and a single file are covered by the folder's.
    defined.clear();
    std::vector<uint32_t> crcs;
    for (const auto& f : folders) {
        if (f.sizes.size() == 1 && f.crc) continue;
        for (const auto& crc : f.crcs) {
            defined.push_back(crc.has_value());
            if (crc) crcs.push_back(*crc);
        }
    }
    if (!crcs.empty()) {
        h.push_back(kCrc);
        PutDefined(h, defined);
        for (const uint32_t crc : crcs) PutLe(h, crc, 4);
    }
    h.push_back(kEnd);
    h.push_back(kEnd);
}

// An entry's optional field: ctime, atime and attributes of a member are left out, as the
// archive's readers restore only what is stored.
std::optional<uint64_t> Time(const HeaderContent& content, const EntrySource& e, uint8_t id) {
    if (e.member)
        return id == kMTime ? std::optional(content.members[e.index].mtime) : std::nullopt;
    return content.old[e.index].Time(id == kCTime   ? Entry::HasCTime
                                     : id == kATime ? Entry::HasATime
                                                    : Entry::HasMTime);
}

std::optional<uint32_t> Attributes(const HeaderContent& content, const EntrySource& e) {
    if (e.member) return content.members[e.index].attributes;
    return content.old[e.index].Attributes();
}

std::optional<uint64_t> Field(const HeaderContent& content, const EntrySource& e, uint8_t id) {
    if (id == kAttributes) return Attributes(content, e);
    return Time(content, e, id);
}

std::u16string_view NameOf(const HeaderContent& content, const EntrySource& e) {
    return e.member ? std::u16string_view(content.members[e.index].name)
                    : std::u16string_view(content.old[e.index].name);
}

// The header made piece by piece as the encoder takes it: the folders' part at once, then the
// names, times and attributes of a few entries at a time. The header of many small files is
// never held whole, nor beside its coder.
class HeaderSource final : public ByteSource {
  public:
    explicit HeaderSource(const HeaderContent& content) : content_(content) {}

    bool Read(std::span<uint8_t> buffer, size_t& got) override {
        got = 0;
        while (got < buffer.size()) {
            if (taken_ == piece_.size()) {
                piece_.clear();
                taken_ = 0;
                if (!Next()) break;
                continue;
            }
            const size_t n = std::min(buffer.size() - got, piece_.size() - taken_);
            std::copy_n(piece_.begin() + static_cast<std::ptrdiff_t>(taken_), n,
                        buffer.begin() + static_cast<std::ptrdiff_t>(got));
            crc_ = static_cast<uint32_t>(crc32_z(crc_, buffer.data() + got, n));
            size_ += n;
            taken_ += n;
            got += n;
        }
        return true;
    }

    uint64_t Size() const { return size_; }  // of what was read so far
    uint32_t Crc() const { return crc_; }

  private:
    static constexpr size_t kBatch = 256;  // entries per piece
    static constexpr std::array<uint8_t, 4> kFields = {kCTime, kATime, kMTime, kAttributes};

    enum class Part : uint8_t { Start, Names, Field, Values, Done };

    // Appends the next piece; false when the header is complete.
    bool Next() {
        const auto& entries = content_.entries;
        switch (part_) {
            case Part::Start:
                if (entries.empty()) return false;  // an archive without entries has no header
                piece_.push_back(kHeader);
                if (!content_.folders.empty()) PutStreamsInfo(piece_, content_);
                StartFiles();
                part_ = Part::Names;
                return true;
            case Part::Names:
                for (const size_t end = std::min(next_ + kBatch, entries.size()); next_ < end;
                     ++next_) {
                    const EntrySource& e = entries[next_];
                    for (const char16_t c : NameOf(content_, e)) {
                        PutLe(piece_, e.member && c == u'\\' ? u'/' : c, 2);
                    }
                    PutLe(piece_, 0, 2);
                }
                if (next_ == entries.size()) part_ = Part::Field;
                return true;
            case Part::Field:
                for (; field_ < kFields.size(); ++field_) {
                    if (StartField(kFields[field_])) {
                        next_ = 0;
                        part_ = Part::Values;
                        return true;
                    }
                }
                piece_.push_back(kEnd);  // of the files
                piece_.push_back(kEnd);  // of the header
                part_ = Part::Done;
                return true;
            case Part::Values: {
                const uint8_t id = kFields[field_];
                for (const size_t end = std::min(next_ + kBatch, entries.size()); next_ < end;
                     ++next_) {
                    if (const auto value = Field(content_, entries[next_], id)) {
                        PutLe(piece_, *value, id == kAttributes ? 4 : 8);
                    }
                }
                if (next_ == entries.size()) {
                    ++field_;
                    part_ = Part::Field;
                }
                return true;
            }
            case Part::Done:
                return false;
        }
        return false;
    }

    // The files' count, their empty-stream bits and the start of the names property.
    void StartFiles() {
        const auto& entries = content_.entries;
        std::vector<uint8_t>& h = piece_;
        h.push_back(kFilesInfo);
        PutNumber(h, entries.size());
        std::vector<bool> empty_stream;
        std::vector<bool> empty_file;
        std::vector<bool> anti;
        for (const auto& e : entries) {
            empty_stream.push_back(!e.has_stream);
            if (e.has_stream) continue;
            empty_file.push_back(e.empty_file);
            anti.push_back(e.anti);
        }
        if (!empty_file.empty()) {
            PutProperty(h, kEmptyStream, BitVector(empty_stream));
            if (std::find(empty_file.begin(), empty_file.end(), true) != empty_file.end()) {
                PutProperty(h, kEmptyFile, BitVector(empty_file));
            }
            if (std::find(anti.begin(), anti.end(), true) != anti.end()) {
                PutProperty(h, kAnti, BitVector(anti));
            }
        }
        size_t length = 1;  // not external
        for (const auto& e : entries) length += 2 * (NameOf(content_, e).size() + 1);
        PutNumber(h, kName);
        PutNumber(h, length);
        h.push_back(0);
    }

    // The start of a time's or the attributes' property, up to its values; false when no entry
    // has that field.
    bool StartField(uint8_t id) {
        std::vector<bool> defined;
        defined.reserve(content_.entries.size());
        size_t count = 0;
        for (const auto& e : content_.entries) {
            defined.push_back(Field(content_, e, id).has_value());
            if (defined.back()) ++count;
        }
        if (count == 0) return false;
        const bool all = count == defined.size();
        const size_t width = id == kAttributes ? 4 : 8;
        PutNumber(piece_, id);
        PutNumber(piece_, 1 + (all ? 0 : (defined.size() + 7) / 8) + 1 + count * width);
        PutDefined(piece_, defined);
        piece_.push_back(0);  // not external
        return true;
    }

    const HeaderContent& content_;
    Part part_ = Part::Start;
    size_t next_ = 0;   // the entry the next piece starts at
    size_t field_ = 0;  // in kFields
    std::vector<uint8_t> piece_;
    size_t taken_ = 0;  // of piece_
    uint64_t size_ = 0;
    uint32_t crc_ = 0;
};

// The size of the whole header, made once only to be counted.
uint64_t HeaderSize(const HeaderContent& content) {
    HeaderSource source(content);
    std::vector<uint8_t> buffer(size_t{1} << 16);
    for (size_t got = 1; got > 0;) source.Read(buffer, got);
    return source.Size();
}

// The header packed by the compressor of the data and, in its place, the short description of
// that packed stream: a header of many names and times packs to a small part of its size.
std::vector<uint8_t> PackHeader(ByteSink& sink, uint64_t start, const HeaderContent& content,
                                uint64_t size, bool& ok) {
    const uint64_t packed_at = sink.Position();
    LzmaOptions options;
    options.dict_size = DictionaryFor(size, kMaxDictionary);
    // A header is small beside the data, so a deeper search costs little: on 20 000 names,
    // times and CRCs it wrote 2.5 % less for 0.02 s.
    options.chain_depth = kHeaderChainDepth;
    options.nice_len = kHeaderNiceLength;
    HeaderSource source(content);
    uint64_t consumed = 0;
    // On one thread: the output is the same, and a second encoder with its block would stand
    // beside the header of a large list of files at the run's highest use of memory.
    options.lzma2_block = std::max(2 * options.dict_size, 2u << 20);
    Coder coder;
    coder.id = {0x21};
    coder.properties = {Lzma2PropertyByte(options.dict_size)};
    ok = Lzma2Encode(source, sink, options, 1, consumed) && consumed == size;
    std::vector<uint8_t> h;
    h.push_back(kEncodedHeader);
    h.push_back(kPackInfo);
    PutNumber(h, packed_at - start - kSignatureHeaderSize);
    PutNumber(h, 1);
    h.push_back(kSize);
    PutNumber(h, sink.Position() - packed_at);
    h.push_back(kEnd);
    h.push_back(kUnPackInfo);
    h.push_back(kFolder);
    PutNumber(h, 1);
    h.push_back(0);  // not external
    Folder folder;
    folder.coders.push_back(coder);
    PutFolder(h, folder);
    h.push_back(kCodersUnPackSize);
    PutNumber(h, size);
    h.push_back(kCrc);
    h.push_back(1);  // all defined
    PutLe(h, source.Crc(), 4);
    h.push_back(kEnd);
    h.push_back(kEnd);
    return h;
}

}  // namespace

bool ReserveSignatureHeader(ByteSink& sink, uint64_t& start) {
    start = sink.Position();
    const std::vector<uint8_t> zeros(kSignatureHeaderSize, 0);
    return sink.Write(zeros);
}

bool WriteHeader(ByteSink& sink, uint64_t start, const HeaderContent& content) {
    const uint64_t size = HeaderSize(content);
    std::vector<uint8_t> header;
    if (size >= kPackHeaderFrom) {
        bool ok = false;
        header = PackHeader(sink, start, content, size, ok);
        if (!ok) return false;
    } else {
        header.resize(static_cast<size_t>(size));
        HeaderSource source(content);
        size_t got = 0;
        source.Read(header, got);
    }
    const uint64_t header_at = sink.Position();
    if (!header.empty() && !sink.Write(header)) return false;
    const uint64_t packed = header_at - start - kSignatureHeaderSize;
    std::vector<uint8_t> signature{'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
    std::vector<uint8_t> next;
    PutLe(next, header.empty() ? 0 : packed, 8);
    PutLe(next, header.size(), 8);
    PutLe(next, crc32_z(0, header.data(), header.size()), 4);
    PutLe(signature, crc32_z(0, next.data(), next.size()), 4);
    signature.insert(signature.end(), next.begin(), next.end());
    return sink.WriteAt(start, signature);
}

}  // namespace sz::sevenzip
