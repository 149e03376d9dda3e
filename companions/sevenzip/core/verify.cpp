#include "verify.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "crc32.hpp"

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

std::u16string Normal(std::u16string_view name) {
    std::u16string out(name);
    std::replace(out.begin(), out.end(), u'\\', u'/');
    while (!out.empty() && out.back() == u'/') out.pop_back();
    return out;
}

class Checker final : public ItemVisitor {
  public:
    explicit Checker(size_t count) : crcs(count, 0), checks(count, ItemCheck::DataError) {}
    bool Wanted(size_t /*item*/) override { return true; }
    bool Data(size_t item, std::span<const uint8_t> bytes) override {
        crcs[item] = Crc32(crcs[item], bytes);
        return true;
    }
    void Done(size_t item, ItemCheck check) override { checks[item] = check; }

    std::vector<uint32_t> crcs;
    std::vector<ItemCheck> checks;
};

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

}  // namespace

std::unique_ptr<ByteSource> RecordingOpener::Open(size_t index) {
    auto source = inner_.Open(index);
    if (!source) return nullptr;
    records_[index] = {true, 0, 0};
    return std::make_unique<RecordingSource>(std::move(source), records_[index]);
}

std::vector<ExpectedEntry> ExpectedEntries(const ArchiveIndex* old, std::span<const Member> members,
                                           const std::vector<RecordingOpener::Record>& records,
                                           const WriteResult& result, NameKey key) {
    std::vector<bool> skipped(members.size(), false);
    for (size_t i : result.skipped) skipped[i] = true;
    std::set<std::u16string> replaced;
    for (size_t i = 0; i < members.size(); ++i) {
        if (!skipped[i]) replaced.insert(key(Normal(members[i].name)));
    }
    std::vector<ExpectedEntry> expected;
    if (old != nullptr) {
        for (const Item& item : old->items) {
            ExpectedEntry e{Normal(item.name), item.kind == ItemKind::Folder, item.size, item.crc};
            if (replaced.count(key(e.name)) == 0) expected.push_back(std::move(e));
        }
    }
    for (size_t i = 0; i < members.size(); ++i) {
        if (skipped[i]) continue;
        const bool folder = (members[i].attributes & kDirectory) != 0;
        expected.push_back({Normal(members[i].name), folder, records[i].size,
                            folder ? std::optional<uint32_t>() : records[i].crc});
    }
    return expected;
}

std::string VerifyArchive(ByteReader& written, const std::vector<ExpectedEntry>& expected) {
    WindowReader reader(written);
    ArchiveIndex index;
    if (std::string error = ReadIndex(reader, index); !error.empty()) {
        return "it cannot be read back: " + error;
    }
    Checker checker(index.items.size());
    DecodeItems(reader, index, checker);

    std::multimap<std::u16string, const ExpectedEntry*> files;
    std::set<std::u16string> folders;
    std::set<std::u16string> above;  // every folder that lies above an expected name
    for (const auto& e : expected) {
        if (e.folder) {
            folders.insert(e.name);
        } else {
            files.emplace(e.name, &e);
        }
        for (size_t slash = e.name.find(u'/'); slash != std::u16string::npos;
             slash = e.name.find(u'/', slash + 1)) {
            above.insert(e.name.substr(0, slash));
        }
    }
    std::set<std::u16string> found_folders;
    for (size_t i = 0; i < index.items.size(); ++i) {
        const Item& item = index.items[i];
        const std::u16string name = Normal(item.name);
        const std::string shown = Utf16ToUtf8(name);
        if (checker.checks[i] != ItemCheck::Ok) return shown + ": " + CheckText(checker.checks[i]);
        if (item.kind == ItemKind::Folder) {
            if (folders.count(name) == 0 && above.count(name) == 0) {
                return "folder " + shown + " was not meant to be stored";
            }
            found_folders.insert(name);
            continue;
        }
        const auto match = files.find(name);
        if (match == files.end()) return shown + " was not meant to be stored";
        const ExpectedEntry& e = *match->second;
        files.erase(match);
        if (item.size != e.size) {
            return shown + " holds " + std::to_string(item.size) + " bytes instead of " +
                   std::to_string(e.size);
        }
        if (e.crc && *e.crc != checker.crcs[i]) return shown + ": not the bytes that were read";
    }
    if (!files.empty()) return Utf16ToUtf8(files.begin()->first) + " is missing";
    for (const auto& f : folders) {
        if (found_folders.count(f) == 0) return "folder " + Utf16ToUtf8(f) + " is missing";
    }
    return {};
}

}  // namespace sz
