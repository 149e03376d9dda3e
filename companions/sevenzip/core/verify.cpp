#include "verify.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "crc32.hpp"
#include "lzma_decoder.hpp"

namespace sz {
namespace {

constexpr uint32_t kDirectory = 0x10;

class RecordingSource final : public ByteSource {
  public:
    RecordingSource(std::unique_ptr<ByteSource> inner, RecordingOpener::Record& record)
        : inner_(std::move(inner)), record_(record) {}
    bool Read(std::span<uint8_t> buffer, size_t& got) override {
        if (!inner_->Read(buffer, got)) return false;
        record_.crc = Crc32(record_.crc, buffer.first(got));
        record_.size += got;
        return true;
    }
    std::unique_ptr<ByteSource> Release() { return std::move(inner_); }

  private:
    std::unique_ptr<ByteSource> inner_;
    RecordingOpener::Record& record_;
};

// Serves short reads from a window of the archive. The read-back visits the entries in order,
// and on an archive of many small files each of its few reads per entry would otherwise be a
// system call of its own.
class WindowReader final : public ByteReader {
  public:
    explicit WindowReader(ByteReader& inner) : inner_(inner), window_(kWindow) {}
    uint64_t Size() const override { return inner_.Size(); }
    bool ReadAt(uint64_t offset, std::span<uint8_t> buffer) override {
        if (buffer.size() > kWindow / 4) return inner_.ReadAt(offset, buffer);
        if (offset < start_ || offset - start_ > filled_ ||
            filled_ - (offset - start_) < buffer.size()) {
            const uint64_t size = inner_.Size();
            const auto n =
                static_cast<size_t>(std::min<uint64_t>(kWindow, size - std::min(offset, size)));
            filled_ = 0;
            if (n < buffer.size() || !inner_.ReadAt(offset, std::span(window_.data(), n))) {
                return inner_.ReadAt(offset, buffer);  // the reader says what is wrong
            }
            start_ = offset;
            filled_ = n;
        }
        const auto from = window_.begin() + static_cast<std::ptrdiff_t>(offset - start_);
        std::copy(from, from + static_cast<std::ptrdiff_t>(buffer.size()), buffer.begin());
        return true;
    }

  private:
    static constexpr size_t kWindow = size_t{1} << 18;

    ByteReader& inner_;
    std::vector<uint8_t> window_;
    uint64_t start_ = 0;
    size_t filled_ = 0;
};

std::u16string_view Trimmed(std::u16string_view name) {
    while (!name.empty() && (name.back() == u'/' || name.back() == u'\\')) name.remove_suffix(1);
    return name;
}

char16_t Unified(char16_t c) { return c == u'\\' ? u'/' : c; }

// Names in the order of their characters, either slash counting as '/'.
bool NameLess(std::u16string_view a, std::u16string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (Unified(a[i]) != Unified(b[i])) return Unified(a[i]) < Unified(b[i]);
    }
    return a.size() < b.size();
}

bool SameName(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && !NameLess(a, b) && !NameLess(b, a);
}

std::u16string Normal(std::u16string_view name) {
    std::u16string out(Trimmed(name));
    std::replace(out.begin(), out.end(), u'\\', u'/');
    return out;
}

// The expected entries by name, each with a mark once an item of the archive has answered it.
class ExpectedByName {
  public:
    explicit ExpectedByName(const std::vector<ExpectedEntry>& expected)
        : expected_(expected), met_(expected.size(), false) {
        order_.reserve(expected.size());
        for (size_t i = 0; i < expected.size(); ++i) order_.push_back(i);
        std::stable_sort(order_.begin(), order_.end(), [this](size_t a, size_t b) {
            return NameLess(Trimmed(expected_[a].name), Trimmed(expected_[b].name));
        });
    }

    // The first entry of that name and kind not yet met, marked as met now.
    const ExpectedEntry* TakeFile(std::u16string_view name) {
        for (auto at = First(name); at != order_.end() && SameName(NameOf(*at), name); ++at) {
            if (!expected_[*at].folder && !met_[*at]) {
                met_[*at] = true;
                return &expected_[*at];
            }
        }
        return nullptr;
    }

    // Marks every folder entry of that name; false when there is none.
    bool MeetFolder(std::u16string_view name) {
        bool any = false;
        for (auto at = First(name); at != order_.end() && SameName(NameOf(*at), name); ++at) {
            if (expected_[*at].folder) {
                met_[*at] = true;
                any = true;
            }
        }
        return any;
    }

