#include <zlib.h>

#include <memory>

#include "zip_writer.hpp"

#include "zip_reader.hpp"

namespace sz {
namespace {

constexpr uint32_t kMarker32 = 0xFFFFFFFFu;
constexpr size_t kChunk = 1u << 18;

struct ZStream {
    z_stream s{};
    bool live = false;
    ZStream() = default;
    ZStream(const ZStream&) = delete;
    ZStream& operator=(const ZStream&) = delete;
    ~ZStream() {
        if (live) deflateEnd(&s);
    }
};

// The Unix time field, seconds since 1970 in 32 bits. Past 2038 readers differ: some take them
// as unsigned, the others ignore the field and fall back on the DOS time, which is right there
// too. The NTFS field holds every time.
bool UnixTime(uint64_t file_time, uint32_t& out) {
    constexpr uint64_t kEpochDelta = 11644473600ull;
    const uint64_t seconds = file_time / 10000000u;
    if (file_time == 0 || seconds < kEpochDelta || seconds - kEpochDelta > 0xFFFFFFFFull)
        return false;
    out = static_cast<uint32_t>(seconds - kEpochDelta);
    return true;
}

// The Unix field first: a reader that stops with fewer than ten bytes of extra fields left would
// skip it at the end.
void PutTimeExtras(std::vector<uint8_t>& out, const Member& member) {
    if (member.mtime == 0) return;
    if (uint32_t unix_time = 0; UnixTime(member.mtime, unix_time)) {
        PutLe(out, 0x5455, 2);
        PutLe(out, 5, 2);
        out.push_back(1);
        PutLe(out, unix_time, 4);
    }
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

class ZipWriter {
  public:
    ZipWriter(std::span<const Member> members, MemberOpener& opener, ByteSink& sink,
              const ZipOptions& options)
        : members_(members),
          opener_(opener),
          sink_(sink),
          options_(options),
          in_(kChunk),
          out_(kChunk) {}

    WriteResult Run() {
        WriteResult result;
        if (!AddMembers(result)) return result;
        if (!WriteCentral()) return Fail(result, {FailureKind::ArchiveUnwritable});
        result.stored = central_.size();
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
        result.stored = central_.size() - result.kept;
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
        central_.push_back(std::move(e));
        ++result.kept;
        return true;
    }

    bool AddMember(size_t index, ByteSource& source, WriteResult& result) {
        const Member& member = members_[index];
        size_t got = 0;
        if (!source.Read(in_, got)) {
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
        e.method = got == 0 ? 0 : 8;
        e.dos_time = member.dos_time;
        e.offset = sink_.Position();
        e.external_attributes = member.attributes;
        PutTimeExtras(e.extra, member);

        // Deflate can grow incompressible data a little: leave room for that in the guess.
        const uint64_t hint = std::max<uint64_t>(member.size_hint, got);
        const bool zip64_local = got != 0 && Big(hint + hint / 8 + 1024);
        std::vector<uint8_t> local;
        PutLe(local, 0x04034b50, 4);
        PutLe(local, zip64_local ? 45 : 20, 2);
        PutLe(local, e.flags, 2);
        PutLe(local, e.method, 2);
        PutLe(local, e.dos_time, 4);
        PutLe(local, 0, 12);  // CRC and sizes, patched below
        std::vector<uint8_t> extra;
        if (zip64_local) {
            PutLe(extra, 0x0001, 2);
            PutLe(extra, 16, 2);
            PutLe(extra, 0, 16);
        }
        extra.insert(extra.end(), e.extra.begin(), e.extra.end());
        PutLe(local, e.name.size(), 2);
        PutLe(local, extra.size(), 2);
        local.insert(local.end(), e.name.begin(), e.name.end());
        local.insert(local.end(), extra.begin(), extra.end());
        if (!sink_.Write(local)) {
            Fail(result, {FailureKind::ArchiveUnwritable});
            return false;
        }

        if (got != 0) {
            ZStream z;
            if (deflateInit2(&z.s, options_.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) !=
                Z_OK) {
                Fail(result, {FailureKind::OutOfMemory});
                return false;
            }
            z.live = true;
            // Lazy matching only after a match shorter than 16 bytes, over a quarter of the chain
            // once the previous match has 4 bytes: on text about half the time of zlib's own
            // level-9 values at the same chain, for under 1% more output.
            if (options_.level == 9) deflateTune(&z.s, 4, 16, 258, options_.max_chain);
            uint32_t crc = 0;
            uint64_t size = 0;
            const uint64_t data_start = sink_.Position();
            bool done = false;
            while (!done) {
                crc = static_cast<uint32_t>(crc32_z(crc, in_.data(), got));
                size += got;
                const int flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
                z.s.next_in = in_.data();
                z.s.avail_in = static_cast<uInt>(got);
                do {
                    z.s.next_out = out_.data();
                    z.s.avail_out = static_cast<uInt>(out_.size());
                    const int rc = deflate(&z.s, flush);
                    if (rc == Z_STREAM_ERROR) {
                        Fail(result, {FailureKind::CompressionFailed});
                        return false;
                    }
                    const size_t n = out_.size() - z.s.avail_out;
                    if (n != 0 && !sink_.Write(std::span<const uint8_t>(out_.data(), n))) {
                        Fail(result, {FailureKind::ArchiveUnwritable});
                        return false;
                    }
                    if (rc == Z_STREAM_END) done = true;
                } while (z.s.avail_out == 0 || (flush == Z_FINISH && !done));
                if (done) break;
                if (!source.Read(in_, got)) {
                    Fail(result, {FailureKind::MemberUnreadable, index});
                    return false;
                }
            }
            e.crc = crc;
            e.size = size;
            e.packed = sink_.Position() - data_start;
            if (!zip64_local && (Big(e.size) || Big(e.packed))) {
                Fail(result, {FailureKind::MemberGrew, index});
                return false;
            }
            std::vector<uint8_t> patch;
            PutLe(patch, e.crc, 4);
            PutLe(patch, zip64_local ? kMarker32 : e.packed, 4);
            PutLe(patch, zip64_local ? kMarker32 : e.size, 4);
            bool ok = sink_.WriteAt(e.offset + 14, patch);
            if (zip64_local) {
                patch.clear();
                PutLe(patch, e.size, 8);
                PutLe(patch, e.packed, 8);
                ok = ok && sink_.WriteAt(e.offset + 30 + e.name.size() + 4, patch);
            }
            if (!ok) {
                Fail(result, {FailureKind::ArchiveUnwritable});
                return false;
            }
        }
        central_.push_back(std::move(e));
        return true;
    }

    bool WriteCentral() {
        const uint64_t cd_offset = sink_.Position();
        std::vector<uint8_t> cd;
        for (const auto& e : central_) {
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
            if (cd.size() >= kChunk) {
                if (!sink_.Write(cd)) return false;
                cd.clear();
            }
        }
        const uint64_t cd_end = sink_.Position() + cd.size();
        const uint64_t cd_size = cd_end - cd_offset;
        const uint64_t count = central_.size();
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
    std::vector<uint8_t> in_;
    std::vector<uint8_t> out_;
    std::vector<ZipEntry> central_;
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
