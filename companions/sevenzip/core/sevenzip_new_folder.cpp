/*
 * Both Read methods are pull loops: they return true with got at zero when the present group is
 * used up, and the caller then starts the next group and reads on. A piece's record sits at the
 * back of its list while its size and CRC grow in place. NewFolderData decides which old files are
 * replaced when the last group runs dry, then walks the old folders and passes on only the bytes
 * it keeps.
 */
#include "sevenzip_new_folder.hpp"

#include <unordered_set>

#include "crc32.hpp"

namespace sz::sevenzip {

bool MemberChain::Read(std::span<uint8_t> buffer, size_t& got) {
    got = 0;
    while (true) {
        if (!current_) {
            if (next_ == order_.size()) return true;
            const size_t index = order_[next_++];
            if (members_[index].IsFolder()) {
                stored.push_back({static_cast<uint32_t>(index)});
                continue;
            }
            current_ = opener_.Open(index);
            if (!current_) {
                skipped.push_back(index);
                continue;
            }
            stored.push_back({static_cast<uint32_t>(index)});
        }
        size_t n = 0;
        if (!current_->Read(buffer, n)) {
            failed = stored.back().index;
            return false;
        }
        // An ended or empty member must not surface as zero bytes, which would read as the end of
        // the group, so the loop moves on to the next one.
        if (n == 0) {
            current_.reset();
            continue;
        }
        Stored& s = stored.back();
        s.crc = Crc32(s.crc, buffer.first(n));
        s.size += n;
        got = n;
        return true;
    }
}

bool NewFolderData::Read(std::span<uint8_t> buffer, size_t& got) {
    got = 0;
    if (!members_done_) {
        if (!members.Read(buffer, got)) return false;
        if (got > 0 || !last_) return true;
        FinishMembers();
    }
    while (true) {
        if (!walker_) {
            if (next_folder_ == decode_folders_.size()) return true;
            folder_ = decode_folders_[next_folder_++];
            walker_ = std::make_unique<FolderWalker>(in_, archive_, folder_);
        }
        size_t sub = 0;
        if (!walker_->Next(buffer, got, sub, archive_error)) return false;
        if (got == 0) {
            walker_.reset();
            continue;
        }
        const size_t entry = entry_of_[folder_][sub];
        // Bytes of a replaced file are still decoded, as the walker has to pass them to reach the
        // files behind it.
        if (!replaced[entry]) {
            if (kept_old.empty() || kept_old.back().index != entry)
                kept_old.push_back({static_cast<uint32_t>(entry)});
            Stored& piece = kept_old.back();
            piece.size += got;
            piece.crc = Crc32(piece.crc, buffer.first(got));
            return true;
        }
    }
}

void NewFolderData::FinishMembers() {
    members_done_ = true;
    replaced.assign(old_keys_.size(), false);
    if (old_keys_.empty()) return;  // nothing to replace, and no member was keyed
    std::unordered_set<std::u16string> stored_keys;
    for (const auto& piece : members.stored) stored_keys.insert(member_keys_[piece.index]);
    for (size_t i = 0; i < old_keys_.size(); ++i) replaced[i] = stored_keys.contains(old_keys_[i]);
    entry_of_.assign(archive_.folders.size(), {});
    for (size_t i = 0; i < archive_.entries.size(); ++i) {
        const Entry& e = archive_.entries[i];
        // Entries are taken in archive order, so a position in the inner list equals the file
        // number the walker reports.
        if (e.has_stream) entry_of_[e.folder].push_back(i);
    }
}

}  // namespace sz::sevenzip
