// An existing archive is read before it is updated: no input may crash the scan, and what it
// accepts must lie inside the file.
#include <cstdlib>
#include <cstring>

#include "lha/archive.hpp"

namespace {

class Memory final : public lha::RandomAccessInput {
  public:
    explicit Memory(std::span<const std::uint8_t> b) : bytes_(b) {}
    std::optional<std::uint64_t> Size() override { return bytes_.size(); }
    bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
        if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return false;
        std::memcpy(out.data(), bytes_.data() + offset, out.size());
        return true;
    }

  private:
    std::span<const std::uint8_t> bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Memory archive({data, size});
    lha::ScanResult scan = lha::ScanArchive(archive);
    std::uint64_t end = 0;
    for (const lha::ExistingMember& m : scan.members) {
        if (m.offset != end || m.length > size - m.offset) std::abort();
        end = m.offset + m.length;
    }
    return 0;
}