    // Whether some expected name lies below the folder `name`.
    bool Above(std::u16string_view name) const {
        const std::u16string prefix = std::u16string(name) + u'/';
        const auto at = First(prefix);
        if (at == order_.end()) return false;
        const std::u16string_view below = NameOf(*at);
        return below.size() > prefix.size() && SameName(below.substr(0, prefix.size()), prefix);
    }

    // The first entry, by name, of that kind not met.
    const ExpectedEntry* Unmet(bool folder) const {
        for (const size_t i : order_) {
            if (expected_[i].folder == folder && !met_[i]) return &expected_[i];
        }
        return nullptr;
    }

  private:
    std::u16string_view NameOf(size_t i) const { return Trimmed(expected_[i].name); }
    std::vector<size_t>::const_iterator First(std::u16string_view name) const {
        return std::lower_bound(
            order_.begin(), order_.end(), name,
            [this](size_t i, std::u16string_view n) { return NameLess(NameOf(i), n); });
    }

    const std::vector<ExpectedEntry>& expected_;
    std::vector<size_t> order_;
    std::vector<bool> met_;
};

// What reading back found for each entry of a 7z archive, and the CRC-32 of its decoded bytes.
struct EntryChecks {
    std::vector<ItemCheck> checks;
    std::vector<uint32_t> crcs;
};

// The history one folder's decoder may grow to: what running two at once adds to the memory.
uint64_t DecoderWindow(const sevenzip::Folder& folder) {
    for (size_t c = 0; c < folder.coders.size(); ++c) {
        const sevenzip::Coder& coder = folder.coders[c];
        uint64_t dict = 0;
        if (coder.id == std::vector<uint8_t>{0x21} && coder.properties.size() == 1) {
            const uint8_t p = coder.properties[0];
            dict = p >= 40 ? uint64_t{0xFFFFFFFF} : uint64_t{2u | (p & 1u)} << (p / 2 + 11);
        } else if (coder.id == std::vector<uint8_t>{0x03, 0x01, 0x01} &&
                   coder.properties.size() == 5) {
            for (size_t i = 5; i-- > 1;) dict = (dict << 8) | coder.properties[i];
        } else {
            continue;
        }
        return std::min(dict, c < folder.unpack_sizes.size() ? folder.unpack_sizes[c] : dict);
    }
    return 0;
}

// Decodes one folder whole, each of its files checked against the CRC the header gives it.
// `by_sub` maps the folder's files to entries.
void CheckFolder(ByteReader& in, const sevenzip::Archive& archive, size_t f,
                 const std::vector<size_t>& by_sub, std::vector<uint8_t>& buffer,
                 EntryChecks& out) {
    const sevenzip::Folder& folder = archive.folders[f];
    const bool supported = sevenzip::CanDecode(folder);
    const auto source = supported ? sevenzip::OpenFolder(in, archive, f) : nullptr;
    bool broken = !source;
    for (size_t s = 0; s < by_sub.size(); ++s) {
        uint32_t crc = 0;
        broken = broken || !sevenzip::ReadFolderBytes(
                               *source, folder.sizes[s], buffer,
                               [&crc](std::span<const uint8_t> piece) { crc = Crc32(crc, piece); });
        const auto& stored = folder.crcs[s];
        out.crcs[by_sub[s]] = crc;
        out.checks[by_sub[s]] = !supported                 ? ItemCheck::Unsupported
                                : broken                   ? ItemCheck::DataError
                                : stored && *stored != crc ? ItemCheck::CrcMismatch
                                                           : ItemCheck::Ok;
    }
}

// Hands out the folders, the costliest first, to the threads decoding them. Each decoder's
// history counts against a bound while it runs: a folder that would pass it waits for the
// other thread's to end (an old archive may hold folders of large dictionaries).
class FolderQueue {
  public:
    FolderQueue(const sevenzip::Archive& archive, std::vector<size_t> order)
        : archive_(archive), order_(std::move(order)) {}

    // The next folder and what its decoder may take, or false when none is left.
    bool Take(size_t& folder, uint64_t& window) {
        std::unique_lock lock(mutex_);
        while (next_ < order_.size()) {
            window = DecoderWindow(archive_.folders[order_[next_]]);
            if (inUse_ == 0 || inUse_ + window <= kSideBySide) {
                inUse_ += window;
                folder = order_[next_++];
                return true;
            }
            freed_.wait(lock);
        }
        return false;
    }

    void Done(uint64_t window) {
        {
            const std::lock_guard lock(mutex_);
            inUse_ -= window;
        }
        freed_.notify_all();
    }

  private:
    static constexpr uint64_t kSideBySide = uint64_t{8} << 20;

