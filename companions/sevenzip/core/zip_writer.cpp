#include <libdeflate.h>

#include <algorithm>
#include <memory>

#include "zip_writer.hpp"

#include "crc32.hpp"
#include "zip_reader.hpp"

namespace sz {
namespace {

constexpr uint32_t kMarker32 = 0xFFFFFFFFu;
// Members up to this size keep the fastest level's trial output (see Deflater::Judge).
constexpr size_t kSmall = size_t{4} << 10;

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

// How a part of a member is coded, judged from a fast trial on samples of it.
enum class Coding : uint8_t {
    Stored,  // media and other compressed data: Deflate would spend its time for nothing
    Light,   // a few percent to gain (sound, photos), from the literals' codes rather than from
             // matches: the fastest level gets it all, deeper searches only spend time
    Lazy,    // records and text: long repeats, which a deep lazy search codes about as well
    Full,    // machine code: many short matches, where the near-optimal parser gains most
};

// x86 calls (E8 and a 32-bit displacement whose top byte is 00 or FF) in `data`. Records and
// text hardly ever hold one; machine code holds one every few hundred bytes.
size_t CallsIn(std::span<const uint8_t> data) {
    size_t calls = 0;
    for (size_t i = 0; i + 4 < data.size(); ++i) {
        if (data[i] == 0xE8 && static_cast<uint8_t>(data[i + 4] + 1) <= 1) ++calls;
    }
    return calls;
}

// The compressors of one archive, made once: the near-optimal one's tables take megabytes.
class Deflater {
  public:
    explicit Deflater(const ZipOptions& options)
        : full_(libdeflate_alloc_compressor(options.level)),
          lazy_(libdeflate_alloc_compressor(std::min(options.level, options.lazy_level))),
          trial_(libdeflate_alloc_compressor(1)),
          stored_(libdeflate_alloc_compressor(0)) {
        if (full_) {
            libdeflate_set_search_params(full_.get(), options.search_depth, options.nice_length,
                                         options.passes);
        }
        if (lazy_ && options.lazy_level < options.level) {
            libdeflate_set_search_params(lazy_.get(), options.lazy_depth, 0, 0);
        }
        // Parts of up to three samples are tried whole.
        if (trial_) {
            trial_out_.resize(libdeflate_deflate_compress_bound(trial_.get(), 3 * kSample));
        }
    }

    bool Ready() const { return full_ && lazy_ && trial_ && stored_; }

    // The most a part of `size` bytes can take once compressed.
    size_t Bound(size_t size) const {
        return libdeflate_deflate_compress_bound(full_.get(), size) + 5;
    }

    // Three samples (start, middle, end) coded by the fastest level: data that level cannot
    // shrink by 1% is stored, data it shrinks by less than 10% is coded by that level too, the
    // rest by the near-optimal parser if the samples hold machine code, the lazy one if not. A part
    // short enough to be tried whole keeps the trial's output in Trial(): on a few kilobytes the
    // fastest level does as well as the others, which spend their time clearing their tables.
    Coding Judge(std::span<const uint8_t> part) {
        trial_size_ = 0;
        size_t in = 0;
        size_t out = 0;
        size_t calls = 0;
        auto trial = [&](std::span<const uint8_t> sample) {
            in += sample.size();
            calls += CallsIn(sample);
            const size_t n = libdeflate_deflate_compress(trial_.get(), sample.data(), sample.size(),
                                                         trial_out_.data(), trial_out_.size());
            out += n != 0 ? n : sample.size() + 5;
        };
        if (part.size() <= 3 * kSample) {
            trial(part);
            if (out < in) trial_size_ = out;
        } else {
            trial(part.first(kSample));
            trial(part.subspan(part.size() / 2 - kSample / 2, kSample));
            trial(part.last(kSample));
        }
        if (out * 100 >= in * 99) return Coding::Stored;
        if (out * 10 >= in * 9) return Coding::Light;
        return calls != 0 ? Coding::Full : Coding::Lazy;
    }

