// Proving a freshly written archive before it replaces anything: it is read back whole and
// compared with what the writer was given.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive.hpp"
#include "extract.hpp"
#include "lzma_encoder.hpp"
#include "names.hpp"
#include "sevenzip_reader.hpp"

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

// What reading one stream of a series back from the file found.
struct StreamRead {
    sevenzip::Folder shape;  // the coders it was decoded with
    uint64_t offset = 0;     // its packed bytes in the file
    uint64_t packed = 0;
    uint64_t size = 0;  // the bytes it decoded to, and their CRC-32
    uint32_t crc = 0;
    bool ok = false;  // decoded to its end without a fault
};

// Reads the streams of a 7z writer's series back from the file while later ones are still being
// encoded: each block is decoded as soon as it is in the file, so that once the archive is
// written little of the proof is left. Its reading is the same as the proof's (VerifyArchive):
// the bytes come from the file, not from the writer.
class ReadBack final : public SeriesWatcher {
  public:
    // `file` must take ReadAt calls for the bytes the watcher has been told of while the writer
    // goes on writing.
    explicit ReadBack(ByteReader& file) : file_(file) {}
    ~ReadBack() override;
    ReadBack(const ReadBack&) = delete;
    ReadBack& operator=(const ReadBack&) = delete;

    // Before the series: each stream's coders, as its folder lists them.
    void Expect(std::vector<sevenzip::Folder> shapes);
    void Written(size_t job, uint64_t start, uint64_t end, bool done) override;
    void Stopped() override;
    // Waits for the reading to end; the streams read, in order. Nothing when the series was
    // written before a thread was worth starting.
    std::vector<StreamRead> Finish();

  private:
    class Following;
    struct Progress {
        uint64_t start = 0;
        uint64_t end = 0;
        bool seen = false;
        bool done = false;
    };

    void Run();

    ByteReader& file_;
    std::vector<sevenzip::Folder> shapes_;
    std::vector<StreamRead> reads_;  // the thread's until it has ended
    std::thread thread_;
    std::mutex mutex_;  // what follows
    std::condition_variable changed_;
    std::vector<Progress> progress_;
    bool stopped_ = false;
};

// Reads `written` back, every item decoded, and compares names, kinds, sizes and the CRC-32 of
// the decoded bytes with `expected`. Folder entries the archive holds beyond those expected are
// accepted only where they lie above an expected name. Returns "" when all matches, otherwise
// a short reason naming the first difference (UTF-8). The folders of a 7z archive are decoded
// side by side: `written` must take ReadAt calls from two threads at once.
//
// `read_back` holds streams read back already (ReadBack): a folder whose packed bytes, coders
// and sizes the header gives as one of them was read, and whose files' CRCs add up to the CRC of
// the bytes decoded then, is not decoded again.
std::string VerifyArchive(ByteReader& written, const std::vector<ExpectedEntry>& expected,
                          std::span<const StreamRead> read_back = {});

}  // namespace sz