    const sevenzip::Archive& archive_;
    std::vector<size_t> order_;
    size_t next_ = 0;
    uint64_t inUse_ = 0;
    std::mutex mutex_;
    std::condition_variable freed_;
};

// Every entry read back. Folders are independent streams, so two are decoded at once where
// there are two cores; the checks land per entry, so the report does not depend on which
// thread finished first.
bool SameCoders(const sevenzip::Folder& a, const sevenzip::Folder& b) {
    if (a.coders.size() != b.coders.size() || a.bind_pairs != b.bind_pairs ||
        a.packed_streams != b.packed_streams) {
        return false;
    }
    for (size_t c = 0; c < a.coders.size(); ++c) {
        const sevenzip::Coder& x = a.coders[c];
        const sevenzip::Coder& y = b.coders[c];
        if (x.id != y.id || x.properties != y.properties || x.in_streams != y.in_streams ||
            x.out_streams != y.out_streams) {
            return false;
        }
    }
    return true;
}

// Whether the folder is a stream read back already, its files adding up to what was decoded:
// then each file's CRC in the header is the CRC of its decoded bytes.
bool ReadBefore(const sevenzip::Archive& archive, size_t f, std::span<const StreamRead> read_back) {
    const sevenzip::Folder& folder = archive.folders[f];
    if (folder.packed_streams.size() != 1) return false;
    const uint64_t offset = archive.pack_offsets[folder.first_pack_stream];
    const auto read = std::find_if(read_back.begin(), read_back.end(),
                                   [offset](const StreamRead& r) { return r.offset == offset; });
    if (read == read_back.end() || !read->ok ||
        read->packed != archive.pack_sizes[folder.first_pack_stream] ||
        !SameCoders(folder, read->shape) || (folder.crc && *folder.crc != read->crc)) {
        return false;
    }
    for (const uint64_t size : folder.unpack_sizes) {
        if (size != read->size) return false;
    }
    uint64_t total = 0;
    uint32_t crc = 0;
    for (size_t s = 0; s < folder.sizes.size(); ++s) {
        if (!folder.crcs[s]) return false;
        crc = Crc32Combine(crc, *folder.crcs[s], folder.sizes[s]);
        total += folder.sizes[s];
    }
    return total == read->size && crc == read->crc;
}

EntryChecks CheckEntries(ByteReader& in, const sevenzip::Archive& archive,
                         std::span<const StreamRead> read_back) {
    const size_t count = archive.entries.size();
    EntryChecks out{std::vector<ItemCheck>(count, ItemCheck::DataError),
                    std::vector<uint32_t>(count, 0)};
    std::vector<std::vector<size_t>> by_folder(archive.folders.size());
    for (size_t f = 0; f < archive.folders.size(); ++f) {
        by_folder[f].resize(archive.folders[f].sizes.size());
    }
    for (size_t i = 0; i < count; ++i) {
        const auto& e = archive.entries[i];
        if (e.has_stream) {
            by_folder[e.folder][e.substream] = i;
        } else {
            out.checks[i] = e.anti ? ItemCheck::Unsupported : ItemCheck::Ok;
        }
    }
    // Decoding takes time with the packed bytes, far less with the unpacked ones; copied data
    // costs next to nothing.
    auto cost = [&archive](size_t f) {
        const sevenzip::Folder& folder = archive.folders[f];
        return DecoderWindow(folder) == 0
                   ? folder.UnpackSize() / 32
                   : archive.pack_sizes[folder.first_pack_stream] + folder.UnpackSize() / 8;
    };
    std::vector<size_t> order;
    for (size_t f = 0; f < archive.folders.size(); ++f) {
        if (by_folder[f].empty()) continue;
        if (!ReadBefore(archive, f, read_back)) {
            order.push_back(f);
            continue;
        }
        const sevenzip::Folder& folder = archive.folders[f];
        for (size_t sub = 0; sub < by_folder[f].size(); ++sub) {
            out.checks[by_folder[f][sub]] = ItemCheck::Ok;
            out.crcs[by_folder[f][sub]] = *folder.crcs[sub];
        }
    }
    std::stable_sort(order.begin(), order.end(),
                     [&cost](size_t a, size_t b) { return cost(a) > cost(b); });
    if (order.empty()) return out;
    const size_t threads =
        std::min<size_t>({std::max(std::thread::hardware_concurrency(), 1u), 2, order.size()});
    FolderQueue queue(archive, std::move(order));
    auto work = [&] {
        std::vector<uint8_t> buffer(size_t{1} << 18);
        size_t f = 0;
        uint64_t window = 0;
        while (queue.Take(f, window)) {
            CheckFolder(in, archive, f, by_folder[f], buffer, out);
            queue.Done(window);
        }
    };
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
    for (auto& helper : helpers) helper.join();
    return out;
}

const char* CheckText(ItemCheck check) {
    switch (check) {
        case ItemCheck::Ok:
            return "ok";
        case ItemCheck::CrcMismatch:
            return "CRC mismatch";
        case ItemCheck::DataError:
            return "data error";
        case ItemCheck::Unsupported:
            return "method not supported";
    }
    return "";
}

// "" when the item read back is one that was meant, else what is wrong with it.
std::string Compare(ExpectedByName& by_name, const Item& item, ItemCheck check, uint32_t crc) {
    const std::u16string_view name = Trimmed(item.name);
    auto shown = [name] { return Utf16ToUtf8(Normal(name)); };
    if (check != ItemCheck::Ok) return shown() + ": " + CheckText(check);
    if (item.kind == ItemKind::Folder) {
        if (!by_name.MeetFolder(name) && !by_name.Above(name)) {
            return "folder " + shown() + " was not meant to be stored";
        }
        return {};
    }
    const ExpectedEntry* e = by_name.TakeFile(name);
    if (e == nullptr) return shown() + " was not meant to be stored";
    if (item.size != e->size) {
        return shown() + " holds " + std::to_string(item.size) + " bytes instead of " +
               std::to_string(e->size);
    }
    if (e->crc && *e->crc != crc) return shown() + ": not the bytes that were read";
    return {};
}

// What was meant but not read back: files first, then folders.
std::string Unmet(const ExpectedByName& by_name) {
    if (const ExpectedEntry* e = by_name.Unmet(false)) {
        return Utf16ToUtf8(Normal(e->name)) + " is missing";
    }
    if (const ExpectedEntry* e = by_name.Unmet(true)) {
        return "folder " + Utf16ToUtf8(Normal(e->name)) + " is missing";
    }
    return {};
}

}  // namespace