    // The whole part the last Judge tried, as one final Deflate stream; empty when it did not
    // shrink.
    std::span<const uint8_t> Trial() const {
        return std::span<const uint8_t>(trial_out_.data(), trial_size_);
    }

    // Codes `part` into `out` as Deflate blocks; `last` ends the stream. 0 on failure.
    size_t Compress(Coding coding, std::span<const uint8_t> part, std::span<uint8_t> out,
                    bool last) {
        libdeflate_compressor* c = coding == Coding::Full    ? full_.get()
                                   : coding == Coding::Lazy  ? lazy_.get()
                                   : coding == Coding::Light ? trial_.get()
                                                             : stored_.get();
        return libdeflate_deflate_compress_part(c, part.data(), part.size(), out.data(), out.size(),
                                                last ? 1 : 0);
    }

  private:
    static constexpr size_t kSample = size_t{16} << 10;

    Compressor full_;
    Compressor lazy_;
    Compressor trial_;
    Compressor stored_;
    std::vector<uint8_t> trial_out_;
    size_t trial_size_ = 0;
};

// Reads until `buffer` is full or the source ends.
bool Fill(ByteSource& source, std::span<uint8_t> buffer, size_t& got) {
    got = 0;
    while (got < buffer.size()) {
        size_t n = 0;
        if (!source.Read(buffer.subspan(got), n)) return false;
        if (n == 0) break;
        got += n;
    }
    return true;
}

// Seconds since 1970 in 32 bits, for the Unix time field. Past 2038 readers differ: some take
// them as unsigned, the others ignore the field and fall back on the DOS time, which is right
// there too.
bool UnixTime(uint64_t file_time, uint32_t& out) {
    constexpr uint64_t kEpochDelta = 11644473600ull;
    const uint64_t seconds = file_time / 10000000u;
    if (file_time == 0 || seconds < kEpochDelta || seconds - kEpochDelta > 0xFFFFFFFFull)
        return false;
    out = static_cast<uint32_t>(seconds - kEpochDelta);
    return true;
}

// The local header's extra field: the Unix time field with the modification and access times,
// which bsdtar, unar and unzip read from there. It is 13 bytes, not 9 with the modification time
// alone: unar skips a field that starts fewer than ten bytes before the end of the extra data.
void PutLocalTimes(std::vector<uint8_t>& out, const Member& member) {
    uint32_t modified = 0;
    if (!UnixTime(member.mtime, modified)) return;
    uint32_t accessed = modified;
    if (member.atime != 0 && !UnixTime(member.atime, accessed)) accessed = modified;
    PutLe(out, 0x5455, 2);
    PutLe(out, 9, 2);
    out.push_back(3);
    PutLe(out, modified, 4);
    PutLe(out, accessed, 4);
}

// The central directory's extra field: the NTFS times, to 100 ns, the field 7zz and our own
// reader take times from. No reader needs them in the local header too.
void PutCentralTimes(std::vector<uint8_t>& out, const Member& member) {
    if (member.mtime == 0) return;
    PutLe(out, 0x000A, 2);
    PutLe(out, 32, 2);
    PutLe(out, 0, 4);  // reserved
    PutLe(out, 0x0001, 2);
    PutLe(out, 24, 2);
    PutLe(out, member.mtime, 8);
    PutLe(out, member.atime != 0 ? member.atime : member.mtime, 8);
    PutLe(out, member.ctime != 0 ? member.ctime : member.mtime, 8);
}

// Folders are stored as "name/"; their keys leave the slash out, so that a folder's entry is
// replaced by the member of the same path.
std::u16string FolderlessKey(NameKey key, std::u16string_view name) {
    while (!name.empty() && (name.back() == u'/' || name.back() == u'\\')) name.remove_suffix(1);
    return key(name);
}

// The central directory, each entry's record made as soon as the entry is complete and kept as
// bytes in blocks of a fixed size: a record costs its own length and no allocation of its own,
// and the whole never needs one block as large as itself.
class CentralDirectory {
  public:
    explicit CentralDirectory(uint64_t zip64_threshold) : zip64_threshold_(zip64_threshold) {}

