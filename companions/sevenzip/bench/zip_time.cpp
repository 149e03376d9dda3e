// The ZIP writer and its read-back on files held in memory, each phase timed inside the process,
// so that the same work can be set side by side natively and as a Windows program under Wine,
// without the files' reads and the archive's writes.
// Usage: zip_time RUNS PATH...   (a folder is taken whole)
// Prints per run: CPU and wall seconds of the writing and of the read-back, the size, and a
// digest of the archive's bytes (to see that both builds write the same archive).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include "timing.hpp"
#include "verify.hpp"
#include "zip_settings.hpp"
#include "zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
using sz::bench::OwnCpu;
using sz::bench::WallNow;

// Page faults so far (minor ones included), where the system tells.
long Faults() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
    return static_cast<long>(counters.PageFaultCount);
#else
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt + u.ru_majflt;
#endif
}

class HeldOpener final : public sz::MemberOpener {
  public:
    explicit HeldOpener(const std::vector<std::vector<uint8_t>>& files) : files_(files) {}
    std::unique_ptr<sz::ByteSource> Open(size_t index) override {
        return std::make_unique<sz::MemorySource>(files_[index]);
    }

  private:
    const std::vector<std::vector<uint8_t>>& files_;
};

void Take(const fs::path& path, const fs::path& base, std::vector<sz::Member>& members,
          std::vector<std::vector<uint8_t>>& files) {
    std::ifstream in(path, std::ios::binary);
    files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    sz::Member m;
    std::error_code error;
    m.name = fs::relative(path, base, error).u16string();
    m.size_hint = files.back().size();
    m.mtime = 132000000000000000ull;
    members.push_back(std::move(m));
}

}  // namespace

// The MinGW library's path conversions may throw on a name the system cannot convert; a bench
// tool given such a name may as well end there.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
    if (argc < 3) {
        std::fprintf(stderr, "usage: zip_time RUNS PATH...\n");
        return 2;
    }
    const long runs = std::strtol(argv[1], nullptr, 10);
    std::vector<sz::Member> members;
    std::vector<std::vector<uint8_t>> files;
    for (int i = 2; i < argc; ++i) {
        const fs::path path(argv[i]);
        const fs::path base = path.parent_path();
        std::error_code error;
        if (fs::is_directory(path, error)) {
            for (fs::recursive_directory_iterator it(path, error), end; !error && it != end;
                 it.increment(error)) {
                if (it->is_regular_file(error)) Take(it->path(), base, members, files);
            }
        } else {
            Take(path, base, members, files);
        }
    }
    const sz::ZipOptions options = sz::bench::ZipSettingsFromEnvironment();
    for (long run = 0; run < runs; ++run) {
        HeldOpener held(files);
        sz::RecordingOpener opener(held, members.size());
        sz::MemorySink sink;
        long faults = Faults();
        double cpu = OwnCpu();
        double wall = WallNow();
        const sz::WriteResult result = sz::WriteZip(members, opener, sink, options);
        const double write_cpu = OwnCpu() - cpu;
        const double write_wall = WallNow() - wall;
        const long write_faults = Faults() - faults;

        faults = Faults();
        cpu = OwnCpu();
        wall = WallNow();
        sz::MemoryReader reader(sink.data);
        const std::string wrong = sz::VerifyArchive(
            reader,
            sz::ExpectedEntries(nullptr, members, opener.Records(), result, sz::AsciiNameKey));
        const double check_cpu = OwnCpu() - cpu;
        const double check_wall = WallNow() - wall;
        const long check_faults = Faults() - faults;
        uint64_t digest = 14695981039346656037ull;
        for (const uint8_t b : sink.data) digest = (digest ^ b) * 1099511628211ull;
        std::printf(
            "write cpu %.3f wall %.3f faults %ld  check cpu %.3f wall %.3f faults %ld  size %zu "
            "%016llx %s\n",
            write_cpu, write_wall, write_faults, check_cpu, check_wall, check_faults,
            sink.data.size(), static_cast<unsigned long long>(digest),
            result.Ok() && wrong.empty() ? "ok" : wrong.c_str());
        if (!result.Ok() || !wrong.empty()) return 1;
    }
    return 0;
}