std::unique_ptr<ByteSource> RecordingOpener::Open(size_t index) {
    auto source = inner_.Open(index);
    if (!source) return nullptr;
    records_[index] = {0, 0, true};
    return std::make_unique<RecordingSource>(std::move(source), records_[index]);
}

void RecordingOpener::HandBack(size_t index, std::unique_ptr<ByteSource> source) {
    if (source) inner_.HandBack(index, static_cast<RecordingSource&>(*source).Release());
}

std::vector<ExpectedEntry> ExpectedEntries(const ArchiveIndex* old, std::span<const Member> members,
                                           const std::vector<RecordingOpener::Record>& records,
                                           const WriteResult& result, NameKey key) {
    std::vector<bool> skipped(members.size(), false);
    for (size_t i : result.skipped) skipped[i] = true;
    std::vector<ExpectedEntry> expected;
    if (old != nullptr) {
        // The old names are keyed, usually far fewer than the members, each of which is looked
        // up once.
        std::map<std::u16string, std::vector<size_t>> old_keys;
        for (size_t i = 0; i < old->items.size(); ++i) {
            old_keys[key(Normal(old->items[i].name))].push_back(i);
        }
        std::vector<bool> replaced(old->items.size(), false);
        for (size_t i = 0; i < members.size(); ++i) {
            if (skipped[i]) continue;
            if (const auto match = old_keys.find(key(Normal(members[i].name)));
                match != old_keys.end()) {
                for (const size_t o : match->second) replaced[o] = true;
            }
        }
        for (size_t i = 0; i < old->items.size(); ++i) {
            const Item& item = old->items[i];
            if (!replaced[i]) {
                expected.push_back(
                    {Trimmed(item.name), item.kind == ItemKind::Folder, item.size, item.crc});
            }
        }
    }
    expected.reserve(expected.size() + members.size() - result.skipped.size());
    for (size_t i = 0; i < members.size(); ++i) {
        if (skipped[i]) continue;
        const bool folder = (members[i].attributes & kDirectory) != 0;
        expected.push_back({Trimmed(members[i].name), folder, records[i].size,
                            folder ? std::optional<uint32_t>() : records[i].crc});
    }
    return expected;
}

// A stream's packed bytes as the writer hands them to the file, read from the file: a read
// waits for bytes not yet written, and the stream ends where its last block ends.
class ReadBack::Following final : public ByteSource {
  public:
    Following(ReadBack& owner, size_t job, uint64_t start) : owner_(owner), job_(job), at_(start) {}