    void Add(const ZipEntry& e) {
        record_.clear();
        std::vector<uint8_t>& cd = record_;
        std::vector<uint8_t> extra;
        std::vector<uint8_t> z64;
        if (Big(e.size)) PutLe(z64, e.size, 8);
        if (Big(e.packed)) PutLe(z64, e.packed, 8);
        if (Big(e.offset)) PutLe(z64, e.offset, 8);
        if (!z64.empty()) {
            PutLe(extra, 0x0001, 2);
            PutLe(extra, z64.size(), 2);
            extra.insert(extra.end(), z64.begin(), z64.end());
        }
        extra.insert(extra.end(), e.extra.begin(), e.extra.end());
        const uint16_t needed = z64.empty() ? e.needed : std::max<uint16_t>(e.needed, 45);
        // New entries are made by host 0, so their external attributes are DOS ones.
        const uint16_t made_by =
            z64.empty() || e.made_by > 0xFF ? e.made_by : std::max(e.made_by, needed);
        PutLe(cd, 0x02014b50, 4);
        PutLe(cd, made_by, 2);
        PutLe(cd, needed, 2);
        PutLe(cd, e.flags, 2);
        PutLe(cd, e.method, 2);
        PutLe(cd, e.dos_time, 4);
        PutLe(cd, e.crc, 4);
        PutLe(cd, Big(e.packed) ? kMarker32 : e.packed, 4);
        PutLe(cd, Big(e.size) ? kMarker32 : e.size, 4);
        PutLe(cd, e.name.size(), 2);
        PutLe(cd, extra.size(), 2);
        PutLe(cd, e.comment.size(), 2);
        PutLe(cd, 0, 2);  // disk
        PutLe(cd, e.internal_attributes, 2);
        PutLe(cd, e.external_attributes, 4);
        PutLe(cd, Big(e.offset) ? kMarker32 : e.offset, 4);
        cd.insert(cd.end(), e.name.begin(), e.name.end());
        cd.insert(cd.end(), extra.begin(), extra.end());
        cd.insert(cd.end(), e.comment.begin(), e.comment.end());
        Append(cd);
        ++count_;
    }

    uint64_t Count() const { return count_; }

    bool WriteTo(ByteSink& sink) const {
        for (const auto& block : blocks_) {
            if (!sink.Write(block)) return false;
        }
        return true;
    }

  private:
    static constexpr size_t kBlock = size_t{1} << 18;

    bool Big(uint64_t value) const { return value >= zip64_threshold_; }

    void Append(std::span<const uint8_t> bytes) {
        while (!bytes.empty()) {
            if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
                blocks_.emplace_back().reserve(std::max(kBlock, bytes.size()));
            }
            std::vector<uint8_t>& block = blocks_.back();
            const size_t n = std::min(bytes.size(), block.capacity() - block.size());
            block.insert(block.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
            bytes = bytes.subspan(n);
        }
    }

    uint64_t zip64_threshold_;
    std::vector<std::vector<uint8_t>> blocks_;
    std::vector<uint8_t> record_;
    uint64_t count_ = 0;
};

class ZipWriter {
  public:
    ZipWriter(std::span<const Member> members, MemberOpener& opener, ByteSink& sink,
              const ZipOptions& options)
        : members_(members),
          opener_(opener),
          sink_(sink),
          options_(options),
          deflater_(options),
          in_(std::max<size_t>(options.part_size, 1)),
          out_(deflater_.Ready() ? deflater_.Bound(in_.size()) : 0),
          central_(options.zip64_threshold) {}

    WriteResult Run() {
        WriteResult result;
        if (!AddMembers(result)) return result;
        if (!WriteCentral()) return Fail(result, {FailureKind::ArchiveUnwritable});
        result.stored = central_.Count();
        return result;
    }

