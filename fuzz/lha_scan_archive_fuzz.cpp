// The LHA companion reads an existing archive before it updates it: no input may crash the scan,
// the members it accepts follow each other inside the file, and an update that adds nothing
// copies exactly those members and ends the archive, so that the copy scans the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "lha/archive.hpp"
#include "lha/memory_io.hpp"

namespace {

bool SameMembers(const std::vector<lha::ExistingMember>& a,
                 const std::vector<lha::ExistingMember>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.offset == y.offset && x.length == y.length && x.path == y.path;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lha::MemoryArchive archive({data, size});
    const lha::ScanResult scan = lha::ScanArchive(archive);
    FUZZ_CHECK(scan.ok || (scan.members.empty() && !scan.error.empty()));
    uint64_t end = 0;
    for (const lha::ExistingMember& member : scan.members) {
        FUZZ_CHECK(member.offset == end);
        FUZZ_CHECK(member.length > 0 && member.length <= size - member.offset);
        end = member.offset + member.length;
    }
    if (!scan.ok) return 0;

    lha::MemoryArchive updated;
    const lha::BuildReport report = lha::BuildArchive(&archive, {}, lha::AsciiUpperKey, updated);
    FUZZ_CHECK(report.complete);
    FUZZ_CHECK(report.skipped.empty());
    FUZZ_CHECK(report.expected.size() == scan.members.size());
    for (size_t i = 0; i < report.expected.size(); ++i) {
        FUZZ_CHECK(report.expected[i].path == scan.members[i].path);
    }
    std::vector<uint8_t> expected(data, data + end);
    expected.push_back(0);
    FUZZ_CHECK(updated.bytes == expected);
    const lha::ScanResult again = lha::ScanArchive(updated);
    FUZZ_CHECK(again.ok);
    FUZZ_CHECK(SameMembers(again.members, scan.members));
    return 0;
}
