#include "verify.hpp"

#include <algorithm>
#include <array>
#include <map>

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

std::string VerifyArchive(ByteReader& written, const std::vector<ExpectedEntry>& expected) {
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
    // Ordered only now, not beside the header while it is read.
    ExpectedByName by_name(expected);
    const size_t count = index.seven.entries.size();
    Checker checker(count);
    DecodeItems(reader, index, checker);
    for (size_t i = 0; i < count; ++i) {
        if (std::string wrong = Compare(by_name, SevenZipEntryItem(index.seven, i),
                                        checker.checks[i], checker.crcs[i]);
            !wrong.empty()) {
            return wrong;
        }
    }
    return Unmet(by_name);
}

}  // namespace sz