    // The existing entries no member replaces come first, as they were; then the members; then
    // existing entries whose replacement could not be read, so that nothing is lost.
    WriteResult Update(ByteReader& existing, NameKey key) {
        WriteResult result;
        std::vector<ZipEntry> entries;
        if (std::string reason = ReadZipDirectory(existing, entries); !reason.empty()) {
            return Fail(result, {FailureKind::ArchiveNotUnderstood, 0, std::move(reason)});
        }
        std::vector<std::u16string> entry_keys;
        entry_keys.reserve(entries.size());
        for (const auto& e : entries) entry_keys.push_back(FolderlessKey(key, ZipEntryName(e)));
        std::vector<std::u16string> member_keys;
        member_keys.reserve(members_.size());
        for (const auto& m : members_) member_keys.push_back(FolderlessKey(key, m.name));
        auto sorted_keys = [&member_keys](const std::vector<bool>& leave_out) {
            std::vector<std::u16string> keys;
            for (size_t i = 0; i < member_keys.size(); ++i) {
                if (!leave_out[i]) keys.push_back(member_keys[i]);
            }
            std::sort(keys.begin(), keys.end());
            return keys;
        };
        auto among = [](const std::vector<std::u16string>& keys, const std::u16string& k) {
            return std::binary_search(keys.begin(), keys.end(), k);
        };

        std::vector<bool> skipped(members_.size());
        const auto named = sorted_keys(skipped);
        for (size_t i = 0; i < entries.size(); ++i) {
            if (!among(named, entry_keys[i]) && !CopyEntry(existing, entries[i], result)) {
                return result;
            }
        }
        if (!AddMembers(result)) return result;
        result.stored = central_.Count() - result.kept;
        for (size_t i : result.skipped) skipped[i] = true;
        const auto stored = sorted_keys(skipped);
        for (size_t i = 0; i < entries.size(); ++i) {
            if (among(named, entry_keys[i]) && !among(stored, entry_keys[i]) &&
                !CopyEntry(existing, entries[i], result)) {
                return result;
            }
        }
        if (!WriteCentral()) return Fail(result, {FailureKind::ArchiveUnwritable});
        return result;
    }

  private:
    static WriteResult& Fail(WriteResult& result, Failure failure) {
        result.failure = std::move(failure);
        return result;
    }

    bool Big(uint64_t value) const { return value >= options_.zip64_threshold; }

    bool AddMembers(WriteResult& result) {
        for (size_t i = 0; i < members_.size(); ++i) {
            if (members_[i].IsFolder()) {
                MemorySource nothing({});
                if (!AddMember(i, nothing, result)) return false;
                continue;
            }
            auto source = opener_.Open(i);
            if (!source) {
                result.skipped.push_back(i);
                continue;
            }
            if (!AddMember(i, *source, result)) return false;
        }
        return true;
    }

    bool CopyEntry(ByteReader& existing, const ZipEntry& entry, WriteResult& result) {
        ZipEntry e = entry;
        e.offset = sink_.Position();
        for (uint64_t done = 0; done < entry.raw_length;) {
            const size_t n =
                static_cast<size_t>(std::min<uint64_t>(in_.size(), entry.raw_length - done));
            const std::span<uint8_t> chunk(in_.data(), n);
            if (!existing.ReadAt(entry.raw_start + done, chunk)) {
                Fail(result, {FailureKind::ExistingUnreadable});
                return false;
            }
            if (!sink_.Write(chunk)) {
                Fail(result, {FailureKind::ArchiveUnwritable});
                return false;
            }
            done += n;
        }
        central_.Add(e);
        ++result.kept;
        return true;
    }

    // The local header of the member being added; CRC and sizes are zero when `known` is false,
    // to be patched later.
    std::vector<uint8_t> LocalHeader(const ZipEntry& e, bool zip64, bool known) const {
        std::vector<uint8_t> local;
        PutLe(local, 0x04034b50, 4);
        PutLe(local, zip64 ? 45 : 20, 2);
        PutLe(local, e.flags, 2);
        PutLe(local, e.method, 2);
        PutLe(local, e.dos_time, 4);
        PutLe(local, known ? e.crc : 0, 4);
        PutLe(local, !known ? 0 : zip64 ? kMarker32 : e.packed, 4);
        PutLe(local, !known ? 0 : zip64 ? kMarker32 : e.size, 4);
        PutLe(local, e.name.size(), 2);
        PutLe(local, local_extra_.size() + (zip64 ? 20 : 0), 2);
        local.insert(local.end(), e.name.begin(), e.name.end());
        if (zip64) {
            PutLe(local, 0x0001, 2);
            PutLe(local, 16, 2);
            PutLe(local, known ? e.size : 0, 8);
            PutLe(local, known ? e.packed : 0, 8);
        }
        local.insert(local.end(), local_extra_.begin(), local_extra_.end());
        return local;
    }

