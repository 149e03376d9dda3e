// The bytes an update packs into its new folders: the members, one group of them per folder, then,
// after the last group, the old files whose folders had to be decoded. Each piece's size and CRC
// is noted as it passes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive.hpp"
#include "byte_io.hpp"
#include "sevenzip_reader.hpp"

namespace sz::sevenzip {

// 16 bytes: one is held for every member until the header is listed.
struct Stored {
    uint32_t index = 0;  // a member, or an old entry
    uint32_t crc = 0;
    uint64_t size = 0;
};

// Feeds the members of one group after another to the encoder, noting each one's size and CRC.
// Folders are noted as stored, with no bytes, and never opened.
class MemberChain final : public ByteSource {
  public:
    MemberChain(std::span<const Member> members, MemberOpener& opener)
        : members_(members), opener_(opener) {}

    // The members to feed next, by index; `order` must outlive the reading.
    void Start(std::span<const size_t> order) {
        order_ = order;
        next_ = 0;
    }
    bool Read(std::span<uint8_t> buffer, size_t& got) override;

    std::vector<Stored> stored;  // members opened, in order, empty ones included
    std::vector<size_t> skipped;
    std::optional<size_t> failed;  // the member whose Read failed

  private:
    std::span<const Member> members_;
    MemberOpener& opener_;
    std::unique_ptr<ByteSource> current_;
    std::span<const size_t> order_;
    size_t next_ = 0;  // in order_
};

// Group after group of members; after the last group, the files of `decode_folders` that no
// stored member replaces. Which old files a member replaces is known only once every member has
// been opened, since a member that cannot be read keeps the old file of its name.
class NewFolderData final : public ByteSource {
  public:
    NewFolderData(std::span<const Member> new_members, MemberOpener& opener, ByteReader& in,
                  const Archive& archive, const std::vector<std::u16string>& old_keys,
                  const std::vector<std::u16string>& member_keys,
                  const std::vector<size_t>& decode_folders)
        : members(new_members, opener),
          in_(in),
          archive_(archive),
          old_keys_(old_keys),
          member_keys_(member_keys),
          decode_folders_(decode_folders) {}

    // The next group; with `last`, the old files follow it.
    void Start(std::span<const size_t> order, bool last) {
        members.Start(order);
        last_ = last;
    }
    bool Read(std::span<uint8_t> buffer, size_t& got) override;

    MemberChain members;
    std::vector<Stored> kept_old;  // old entries carried into the new folder, in order
    std::vector<bool> replaced;    // per old entry: a stored member has its key
    std::string archive_error;     // set when an old folder failed to decode

  private:
    void FinishMembers();

    ByteReader& in_;
    const Archive& archive_;
    const std::vector<std::u16string>& old_keys_;
    const std::vector<std::u16string>& member_keys_;
    const std::vector<size_t>& decode_folders_;
    bool last_ = false;
    bool members_done_ = false;
    std::vector<std::vector<size_t>> entry_of_;  // per folder: its files' entries
    size_t next_folder_ = 0;
    size_t folder_ = 0;
    std::unique_ptr<FolderWalker> walker_;
};

}  // namespace sz::sevenzip
