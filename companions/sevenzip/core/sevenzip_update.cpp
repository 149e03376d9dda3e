// Adding members to a 7z archive, in the order the steps run:
//   PlanFolders      which old folders hold a file a member may replace: those are decoded and
//                    their other files packed anew; the rest are checked and copied
//   CopyKeptFolders  the packed streams of the copied folders, as they are
//   GroupMembers     the new files by kind (programs, sound, packed data, the rest), each group
//                    in the order that puts files alike together (sevenzip_kinds.cpp)
//   EncodeNewFolders a folder per group with its coders; the last, plain one also takes the old
//                    files of the decoded folders that no member replaced
//                    (sevenzip_new_folder.cpp)
//   ListEntries      the header's entries, in the order their bytes lie
//   WriteHeader      the header and the signature header pointing at it (sevenzip_header.cpp)
// A new archive takes the same steps from an empty archive.
#include "sevenzip_update.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include "filters.hpp"
#include "sevenzip_header.hpp"
#include "sevenzip_kinds.hpp"
#include "sevenzip_new_folder.hpp"
#include "sevenzip_reader.hpp"
#include "verify.hpp"

namespace sz {
namespace {

using sevenzip::Archive;
using sevenzip::Coder;
using sevenzip::ContentKind;
using sevenzip::DataKind;
using sevenzip::Entry;
using sevenzip::EntrySource;
using sevenzip::Folder;
using sevenzip::HeaderContent;
using sevenzip::NewFolderData;

struct Group {
    ContentKind kind;
    std::vector<size_t> members;
    uint64_t size = 0;  // as listed
};

struct FolderPlan {
    std::vector<std::u16string> member_keys;  // only when there are old entries
    std::vector<std::u16string> old_keys;     // per old entry
    std::vector<bool> decode;                 // per old folder: packed anew
    std::vector<size_t> decode_folders;       // the same folders, in order
};

WriteResult AddToArchive(ByteReader& existing, const Archive& archive,
                         std::span<const Member> members, MemberOpener& opener, ByteSink& sink,
                         NameKey key, const SevenZipOptions& options);
std::optional<Failure> PlanFolders(ByteReader& existing, const Archive& archive,
                                   std::span<const Member> members, NameKey key, FolderPlan& plan);
bool CopyKeptFolders(ByteReader& existing, const Archive& archive, const FolderPlan& plan,
                     ByteSink& sink, HeaderContent& content);
std::vector<Group> GroupMembers(std::span<const Member> members, MemberOpener& opener);
std::optional<Failure> EncodeNewFolders(NewFolderData& data, std::span<const Member> members,
                                        const std::vector<Group>& groups, uint64_t old_size,
                                        ByteSink& sink, const SevenZipOptions& options,
                                        HeaderContent& content);
std::vector<EntrySource> ListEntries(const Archive& archive, std::span<const Member> members,
                                     const FolderPlan& plan, const NewFolderData& data);

}  // namespace

WriteResult WriteSevenZip(std::span<const Member> members, MemberOpener& opener, ByteSink& sink,
                          const SevenZipOptions& options) {
    MemoryReader nothing({});
    return AddToArchive(nothing, Archive{}, members, opener, sink, AsciiNameKey, options);
}

WriteResult UpdateSevenZip(ByteReader& existing, std::span<const Member> members,
                           MemberOpener& opener, ByteSink& sink, NameKey key,
                           const SevenZipOptions& options) {
    Archive archive;
    if (std::string reason = sevenzip::ReadArchive(existing, archive); !reason.empty()) {
        return Failed({FailureKind::ArchiveNotUnderstood, 0, std::move(reason)});
    }
    return AddToArchive(existing, archive, members, opener, sink, key, options);
}

namespace {

WriteResult AddToArchive(ByteReader& existing, const Archive& archive,
                         std::span<const Member> members, MemberOpener& opener, ByteSink& sink,
                         NameKey key, const SevenZipOptions& options) {
    FolderPlan plan;
    if (auto failure = PlanFolders(existing, archive, members, key, plan)) return Failed(*failure);
    uint64_t start = 0;
    if (!sevenzip::ReserveSignatureHeader(sink, start)) {
        return Failed({FailureKind::ArchiveUnwritable});
    }
    HeaderContent content;
    if (!CopyKeptFolders(existing, archive, plan, sink, content)) {
        return Failed({FailureKind::ExistingUncopyable});
    }
    uint64_t old_size = 0;
    for (const size_t f : plan.decode_folders) old_size += archive.folders[f].UnpackSize();
    NewFolderData data(members, opener, existing, archive, plan.old_keys, plan.member_keys,
                       plan.decode_folders);
    {
        const std::vector<Group> groups = GroupMembers(members, opener);
        if (auto failure =
                EncodeNewFolders(data, members, groups, old_size, sink, options, content)) {
            return Failed(*failure);
        }
    }
    // What only the packing needed goes before the header is made: per member, its key, its
    // place in a group and its piece would otherwise be held beside the header and its coder.
    plan.member_keys = {};
    plan.old_keys = {};
    content.entries = ListEntries(archive, members, plan, data);
    content.old = archive.entries;
    content.members = members;
    WriteResult result;
    result.stored = data.members.stored.size();
    result.kept = content.entries.size() - result.stored;
    result.skipped = std::move(data.members.skipped);
    data.members.stored = {};
    data.kept_old = {};
    data.replaced = {};
    if (!sevenzip::WriteHeader(sink, start, content)) {
        return Failed({FailureKind::ArchiveUnwritable});
    }

    std::sort(result.skipped.begin(), result.skipped.end());
    return result;
}

// A folder holding a file a member may replace is decoded and its other files packed anew; the
// rest are copied as they are, after a check of their data where they can be decoded.
std::optional<Failure> PlanFolders(ByteReader& existing, const Archive& archive,
                                   std::span<const Member> members, NameKey key, FolderPlan& plan) {
    // Only an old entry can be replaced: without any, no member's key is ever asked for.
    std::unordered_set<std::u16string> any_member;
    if (!archive.entries.empty()) {
        plan.member_keys.reserve(members.size());
        for (const auto& m : members) {
            plan.member_keys.push_back(key(m.name));
            any_member.insert(plan.member_keys.back());
        }
    }
    plan.decode.assign(archive.folders.size(), false);
    for (const auto& e : archive.entries) {
        plan.old_keys.push_back(key(e.name));
        if (e.has_stream && any_member.contains(plan.old_keys.back())) plan.decode[e.folder] = true;
    }
    for (size_t f = 0; f < archive.folders.size(); ++f) {
        if (plan.decode[f]) {
            if (!sevenzip::CanDecode(archive.folders[f])) {
                return Failure{FailureKind::ArchiveNotUnderstood, 0,
                               "the archive uses a method this program cannot decode"};
            }
            plan.decode_folders.push_back(f);
        } else if (sevenzip::CanDecode(archive.folders[f])) {
            if (std::string reason = sevenzip::CheckFolder(existing, archive, f); !reason.empty()) {
                return Failure{FailureKind::ArchiveNotUnderstood, 0, std::move(reason)};
            }
        }
    }
    return std::nullopt;
}

bool CopyKeptFolders(ByteReader& existing, const Archive& archive, const FolderPlan& plan,
                     ByteSink& sink, HeaderContent& content) {
    for (size_t f = 0; f < archive.folders.size(); ++f) {
        const Folder& folder = archive.folders[f];
        if (plan.decode[f] || folder.sizes.empty()) continue;
        for (size_t i = 0; i < folder.packed_streams.size(); ++i) {
            const size_t stream = folder.first_pack_stream + i;
            if (!sevenzip::CopyRange(existing, archive.pack_offsets[stream],
                                     archive.pack_sizes[stream], sink)) {
                return false;
            }
            content.pack_sizes.push_back(archive.pack_sizes[stream]);
        }
        content.folders.push_back(folder);
    }
    return true;
}

// Only files large enough to be worth it are examined: here, to tell their kind. That is
// mostly waiting for their first bytes, one file after another, with the encoder not yet
// started: two threads share the files, opening them one at a time (an opener serves one
// caller at a time) and reading and telling them apart side by side. Each source goes back to
// the opener, which may keep it open for the read that stores the file.
std::vector<ContentKind> KindsOf(std::span<const Member> members, MemberOpener& opener) {
    std::vector<ContentKind> kinds(members.size());
    std::vector<size_t> examined;
    for (size_t i = 0; i < members.size(); ++i) {
        if (!members[i].IsFolder() && members[i].size_hint >= sevenzip::kExamineFrom) {
            examined.push_back(i);
        }
    }
    std::atomic<size_t> next{0};
    std::mutex opening;
    auto work = [&] {
        std::vector<uint8_t> head(sevenzip::kSampleSize);
        // The source told apart last goes back with the next opening, under the same lock.
        std::unique_ptr<ByteSource> done;
        size_t done_index = 0;
        for (size_t k = next++; k < examined.size(); k = next++) {
            const size_t i = examined[k];
            std::unique_ptr<ByteSource> source;
            {
                const std::lock_guard lock(opening);
                if (done) opener.HandBack(done_index, std::move(done));
                source = opener.Open(i);
            }
            if (!source) continue;
            size_t filled = 0;
            size_t got = 1;
            bool read = true;
            while (filled < head.size() && got > 0) {
                read = source->Read(std::span(head).subspan(filled), got);
                if (!read) break;
                filled += got;
            }
            kinds[i] = sevenzip::Classify(std::span(head).first(filled));
            if (read) {
                done = std::move(source);
                done_index = i;
            }
        }
        if (done) {
            const std::lock_guard lock(opening);
            opener.HandBack(done_index, std::move(done));
        }
    };
    constexpr size_t kFilesForTwo = 4;
    std::optional<std::thread> helper;
    if (examined.size() >= kFilesForTwo && std::thread::hardware_concurrency() > 1) {
        helper.emplace(work);
    }
    work();
    if (helper) helper->join();
    return kinds;
}

std::vector<Group> GroupMembers(std::span<const Member> members, MemberOpener& opener) {
    std::map<std::pair<DataKind, uint32_t>, Group> by_kind;
    Group plain;
    std::vector<ContentKind> kinds = KindsOf(members, opener);
    for (size_t i = 0; i < members.size(); ++i) {
        const Member& m = members[i];
        if (m.IsFolder()) continue;
        ContentKind& kind = kinds[i];
        // unar restores delta-filtered files with wrong bytes (7zz's own ones too), so sound is
        // not filtered: its folder is coded with literals in step with the samples instead, and
        // files of the same sample alignment share one.
        if (kind.kind == DataKind::Pcm) kind.distance = sevenzip::SampleAlignment(kind.distance);
        Group& group = kind.kind == DataKind::Plain ? plain : by_kind[{kind.kind, kind.distance}];
        group.kind = kind;
        group.members.push_back(i);
        group.size += m.size_hint;
    }
    // The plain group comes last, even empty: the old files that are packed anew follow it.
    std::vector<Group> groups;
    groups.reserve(by_kind.size() + 1);
    for (auto& [key, group] : by_kind) groups.push_back(std::move(group));
    groups.push_back(std::move(plain));
    for (auto& group : groups) sevenzip::SortForSolid(members, group.members);
    return groups;
}

// A folder per group, in the order the groups come, each listing its files as the data holds
// them; folder members come first, as they were listed, and hold no bytes. The groups' streams
// are one series: a group's first blocks are read and coded while the group before ends.
std::optional<Failure> EncodeNewFolders(NewFolderData& data, std::span<const Member> members,
                                        const std::vector<Group>& groups, uint64_t old_size,
                                        ByteSink& sink, const SevenZipOptions& options,
                                        HeaderContent& content) {
    data.members.stored.reserve(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
        if (members[i].IsFolder()) data.members.stored.push_back({static_cast<uint32_t>(i)});
    }
    struct NewFolder {
        Folder folder;  // its coders, until the data is known
        size_t first_piece = 0;
        size_t end_piece = 0;
        std::unique_ptr<ByteSource> filtered;
    };
    std::vector<NewFolder> folders(groups.size());
    std::vector<StreamJob> jobs(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
        const Group& group = groups[g];
        const bool last = g + 1 == groups.size();
        Folder& added = folders[g].folder;
        StreamJob& job = jobs[g];
        job.omit_if_empty = true;  // a group whose files all went empty gets no folder
        if (group.kind.kind == DataKind::Packed) {
            Coder copy;
            copy.id = {0x00};
            added.coders.push_back(copy);
            job.store = true;
        } else {
            LzmaOptions tuned = options.lzma;
            tuned.dict_size =
                sevenzip::DictionaryFor(group.size + (last ? old_size : 0), options.lzma.dict_size);
            if (group.kind.kind == DataKind::Pcm)
                sevenzip::TuneForSound(group.kind.distance, tuned);
            if (group.kind.kind == DataKind::X86) sevenzip::TuneForPrograms(tuned);
            if (group.kind.kind == DataKind::Plain) sevenzip::TuneForPlain(tuned);
            Coder compressor;
            job.options = sevenzip::Compressor(tuned, compressor);
            added.coders.push_back(compressor);
            if (group.kind.kind == DataKind::X86) {
                // As 7zz lays it out, which every reader expects: the compressor first, its
                // output bound to the filter's input.
                added.coders.push_back(sevenzip::FilterCoder(group.kind));
                added.bind_pairs.emplace_back(1, 0);
            }
        }
        // Runs on the thread that reads, once the group before has been read whole.
        job.begin = [&data, &folders, &group, g, last]() -> ByteSource* {
            if (g > 0) folders[g - 1].end_piece = data.members.stored.size();
            data.Start(group.members, last);
            folders[g].first_piece = data.members.stored.size();
            if (group.kind.kind != DataKind::X86) return &data;
            folders[g].filtered = FilteredSource(data, FilterSetting{FilterKind::X86}, true);
            return folders[g].filtered.get();
        };
    }
    if (options.read_back != nullptr) {
        std::vector<Folder> shapes;
        shapes.reserve(folders.size());
        for (const NewFolder& f : folders) {
            // As the header will list it: the compressor's input packed, a filter's output the
            // data; the sizes are not known yet.
            Folder& shape = shapes.emplace_back(f.folder);
            shape.packed_streams = {0};
            shape.unpack_sizes.assign(shape.coders.size(), 0);
            shape.main_out = shape.coders.size() - 1;
        }
        options.read_back->Expect(std::move(shapes));
    }
    if (!EncodeStreams(jobs, sink, sevenzip::CompressorThreads(), options.read_back)) {
        if (data.members.failed)
            return Failure{FailureKind::MemberUnreadable, *data.members.failed};
        if (!data.archive_error.empty()) {
            return Failure{FailureKind::ArchiveNotUnderstood, 0, data.archive_error};
        }
        return Failure{FailureKind::ArchiveUnwritable};
    }
    folders.back().end_piece = data.members.stored.size();
    for (size_t g = 0; g < groups.size(); ++g) {
        if (jobs[g].consumed == 0) continue;
        const bool last = g + 1 == groups.size();
        Folder& added = folders[g].folder;
        added.sizes.reserve(folders[g].end_piece - folders[g].first_piece +
                            (last ? data.kept_old.size() : 0));
        added.crcs.reserve(added.sizes.capacity());
        for (size_t i = folders[g].first_piece; i < folders[g].end_piece; ++i) {
            const auto& piece = data.members.stored[i];
            if (piece.size == 0) continue;
            added.sizes.push_back(piece.size);
            added.crcs.emplace_back(piece.crc);
        }
        if (last) {
            for (const auto& piece : data.kept_old) {
                added.sizes.push_back(piece.size);
                added.crcs.emplace_back(piece.crc);
            }
        }
        added.packed_streams.push_back(0);
        added.unpack_sizes.assign(added.coders.size(), jobs[g].consumed);
        content.folders.push_back(std::move(added));
        content.pack_sizes.push_back(jobs[g].packed);
    }
    return std::nullopt;
}

// Old entries of copied folders and old empty entries first, then the members as they were
// stored, then the old files repacked in the last new folder. Old files of a decoded folder that
// hold no bytes leave no piece in the new folder: they become empty files, last.
std::vector<EntrySource> ListEntries(const Archive& archive, std::span<const Member> members,
                                     const FolderPlan& plan, const NewFolderData& data) {
    std::vector<EntrySource> entries;
    entries.reserve(archive.entries.size() + data.members.stored.size());
    std::vector<bool> replaced = data.replaced;
    replaced.resize(archive.entries.size(), false);
    auto old = [](size_t i, const Entry& e) {
        return EntrySource{static_cast<uint32_t>(i), false, e.has_stream, e.empty_file, e.anti};
    };
    for (size_t i = 0; i < archive.entries.size(); ++i) {
        const Entry& e = archive.entries[i];
        if (replaced[i] || (e.has_stream && plan.decode[e.folder])) continue;
        entries.push_back(old(i, e));
    }
    for (const auto& piece : data.members.stored) {
        entries.push_back({static_cast<uint32_t>(piece.index), true, piece.size > 0,
                           !members[piece.index].IsFolder(), false});
    }
    for (const auto& piece : data.kept_old) {
        entries.push_back(old(piece.index, archive.entries[piece.index]));
    }
    for (size_t i = 0; i < archive.entries.size(); ++i) {
        const Entry& e = archive.entries[i];
        if (replaced[i] || !e.has_stream || !plan.decode[e.folder]) continue;
        if (archive.folders[e.folder].sizes[e.substream] != 0) continue;
        EntrySource empty = old(i, e);
        empty.has_stream = false;
        empty.empty_file = true;
        entries.push_back(empty);
    }
    return entries;
}

}  // namespace
}  // namespace sz
