// LHA.exe restores, tests and lists archives it did not write: every header the parser accepts
// lies inside the file, every stored name it lets through is a plain relative path, and decoding
// a member never hands out more than the member's size nor calls damaged data good.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "fuzz_support.hpp"
#include "lha/commands.hpp"
#include "lha/crc16.hpp"
#include "lha/lh5.hpp"
#include "lha/memory_io.hpp"
#include "lha/reader.hpp"

namespace {

// Counts and checks what a decoder hands out; refuses more than a bounded amount, so that a few
// bytes that expand to gigabytes end quickly.
class Counter final : public lha::ByteSink {
  public:
    bool Write(std::span<const uint8_t> bytes) override {
        count += bytes.size();
        crc = lha::Crc16(bytes, crc);
        return count <= kLimit;
    }
    static constexpr uint64_t kLimit = uint64_t{1} << 22;
    uint64_t count = 0;
    uint16_t crc = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lha::MemoryArchive archive({data, size});
    uint64_t offset = 0;
    while (true) {
        const lha::HeaderResult r =
            lha::ReadMemberHeader(archive, offset, size, lha::PortableCodec());
        if (r.status != lha::HeaderStatus::Member) {
            FUZZ_CHECK(r.status == lha::HeaderStatus::End || !r.error.empty());
            break;
        }
        const lha::MemberHeader& m = r.header;
        FUZZ_CHECK(m.offset == offset && m.length > 0 && m.length <= size - offset);
        FUZZ_CHECK(m.data_offset >= offset && m.data_offset + m.packed_size == offset + m.length);
        const lha::SafePath safe = lha::SafeRelativePath(m.path);
        if (safe.ok) {
            FUZZ_CHECK(!safe.parts.empty());
            for (const std::string& part : safe.parts) {
                FUZZ_CHECK(!part.empty() && part != "." && part != "..");
                FUZZ_CHECK(part.find_first_of("\\/:") == std::string::npos);
            }
        }
        (void)lha::ListingLine(m, {});
        Counter out;
        const lha::DataStatus status = lha::ReadMemberData(archive, m, &out);
        // A folder entry has no data; whatever its CRC field holds means nothing.
        if (status == lha::DataStatus::Good && !m.folder) {
            FUZZ_CHECK(out.count == m.original_size && out.crc == m.crc);
        }
        FUZZ_CHECK(status != lha::DataStatus::WriteFailed || out.count > Counter::kLimit);
        offset += m.length;
    }

    // The decoder on its own, with the window and size taken from the first bytes.
    if (size >= 3) {
        static constexpr unsigned kWindows[] = {13, 15, 16, 16};
        const uint64_t original =
            data[1] | (uint64_t{data[2]} << 8) | (static_cast<uint64_t>(data[0] & 0xF0) << 12);
        lha::SpanSource stream({data + 3, size - 3});
        Counter out;
        const lha::Lh5Status s = lha::Lh5Decode(stream, original, kWindows[data[0] & 3], &out);
        FUZZ_CHECK(out.count <= original);
        FUZZ_CHECK(s != lha::Lh5Status::Good || out.count == original);
    }
    return 0;
}
