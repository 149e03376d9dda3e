// Adding to a ZIP archive that may be anything: the directory reader must not crash, hang or
// read outside the bytes; whatever it accepts must come out as an archive it reads back, holding
// every entry it kept byte for byte plus the new member.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "archive.hpp"
#include "fuzz_support.hpp"
#include "names.hpp"
#include "zip_reader.hpp"
#include "zip_writer.hpp"

namespace {

constexpr uint8_t kNewData[] = {'n', 'e', 'w', ' ', 'd', 'a', 't', 'a'};

class NewOpener final : public sz::MemberOpener {
  public:
    std::unique_ptr<sz::ByteSource> Open(size_t /*index*/) override {
        return std::make_unique<sz::MemorySource>(kNewData);
    }
};

// A folder entry's trailing slash aside, as the update compares paths.
bool NamesTheMember(const sz::ZipEntry& e) {
    std::u16string name = sz::ZipEntryName(e);
    while (!name.empty() && (name.back() == u'/' || name.back() == u'\\')) name.pop_back();
    return sz::AsciiNameKey(name) == u"NEW.ZKF";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    sz::MemoryReader existing(bytes);
    std::vector<sz::ZipEntry> before;
    const bool readable = sz::ReadZipDirectory(existing, before).empty();

    sz::Member member;
    member.name = u"NEW.ZKF";
    member.size_hint = sizeof kNewData;
    const sz::Member members[] = {member};
    NewOpener opener;
    sz::MemorySink sink;
    const sz::WriteResult result = sz::UpdateZip(existing, members, opener, sink);
    FUZZ_CHECK(result.Ok() == readable);
    FUZZ_CHECK(result.ArchiveNotUnderstood() == !readable);
    if (!readable) return 0;

    size_t replaced = 0;
    for (const auto& e : before) replaced += NamesTheMember(e);
    FUZZ_CHECK(result.stored == 1);
    FUZZ_CHECK(result.kept == before.size() - replaced);

    sz::MemoryReader updated(sink.data);
    std::vector<sz::ZipEntry> after;
    FUZZ_CHECK(sz::ReadZipDirectory(updated, after).empty());
    FUZZ_CHECK(after.size() == result.kept + 1);
    size_t next = 0;
    for (const auto& e : before) {
        if (NamesTheMember(e)) continue;
        const auto& copy = after[next++];
        FUZZ_CHECK(copy.name == e.name && copy.raw_length == e.raw_length);
        FUZZ_CHECK(
            std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(e.raw_start),
                       bytes.begin() + static_cast<std::ptrdiff_t>(e.raw_start + e.raw_length),
                       sink.data.begin() + static_cast<std::ptrdiff_t>(copy.raw_start)));
    }
    FUZZ_CHECK(after[next].name == "NEW.ZKF" && after[next].size == sizeof kNewData);
    return 0;
}
