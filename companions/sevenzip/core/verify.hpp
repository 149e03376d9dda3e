// Proving a freshly written archive before it replaces anything: it is read back whole and
// compared with what the writer was given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive.hpp"
#include "extract.hpp"
#include "names.hpp"

namespace sz {

// Passes the openings through and notes the size and CRC-32 of the bytes each member's source
// actually handed out, independently of the writer's own sums.
class RecordingOpener final : public MemberOpener {
  public:
    struct Record {  // one per member: its fields in the order that packs them
        uint64_t size = 0;
        uint32_t crc = 0;
        bool opened = false;
    };

    RecordingOpener(MemberOpener& inner, size_t count) : inner_(inner), records_(count) {}
    std::unique_ptr<ByteSource> Open(size_t index) override;
    // Only a source this opener gave out; what it read is recorded again at the next Open.
    void HandBack(size_t index, std::unique_ptr<ByteSource> source) override;
    const std::vector<Record>& Records() const { return records_; }

  private:
    MemberOpener& inner_;
    std::vector<Record> records_;
};

// The name is a view into the members or the old index (either slash; trailing slashes do not
// count), which outlive the check: an archive of many small files is proven without a second
// copy of every name.
struct ExpectedEntry {
    std::u16string_view name;
    bool folder = false;
    uint64_t size = 0;
    std::optional<uint32_t> crc;  // unknown only for an old entry stored without one
};

// What the written archive must hold: the items of `old` (null for a new archive) that no stored
// member replaced (same key), and every member that was stored, with the bytes read from it. A
// member whose attributes mark a folder is expected as a folder entry. The entries point into
// `old` and `members`.
std::vector<ExpectedEntry> ExpectedEntries(const ArchiveIndex* old, std::span<const Member> members,
                                           const std::vector<RecordingOpener::Record>& records,
                                           const WriteResult& result, NameKey key);

// Reads `written` back, every item decoded, and compares names, kinds, sizes and the CRC-32 of
// the decoded bytes with `expected`. Folder entries the archive holds beyond those expected are
// accepted only where they lie above an expected name. Returns "" when all matches, otherwise
// a short reason naming the first difference (UTF-8). The folders of a 7z archive are decoded
// side by side: `written` must take ReadAt calls from two threads at once.
std::string VerifyArchive(ByteReader& written, const std::vector<ExpectedEntry>& expected);

}  // namespace sz
