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

namespace {

class MemoryArchive final : public lha::ArchiveOutput, public lha::RandomAccessInput {
  public:
    MemoryArchive() = default;
    explicit MemoryArchive(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

    bool Write(std::span<const uint8_t> bytes) override {
        if (position_ + bytes.size() > bytes_.size()) bytes_.resize(position_ + bytes.size());
        std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<ptrdiff_t>(position_));
        position_ += bytes.size();
        return true;
    }
    std::optional<uint64_t> Tell() override { return position_; }
    bool Seek(uint64_t offset) override {
        if (offset > bytes_.size()) return false;
        position_ = static_cast<size_t>(offset);
        return true;
    }
    bool TruncateHere() override {
        bytes_.resize(position_);
        return true;
    }
    std::optional<uint64_t> Size() override { return bytes_.size(); }
    bool ReadAt(uint64_t offset, std::span<uint8_t> out) override {
        if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return false;
        std::memcpy(out.data(), bytes_.data() + offset, out.size());
        return true;
    }

    const std::vector<uint8_t>& Bytes() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
    size_t position_ = 0;
};

bool SameMembers(const std::vector<lha::ExistingMember>& a,
                 const std::vector<lha::ExistingMember>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.offset == y.offset && x.length == y.length && x.path == y.path;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemoryArchive archive({data, size});
    const lha::ScanResult scan = lha::ScanArchive(archive);
    FUZZ_CHECK(scan.ok || (scan.members.empty() && !scan.error.empty()));
    uint64_t end = 0;
    for (const lha::ExistingMember& member : scan.members) {
        FUZZ_CHECK(member.offset == end);
        FUZZ_CHECK(member.length > 0 && member.length <= size - member.offset);
        end = member.offset + member.length;
    }
    if (!scan.ok) return 0;

    MemoryArchive updated;
    const lha::BuildReport report = lha::BuildArchive(&archive, {}, lha::AsciiUpperKey, updated);
    FUZZ_CHECK(report.complete);
    FUZZ_CHECK(report.skipped.empty());
    FUZZ_CHECK(report.members.size() == scan.members.size());
    for (size_t i = 0; i < report.members.size(); ++i) {
        FUZZ_CHECK(report.members[i] == scan.members[i].path);
    }
    std::vector<uint8_t> expected(data, data + end);
    expected.push_back(0);
    FUZZ_CHECK(updated.Bytes() == expected);
    const lha::ScanResult again = lha::ScanArchive(updated);
    FUZZ_CHECK(again.ok);
    FUZZ_CHECK(SameMembers(again.members, scan.members));
    return 0;
}
