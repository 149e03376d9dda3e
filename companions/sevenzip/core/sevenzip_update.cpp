#include <zlib.h>

#include <array>
#include <unordered_set>

#include "archive.h"
#include "sevenzip_format.h"
#include "sevenzip_reader.h"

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
        const bool complex = c.inStreams != 1 || c.outStreams != 1;
        h.push_back(static_cast<uint8_t>(c.id.size() | (complex ? 0x10u : 0u) |
                                         (c.properties.empty() ? 0u : 0x20u)));
        h.insert(h.end(), c.id.begin(), c.id.end());
        if (complex) {
            PutNumber(h, c.inStreams);
            PutNumber(h, c.outStreams);
        }
        if (!c.properties.empty()) {
            PutNumber(h, c.properties.size());
            h.insert(h.end(), c.properties.begin(), c.properties.end());
        }
    }
    for (const auto& [in, out] : f.bindPairs) {
        PutNumber(h, in);
        PutNumber(h, out);
    }
    if (f.packedStreams.size() > 1) {
        for (const uint64_t in : f.packedStreams) PutNumber(h, in);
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
                                 const std::vector<uint64_t>& packSizes,
                                 const std::vector<Entry>& entries) {
    std::vector<uint8_t> h;
    if (entries.empty()) return h;
    h.push_back(kHeader);
    if (!folders.empty()) {
        h.push_back(kMainStreamsInfo);
        h.push_back(kPackInfo);
        PutNumber(h, 0);
        PutNumber(h, packSizes.size());
        h.push_back(kSize);
        for (const uint64_t size : packSizes) PutNumber(h, size);
        h.push_back(kEnd);

        h.push_back(kUnPackInfo);
        h.push_back(kFolder);
        PutNumber(h, folders.size());
        h.push_back(0);  // not external
        for (const auto& f : folders) PutFolder(h, f);
        h.push_back(kCodersUnPackSize);
        for (const auto& f : folders) {
            for (const uint64_t size : f.unpackSizes) PutNumber(h, size);
        }
        std::vector<bool> defined(folders.size());
        for (size_t i = 0; i < folders.size(); ++i) defined[i] = folders[i].crc.has_value();
        if (std::find(defined.begin(), defined.end(), true) != defined.end()) {
            h.push_back(kCRC);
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
            h.push_back(kCRC);
            PutDefined(h, defined);
            for (const uint32_t crc : crcs) PutLe(h, crc, 4);
        }
        h.push_back(kEnd);
        h.push_back(kEnd);
    }

    h.push_back(kFilesInfo);
    PutNumber(h, entries.size());
    std::vector<bool> emptyStream;
    std::vector<bool> emptyFile;
    std::vector<bool> anti;
    for (const auto& e : entries) {
        emptyStream.push_back(!e.hasStream);
        if (e.hasStream) continue;
        emptyFile.push_back(e.emptyFile);
        anti.push_back(e.anti);
    }
    if (!emptyFile.empty()) {
        PutProperty(h, kEmptyStream, BitVector(emptyStream));
        if (std::find(emptyFile.begin(), emptyFile.end(), true) != emptyFile.end()) {
            PutProperty(h, kEmptyFile, BitVector(emptyFile));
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
                const std::vector<std::u16string>& oldKeys,
                const std::vector<std::u16string>& memberKeys, std::vector<size_t> decodeFolders)
        : members(memberKeys.size(), opener),
          in_(in),
          archive_(archive),
          oldKeys_(oldKeys),
          memberKeys_(memberKeys),
          decodeFolders_(std::move(decodeFolders)) {}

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
            if (!walker_->Next(buffer, got, sub, archiveError)) return false;
            if (got == 0) {
                walker_.reset();
                continue;
            }
            const size_t entry = entryOf_[folder_][sub];
            if (!replaced[entry]) {
                if (keptOld.empty() || keptOld.back().index != entry) keptOld.push_back({entry});
                Stored& piece = keptOld.back();
                piece.size += got;
                piece.crc = static_cast<uint32_t>(crc32_z(piece.crc, buffer.data(), got));
                return true;
            }
        }
    }

    MemberChain members;
    std::vector<Stored> keptOld;  // old entries carried into the new folder, in order
    std::vector<bool> replaced;
    std::string archiveError;

  private:
    void FinishMembers() {
        membersDone_ = true;
        std::unordered_set<std::u16string> storedKeys;
        for (const auto& piece : members.stored) storedKeys.insert(memberKeys_[piece.index]);
        replaced.assign(oldKeys_.size(), false);
        for (size_t i = 0; i < oldKeys_.size(); ++i) replaced[i] = storedKeys.contains(oldKeys_[i]);
        entryOf_.assign(archive_.folders.size(), {});
        for (size_t i = 0; i < archive_.entries.size(); ++i) {
            const Entry& e = archive_.entries[i];
            if (e.hasStream) entryOf_[e.folder].push_back(i);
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
    result.unreadableArchive = unreadable;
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

    std::vector<std::u16string> memberKeys;
    std::unordered_set<std::u16string> anyMember;
    for (const auto& m : members) {
        memberKeys.push_back(key(m.name));
        anyMember.insert(memberKeys.back());
    }
    std::vector<std::u16string> oldKeys;
    std::vector<bool> decode(archive.folders.size(), false);
    for (const auto& e : archive.entries) {
        oldKeys.push_back(key(e.name));
        if (e.hasStream && anyMember.contains(oldKeys.back())) decode[e.folder] = true;
    }
    // A folder holding a file a member may replace is decoded and its other files packed anew;
    // the rest are copied as they are, after a check of their data where they can be decoded.
    std::vector<size_t> decodeFolders;
    for (size_t f = 0; f < archive.folders.size(); ++f) {
        if (decode[f]) {
            if (!sevenzip::CanDecode(archive.folders[f])) {
                return Failure("the archive uses a method this program cannot decode", true);
            }
            decodeFolders.push_back(f);
        } else if (sevenzip::CanDecode(archive.folders[f])) {
            error = sevenzip::CheckFolder(existing, archive, f);
            if (!error.empty()) return Failure(error, true);
        }
    }

    const uint64_t start = sink.Position();
    std::vector<uint8_t> signature(32, 0);
    if (!sink.Write(signature)) return Failure("cannot write the archive", false);

    std::vector<Folder> folders;
    std::vector<uint64_t> packSizes;
    for (size_t f = 0; f < archive.folders.size(); ++f) {
        const Folder& folder = archive.folders[f];
        if (decode[f] || folder.sizes.empty()) continue;
        for (size_t i = 0; i < folder.packedStreams.size(); ++i) {
            const size_t stream = folder.firstPackStream + i;
            if (!sevenzip::CopyRange(existing, archive.packOffsets[stream],
                                     archive.packSizes[stream], sink)) {
                return Failure("cannot copy the existing archive", false);
            }
            packSizes.push_back(archive.packSizes[stream]);
        }
        folders.push_back(folder);
    }

    UpdateChain chain(opener, existing, archive, oldKeys, memberKeys, decodeFolders);
    const uint64_t packedBefore = sink.Position();
    uint64_t consumed = 0;
    if (!LzmaEncode(chain, sink, options.lzma, consumed)) {
        if (chain.members.failed != SIZE_MAX) {
            return Failure("cannot read " + Utf16ToUtf8(members[chain.members.failed].name), false);
        }
        if (!chain.archiveError.empty()) return Failure(chain.archiveError, true);
        return Failure("cannot write the archive", false);
    }
    std::vector<Entry> entries;
    WriteResult result;
    std::vector<bool> replaced = chain.replaced;
    replaced.resize(archive.entries.size(), false);
    for (size_t i = 0; i < archive.entries.size(); ++i) {
        const Entry& e = archive.entries[i];
        if (replaced[i] || (e.hasStream && decode[e.folder])) continue;
        entries.push_back(e);
    }
    Folder added;
    for (const auto& piece : chain.members.stored) {
        const Member& m = members[piece.index];
        Entry e;
        e.name = StoredName(m.name);
        e.hasStream = piece.size > 0;
        e.emptyFile = true;
        e.mtime = m.mtime;
        e.attributes = m.attributes;
        entries.push_back(e);
        if (piece.size > 0) {
            added.sizes.push_back(piece.size);
            added.crcs.emplace_back(piece.crc);
        }
    }
    for (const auto& piece : chain.keptOld) {
        Entry e = archive.entries[piece.index];
        entries.push_back(e);
        added.sizes.push_back(piece.size);
        added.crcs.emplace_back(piece.crc);
    }
    // Old files of a decoded folder that hold no bytes leave no piece: they become empty files.
    for (size_t i = 0; i < archive.entries.size(); ++i) {
        const Entry& e = archive.entries[i];
        if (replaced[i] || !e.hasStream || !decode[e.folder]) continue;
        if (archive.folders[e.folder].sizes[e.substream] != 0) continue;
        Entry empty = e;
        empty.hasStream = false;
        empty.emptyFile = true;
        entries.push_back(empty);
    }
    result.kept = entries.size() - chain.members.stored.size();
    if (consumed > 0) {
        sevenzip::Coder lzma;
        lzma.id = {0x03, 0x01, 0x01};
        const auto props = LzmaProperties(options.lzma);
        lzma.properties.assign(props.begin(), props.end());
        added.coders.push_back(lzma);
        added.packedStreams.push_back(0);
        added.unpackSizes.push_back(consumed);
        folders.push_back(added);
        packSizes.push_back(sink.Position() - packedBefore);
    }

    const auto header = BuildHeader(folders, packSizes, entries);
    if (!FinishArchive(sink, start, header)) return Failure("cannot write the archive", false);

    result.skipped = std::move(chain.members.skipped);
    result.stored = chain.members.stored.size();
    return result;
}

}  // namespace sz
