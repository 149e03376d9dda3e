// Testing an archive that may be anything (ZIP or 7z): the index and the decoding must not crash,
// hang or read outside the bytes; an item reported whole must have handed out exactly its size
// and CRC; every name must either be refused or map to a path below the target. The proof of a
// written 7z archive, which decodes its folders side by side, must pass exactly when every item
// decodes whole, asked for what the index itself lists.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "archive.hpp"
#include "extract.hpp"
#include "fuzz_support.hpp"
#include "restore_plan.hpp"
#include "verify.hpp"

namespace {

class Counter final : public sz::ItemVisitor {
  public:
    explicit Counter(size_t count) : sizes(count, 0), crcs(count, 0), done(count, 0) {}
    bool Wanted(size_t /*item*/) override { return true; }
    bool Data(size_t item, std::span<const uint8_t> bytes) override {
        sizes[item] += bytes.size();
        crcs[item] = static_cast<uint32_t>(crc32_z(crcs[item], bytes.data(), bytes.size()));
        return true;
    }
    void Done(size_t item, sz::ItemCheck check) override {
        ++done[item];
        checks.push_back({item, check});
    }

    std::vector<uint64_t> sizes;
    std::vector<uint32_t> crcs;
    std::vector<int> done;
    std::vector<std::pair<size_t, sz::ItemCheck>> checks;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sz::MemoryReader reader(std::span<const uint8_t>(data, size));
    sz::ArchiveIndex index;
    if (!sz::ReadIndex(reader, index).empty()) return 0;
    Counter counter(index.items.size());
    sz::DecodeItems(reader, index, counter);
    for (const auto& [item, check] : counter.checks) {
        FUZZ_CHECK(counter.done[item] == 1);
        if (check != sz::ItemCheck::Ok) continue;
        const sz::Item& i = index.items[item];
        FUZZ_CHECK(counter.sizes[item] == i.size);
        FUZZ_CHECK(!i.crc || *i.crc == counter.crcs[item]);
    }
    if (index.format == sz::ArchiveFormat::SevenZip) {
        std::vector<sz::ExpectedEntry> expected;
        bool all_ok = counter.checks.size() == index.items.size();
        for (const auto& [item, check] : counter.checks)
            all_ok = all_ok && check == sz::ItemCheck::Ok;
        for (const auto& item : index.items) {
            expected.push_back({item.name, item.kind == sz::ItemKind::Folder, item.size, item.crc});
        }
        FUZZ_CHECK(sz::VerifyArchive(reader, expected).empty() == all_ok);
    }
    for (const auto& item : index.items) {
        std::u16string path;
        if (sz::PlanItem(item, path) != sz::Refusal::None) {
            FUZZ_CHECK(path.empty());
            continue;
        }
        FUZZ_CHECK(!path.empty() && path[0] != u'\\' && path.find(u'/') == std::u16string::npos);
        FUZZ_CHECK(path.find(u':') == std::u16string::npos);
        for (size_t start = 0; start <= path.size();) {
            const size_t end = std::min(path.find(u'\\', start), path.size());
            const auto part = std::u16string_view(path).substr(start, end - start);
            FUZZ_CHECK(!part.empty() && part != u"." && part != u"..");
            start = end + 1;
        }
        FUZZ_CHECK(!sz::ListLine(item).empty());
    }
    return 0;
}
