#include <zlib.h>

#include <array>
#include <unordered_set>

#include "archive.hpp"
#include "sevenzip_format.hpp"
#include "sevenzip_reader.hpp"

namespace sz {
namespace {

using sevenzip::Archive;
using sevenzip::Entry;
using sevenzip::Folder;
using namespace sevenzip;  // NOLINT(google-build-using-namespace)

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

template <typename T>
void PutOptional(std::vector<uint8_t>& h, uint8_t id, const std::vector<Entry>& entries,
                 std::optional<T> Entry::*field, int bytes) {
    std::vector<bool> defined;
    bool any = false;
    for (const auto& e : entries) {
        defined.push_back((e.*field).has_value());
        any = any || defined.back();
    }
    if (!any) return;
    std::vector<uint8_t> data;
    PutDefined(data, defined);
    data.push_back(0);  // not external
    for (const auto& e : entries) {
        if (e.*field) PutLe(data, *(e.*field), bytes);
    }
    PutProperty(h, id, data);
}

// Folders in packed-stream order; entries with streams in the folders' file order.
std::vector<uint8_t> BuildHeader(const std::vector<Folder>& folders,
                                 const std::vector<uint64_t>& pack_sizes,
                                 const std::vector<Entry>& entries) {
    std::vector<uint8_t> h;
    if (entries.empty()) return h;
    h.push_back(kHeader);
    if (!folders.empty()) {
        h.push_back(kMainStreamsInfo);
        h.push_back(kPackInfo);
        PutNumber(h, 0);
        PutNumber(h, pack_sizes.size());
        h.push_back(kSize);
        for (const uint64_t size : pack_sizes) PutNumber(h, size);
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
        h.push_back(kSize);
        for (const auto& f : folders) {
            for (size_t i = 0; i + 1 < f.sizes.size(); ++i) PutNumber(h, f.sizes[i]);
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
    std::vector<uint8_t> names{0};  // not external
    for (const auto& e : entries) {
        for (const char16_t c : e.name) PutLe(names, c, 2);
        PutLe(names, 0, 2);
    }
    PutProperty(h, kName, names);
    PutOptional(h, kCTime, entries, &Entry::ctime, 8);
    PutOptional(h, kATime, entries, &Entry::atime, 8);
    PutOptional(h, kMTime, entries, &Entry::mtime, 8);
    PutOptional(h, kAttributes, entries, &Entry::attributes, 4);
    h.push_back(kEnd);
    h.push_back(kEnd);
    return h;
}

// The data of the new folder: first the members, then the files kept from the old folders that
// had to be decoded. Which old files a member replaces is known only once every member has been
// opened, since a member that cannot be read keeps the old file of its name.
class UpdateChain final : public ByteSource {
  public:
    UpdateChain(MemberOpener& opener, ByteReader& in, const Archive& archive,
                const std::vector<std::u16string>& old_keys,
                const std::vector<std::u16string>& member_keys, std::vector<size_t> decode_folders)
        : members(member_keys.size(), opener),
          in_(in),
          archive_(archive),
          oldKeys_(old_keys),
          memberKeys_(member_keys),
          decodeFolders_(std::move(decode_folders)) {}

    bool Read(std::span<uint8_t> buffer, size_t& got) override {
        got = 0;
        if (!membersDone_) {
            if (!members.Read(buffer, got)) return false;
            if (got > 0) return true;
            FinishMembers();
        }
        while (true) {
            if (!walker_) {
                if (nextFolder_ == decodeFolders_.size()) return true;
                folder_ = decodeFolders_[nextFolder_++];
                walker_ = std::make_unique<sevenzip::FolderWalker>(in_, archive_, folder_);
            }
            size_t sub = 0;
            if (!walker_->Next(buffer, got, sub, archive_error)) return false;
            if (got == 0) {
                walker_.reset();
                continue;
            }
            const size_t entry = entryOf_[folder_][sub];
            if (!replaced[entry]) {
                if (kept_old.empty() || kept_old.back().index != entry) kept_old.push_back({entry});
                Stored& piece = kept_old.back();
                piece.size += got;
                piece.crc = static_cast<uint32_t>(crc32_z(piece.crc, buffer.data(), got));
                return true;
            }
        }
    }

    MemberChain members;
    std::vector<Stored> kept_old;  // old entries carried into the new folder, in order
    std::vector<bool> replaced;
    std::string archive_error;

  private:
    void FinishMembers() {
        membersDone_ = true;
        std::unordered_set<std::u16string> stored_keys;
        for (const auto& piece : members.stored) stored_keys.insert(memberKeys_[piece.index]);
        replaced.assign(oldKeys_.size(), false);
        for (size_t i = 0; i < oldKeys_.size(); ++i)
            replaced[i] = stored_keys.contains(oldKeys_[i]);
        entryOf_.assign(archive_.folders.size(), {});
        for (size_t i = 0; i < archive_.entries.size(); ++i) {
            const Entry& e = archive_.entries[i];
            if (e.has_stream) entryOf_[e.folder].push_back(i);
        }
    }

    ByteReader& in_;
    const Archive& archive_;
    const std::vector<std::u16string>& oldKeys_;
    const std::vector<std::u16string>& memberKeys_;
    std::vector<size_t> decodeFolders_;
    bool membersDone_ = false;
    std::vector<std::vector<size_t>> entryOf_;
    size_t nextFolder_ = 0;
    size_t folder_ = 0;
    std::unique_ptr<sevenzip::FolderWalker> walker_;
};

WriteResult Failure(std::string error, bool unreadable) {
    WriteResult result;
    result.ok = false;
    result.error = std::move(error);
    result.unreadable_archive = unreadable;
    return result;
}

std::u16string StoredName(std::u16string_view name) {
    std::u16string out(name);
    for (char16_t& c : out) {
        if (c == u'\\') c = u'/';
    }
    return out;
}

}  // namespace

WriteResult UpdateSevenZip(ByteReader& existing, std::span<const Member> members,
                           MemberOpener& opener, ByteSink& sink, NameKey key,
                           const SevenZipOptions& options) {
    Archive archive;
    std::string error = sevenzip::ReadArchive(existing, archive);
    if (!error.empty()) return Failure(error, true);

    std::vector<std::u16string> member_keys;
    std::unordered_set<std::u16string> any_member;
    for (const auto& m : members) {
        member_keys.push_back(key(m.name));
        any_member.insert(member_keys.back());
    }
    std::vector<std::u16string> old_keys;
    std::vector<bool> decode(archive.folders.size(), false);
    for (const auto& e : archive.entries) {
        old_keys.push_back(key(e.name));
        if (e.has_stream && any_member.contains(old_keys.back())) decode[e.folder] = true;
    }
    // A folder holding a file a member may replace is decoded and its other files packed anew;
    // the rest are copied as they are, after a check of their data where they can be decoded.
    std::vector<size_t> decode_folders;
    for (size_t f = 0; f < archive.folders.size(); ++f) {
        if (decode[f]) {
            if (!sevenzip::CanDecode(archive.folders[f])) {
                return Failure("the archive uses a method this program cannot decode", true);
            }
            decode_folders.push_back(f);
        } else if (sevenzip::CanDecode(archive.folders[f])) {
            error = sevenzip::CheckFolder(existing, archive, f);
            if (!error.empty()) return Failure(error, true);
        }
    }

    const uint64_t start = sink.Position();
    std::vector<uint8_t> signature(32, 0);
    if (!sink.Write(signature)) return Failure("cannot write the archive", false);

    std::vector<Folder> folders;
    std::vector<uint64_t> pack_sizes;
    for (size_t f = 0; f < archive.folders.size(); ++f) {
        const Folder& folder = archive.folders[f];
        if (decode[f] || folder.sizes.empty()) continue;
        for (size_t i = 0; i < folder.packed_streams.size(); ++i) {
            const size_t stream = folder.first_pack_stream + i;
            if (!sevenzip::CopyRange(existing, archive.pack_offsets[stream],
                                     archive.pack_sizes[stream], sink)) {
                return Failure("cannot copy the existing archive", false);
            }
            pack_sizes.push_back(archive.pack_sizes[stream]);
        }
        folders.push_back(folder);
    }

    UpdateChain chain(opener, existing, archive, old_keys, member_keys, decode_folders);
    const uint64_t packed_before = sink.Position();
    uint64_t consumed = 0;
    if (!LzmaEncode(chain, sink, options.lzma, consumed)) {
        if (chain.members.failed != SIZE_MAX) {
            return Failure("cannot read " + Utf16ToUtf8(members[chain.members.failed].name), false);
        }
        if (!chain.archive_error.empty()) return Failure(chain.archive_error, true);
        return Failure("cannot write the archive", false);
    }
    std::vector<Entry> entries;
    WriteResult result;
    std::vector<bool> replaced = chain.replaced;
    replaced.resize(archive.entries.size(), false);
    for (size_t i = 0; i < archive.entries.size(); ++i) {
        const Entry& e = archive.entries[i];
        if (replaced[i] || (e.has_stream && decode[e.folder])) continue;
        entries.push_back(e);
    }
    Folder added;
    for (const auto& piece : chain.members.stored) {
        const Member& m = members[piece.index];
        Entry e;
        e.name = StoredName(m.name);
        e.has_stream = piece.size > 0;
        e.empty_file = true;
        e.mtime = m.mtime;
        e.attributes = m.attributes;
        entries.push_back(e);
        if (piece.size > 0) {
            added.sizes.push_back(piece.size);
            added.crcs.emplace_back(piece.crc);
        }
    }
    for (const auto& piece : chain.kept_old) {
        Entry e = archive.entries[piece.index];
        entries.push_back(e);
        added.sizes.push_back(piece.size);
        added.crcs.emplace_back(piece.crc);
    }
    // Old files of a decoded folder that hold no bytes leave no piece: they become empty files.
    for (size_t i = 0; i < archive.entries.size(); ++i) {
        const Entry& e = archive.entries[i];
        if (replaced[i] || !e.has_stream || !decode[e.folder]) continue;
        if (archive.folders[e.folder].sizes[e.substream] != 0) continue;
        Entry empty = e;
        empty.has_stream = false;
        empty.empty_file = true;
        entries.push_back(empty);
    }
    result.kept = entries.size() - chain.members.stored.size();
    if (consumed > 0) {
        sevenzip::Coder lzma;
        lzma.id = {0x03, 0x01, 0x01};
        const auto props = LzmaProperties(options.lzma);
        lzma.properties.assign(props.begin(), props.end());
        added.coders.push_back(lzma);
        added.packed_streams.push_back(0);
        added.unpack_sizes.push_back(consumed);
        folders.push_back(added);
        pack_sizes.push_back(sink.Position() - packed_before);
    }

    const auto header = BuildHeader(folders, pack_sizes, entries);
    if (!FinishArchive(sink, start, header)) return Failure("cannot write the archive", false);

    result.skipped = std::move(chain.members.skipped);
    result.stored = chain.members.stored.size();
    return result;
}

}  // namespace sz
