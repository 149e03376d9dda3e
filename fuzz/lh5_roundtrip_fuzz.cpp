// The LHA companion's "-lh5-" coder: any bytes compressed, wrapped as a one-member archive and
// read back by lhasa must give the same bytes; the coder's own decoder must agree.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "lha/archive.hpp"
#include "lha/crc16.hpp"
#include "lha/lh5.hpp"
#include "run_tool.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    const std::vector<uint8_t> compressed = lha::Lh5Compress(input);
    const lha::Lh5DecodeResult own = lha::Lh5Decompress(compressed, size);
    FUZZ_CHECK(own.ok);
    FUZZ_CHECK(own.bytes == std::vector<uint8_t>(input.begin(), input.end()));

    lha::MemberInfo info;
    info.name = "member.bin";
    info.unix_time = 1700000000;
    std::vector<uint8_t> archive =
        lha::MakeHeader(info, "-lh5-", compressed.size(), size, lha::Crc16(input), false);
    FUZZ_CHECK(!archive.empty());
    archive.insert(archive.end(), compressed.begin(), compressed.end());
    archive.push_back(0);
    const std::string path = fuzz::WriteScratchFile("roundtrip.lzh", archive);
    const fuzz::ToolResult read = fuzz::RunTool({fuzz::ToolPath("LHASA", "lhasa"), "-pq", path});
    FUZZ_CHECK(read.exited_zero);
    FUZZ_CHECK(read.output == own.bytes);
    return 0;
}