    bool Read(std::span<uint8_t> buffer, size_t& got) override {
        got = 0;
        uint64_t ready = 0;
        {
            std::unique_lock lock(owner_.mutex_);
            const Progress& p = owner_.progress_[job_];
            owner_.changed_.wait(lock, [&] { return owner_.stopped_ || p.end > at_ || p.done; });
            // Nothing more to come: the stream's end, or a series stopped short of it.
            if (p.end <= at_) return p.done;
            ready = p.end - at_;
        }
        const auto n = static_cast<size_t>(std::min<uint64_t>(ready, buffer.size()));
        if (!owner_.file_.ReadAt(at_, buffer.first(n))) return false;
        at_ += n;
        got = n;
        return true;
    }

  private:
    ReadBack& owner_;
    const size_t job_;
    uint64_t at_;
};

ReadBack::~ReadBack() {
    Stopped();
    if (thread_.joinable()) thread_.join();
}

void ReadBack::Expect(std::vector<sevenzip::Folder> shapes) {
    shapes_ = std::move(shapes);
    const std::lock_guard lock(mutex_);
    progress_.assign(shapes_.size(), {});
}

void ReadBack::Written(size_t job, uint64_t start, uint64_t end, bool done) {
    {
        const std::lock_guard lock(mutex_);
        if (job >= progress_.size()) return;
        progress_[job] = {start, end, true, done};
        // A series that is whole at its first block is read back with the rest of the archive:
        // a thread costs more than it would save.
        if (!thread_.joinable() && !stopped_ && !(done && job + 1 == progress_.size())) {
            thread_ = std::thread([this] { Run(); });
        }
    }
    changed_.notify_all();
}

void ReadBack::Stopped() {
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

std::vector<StreamRead> ReadBack::Finish() {
    if (!thread_.joinable()) return {};
    thread_.join();
    return std::move(reads_);
}

void ReadBack::Run() {
    std::vector<uint8_t> buffer(size_t{1} << 16);
    for (size_t job = 0; job < shapes_.size(); ++job) {
        StreamRead read;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopped_ || progress_[job].seen; });
            if (!progress_[job].seen) return;
            // A stream that left no bytes has no folder, and shares its offset with the next.
            if (progress_[job].done && progress_[job].end == progress_[job].start) continue;
            read.offset = progress_[job].start;
        }
        read.shape = shapes_[job];
        Following packed(*this, job, read.offset);
        const auto source = sevenzip::OpenCoded(packed, read.shape, LzmaReader::kUntilEnd);
        read.ok = source != nullptr;
        while (read.ok) {
            std::span<const uint8_t> piece;
            read.ok = source->View(buffer, piece);
            if (piece.empty()) break;
            read.crc = Crc32(read.crc, piece);
            read.size += piece.size();
        }
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopped_ || progress_[job].done; });
            if (!progress_[job].done) return;
            read.packed = progress_[job].end - read.offset;
        }
        reads_.push_back(std::move(read));
    }
}

std::string VerifyArchive(ByteReader& written, const std::vector<ExpectedEntry>& expected,
                          std::span<const StreamRead> read_back) {
    WindowReader reader(written);
    std::array<uint8_t, 6> start{};
    constexpr std::array<uint8_t, 6> kSevenZip = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
    if (reader.Size() < start.size() || !reader.ReadAt(0, start) || start != kSevenZip) {
        // A ZIP archive is checked entry by entry, its directory never held whole.
        ExpectedByName by_name(expected);
        std::string wrong;
        const std::string error =
            CheckZipItems(reader, [&](const Item& item, ItemCheck check, uint32_t crc) {
                wrong = Compare(by_name, item, check, crc);
                return wrong.empty();
            });
        if (!wrong.empty()) return wrong;
        if (!error.empty()) {
            return "it cannot be read back: " +
                   (error == "not a ZIP archive" ? "neither a ZIP nor a 7z archive" : error);
        }
        return Unmet(by_name);
    }
    // A 7z archive's entries are read whole (its header is one block); each item is made from
    // its entry only when it is compared.
    ArchiveIndex index;
    index.format = ArchiveFormat::SevenZip;
    if (std::string error = sevenzip::ReadArchive(reader, index.seven); !error.empty()) {
        return "it cannot be read back: " + error;
    }
    // The folders' threads read `written` itself: each read is a large one, and the window
    // serves one thread only.
    const EntryChecks checked = CheckEntries(written, index.seven, read_back);
    // Ordered only now, not beside the header while it is read.
    ExpectedByName by_name(expected);
    for (size_t i = 0; i < index.seven.entries.size(); ++i) {
        if (std::string wrong = Compare(by_name, SevenZipEntryItem(index.seven, i),
                                        checked.checks[i], checked.crcs[i]);
            !wrong.empty()) {
            return wrong;
        }
    }
    return Unmet(by_name);
}

}  // namespace sz