    bool AddMember(size_t index, ByteSource& source, WriteResult& result) {
        const Member& member = members_[index];
        size_t got = 0;
        if (!Fill(source, in_, got)) {
            Fail(result, {FailureKind::MemberUnreadable, index});
            return false;
        }
        ZipEntry e;
        e.name = Utf16ToUtf8(member.name);
        for (char& c : e.name) {
            if (c == '\\') c = '/';
        }
        if (member.IsFolder() && (e.name.empty() || e.name.back() != '/')) e.name.push_back('/');
        bool ascii = true;
        for (char c : e.name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        e.flags = ascii ? 0 : 0x0800;
        e.dos_time = member.dos_time;
        e.offset = sink_.Position();
        e.external_attributes = member.attributes;
        local_extra_.clear();
        PutLocalTimes(local_extra_, member);
        PutCentralTimes(e.extra, member);
        if (got != 0 && !deflater_.Ready()) {
            Fail(result, {FailureKind::OutOfMemory});
            return false;
        }
        const bool ok =
            got < in_.size() ? AddWhole(e, got, result) : AddInParts(index, source, e, got, result);
        if (ok) central_.Add(e);
        return ok;
    }

    // A member that fits in one part: its CRC and sizes go into the local header at once.
    bool AddWhole(ZipEntry& e, size_t got, WriteResult& result) {
        const std::span<const uint8_t> data(in_.data(), got);
        e.crc = Crc32(0, data);
        e.size = got;
        e.method = 0;
        std::span<const uint8_t> packed = data;
        if (const Coding coding = got == 0 ? Coding::Stored : deflater_.Judge(data);
            coding != Coding::Stored && (got <= kSmall || coding == Coding::Light) &&
            !deflater_.Trial().empty()) {
            e.method = 8;
            packed = deflater_.Trial();
        } else if (coding != Coding::Stored) {
            const size_t n = deflater_.Compress(coding, data, out_, true);
            if (n == 0) {
                Fail(result, {FailureKind::CompressionFailed});
                return false;
            }
            if (n < got) {
                e.method = 8;
                packed = std::span<const uint8_t>(out_.data(), n);
            }
        }
        e.packed = packed.size();
        const bool zip64 = got != 0 && (Big(e.size) || Big(e.packed));
        if (!sink_.Write(LocalHeader(e, zip64, true)) || !sink_.Write(packed)) {
            Fail(result, {FailureKind::ArchiveUnwritable});
            return false;
        }
        return true;
    }

    // A longer member goes part by part; its header is completed once the last part is out. A
    // first part that does not compress stores the whole member.
    bool AddInParts(size_t index, ByteSource& source, ZipEntry& e, size_t got,
                    WriteResult& result) {
        const Coding first = deflater_.Judge(std::span<const uint8_t>(in_.data(), got));
        e.method = first == Coding::Stored ? 0 : 8;
        // Deflate can grow incompressible data a little: leave room for that in the guess.
        const uint64_t hint = std::max<uint64_t>(members_[index].size_hint, got);
        const bool zip64 = Big(hint + hint / 8 + 1024);
        if (!sink_.Write(LocalHeader(e, zip64, false))) {
            Fail(result, {FailureKind::ArchiveUnwritable});
            return false;
        }
        const uint64_t data_start = sink_.Position();
        uint32_t crc = 0;
        uint64_t size = 0;
        bool more = true;
        for (bool first_part = true; more; first_part = false) {
            const std::span<const uint8_t> part(in_.data(), got);
            crc = Crc32(crc, part);
            size += got;
            // Only a full part can have more behind it; an empty one after it ends the stream.
            more = got == in_.size();
            std::span<const uint8_t> out = part;
            if (e.method == 8) {
                const Coding coding = got == 0     ? Coding::Stored
                                      : first_part ? first
                                                   : deflater_.Judge(part);
                const size_t n = deflater_.Compress(coding, part, out_, !more);
                if (n == 0) {
                    Fail(result, {FailureKind::CompressionFailed});
                    return false;
                }
                out = std::span<const uint8_t>(out_.data(), n);
            }
            if (!sink_.Write(out)) {
                Fail(result, {FailureKind::ArchiveUnwritable});
                return false;
            }
            if (more && !Fill(source, in_, got)) {
                Fail(result, {FailureKind::MemberUnreadable, index});
                return false;
            }
        }
        e.crc = crc;
        e.size = size;
        e.packed = sink_.Position() - data_start;
        if (!zip64 && (Big(e.size) || Big(e.packed))) {
            Fail(result, {FailureKind::MemberGrew, index});
            return false;
        }
        std::vector<uint8_t> patch;
        PutLe(patch, e.crc, 4);
        PutLe(patch, zip64 ? kMarker32 : e.packed, 4);
        PutLe(patch, zip64 ? kMarker32 : e.size, 4);
        bool ok = sink_.WriteAt(e.offset + 14, patch);
        if (zip64) {
            patch.clear();
            PutLe(patch, e.size, 8);
            PutLe(patch, e.packed, 8);
            ok = ok && sink_.WriteAt(e.offset + 30 + e.name.size() + 4, patch);
        }
        if (!ok) {
            Fail(result, {FailureKind::ArchiveUnwritable});
            return false;
        }
        return true;
    }

    bool WriteCentral() {
        const uint64_t cd_offset = sink_.Position();
        if (!central_.WriteTo(sink_)) return false;
        std::vector<uint8_t> cd;
        const uint64_t cd_end = sink_.Position();
        const uint64_t cd_size = cd_end - cd_offset;
        const uint64_t count = central_.Count();
        const bool zip64 = count >= 0xFFFF || Big(cd_size) || Big(cd_offset);
        if (zip64) {
            PutLe(cd, 0x06064b50, 4);
            PutLe(cd, 44, 8);
            PutLe(cd, 45, 2);
            PutLe(cd, 45, 2);
            PutLe(cd, 0, 8);  // this disk, the central directory's disk
            PutLe(cd, count, 8);
            PutLe(cd, count, 8);
            PutLe(cd, cd_size, 8);
            PutLe(cd, cd_offset, 8);
            PutLe(cd, 0x07064b50, 4);
            PutLe(cd, 0, 4);
            PutLe(cd, cd_end, 8);
            PutLe(cd, 1, 4);
        }
        PutLe(cd, 0x06054b50, 4);
        PutLe(cd, 0, 4);
        const uint64_t count16 = zip64 && count >= 0xFFFF ? 0xFFFF : count;
        PutLe(cd, count16, 2);
        PutLe(cd, count16, 2);
        PutLe(cd, zip64 && Big(cd_size) ? kMarker32 : cd_size, 4);
        PutLe(cd, zip64 && Big(cd_offset) ? kMarker32 : cd_offset, 4);
        PutLe(cd, 0, 2);
        return sink_.Write(cd);
    }

    std::span<const Member> members_;
    MemberOpener& opener_;
    ByteSink& sink_;
    ZipOptions options_;
    Deflater deflater_;
    std::vector<uint8_t> in_;
    std::vector<uint8_t> out_;
    CentralDirectory central_;
    std::vector<uint8_t> local_extra_;  // of the member being added
};

}  // namespace

WriteResult WriteZip(std::span<const Member> members, MemberOpener& opener, ByteSink& sink,
                     const ZipOptions& options) {
    ZipWriter writer(members, opener, sink, options);
    return writer.Run();
}

WriteResult UpdateZip(ByteReader& existing, std::span<const Member> members, MemberOpener& opener,
                      ByteSink& sink, NameKey key, const ZipOptions& options) {
    ZipWriter writer(members, opener, sink, options);
    return writer.Update(existing, key);
}

}  // namespace sz
