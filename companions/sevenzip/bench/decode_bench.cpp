// The 7z read-back alone against `7zz t -mmt=1` on the same archives, taking turns.
// Usage: sz_decode_bench PATH...   (SZ_DECODE_BENCH_RUNS: turns per side, default 3;
// SZ_DECODE_BENCH_KEEP: a folder where the archives written from folders are kept, to profile
// the read-back alone or to test them elsewhere; SZ_DECODE_BENCH_NO_PEER=1: our side alone, to
// set two builds of ours against each other)
// A PATH that is a folder is first written into a 7z archive by our writer, the way the library
// writes a backup; a file is taken as a 7z archive as it is. Our side is the read-back of the
// library (index, every folder decoded, each member's CRC-32 checked, on up to two threads) in
// this process, CPU time; 7zz's is its children's CPU time. Rows: unpacked MB per CPU second of
// each side, and our wall time against 7zz's.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "extract.hpp"
#include "names.hpp"
#include "sevenzip_update.hpp"
#include "verify.hpp"

namespace {

namespace fs = std::filesystem;

using sz::bench::ChildrenCpu;
using sz::bench::ProcessCpu;

std::vector<uint8_t> Slurp(const fs::path& path) {
    std::vector<uint8_t> bytes(fs::file_size(path));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return {};
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    bytes.resize(got);
    return bytes;
}

class Opener final : public sz::MemberOpener {
  public:
    explicit Opener(std::vector<fs::path> files) : files_(std::move(files)) {}
    std::unique_ptr<sz::ByteSource> Open(size_t index) override {
        std::FILE* f = std::fopen(files_[index].c_str(), "rb");
        return f == nullptr ? nullptr : std::make_unique<sz::bench::StdioSource>(f);
    }

  private:
    std::vector<fs::path> files_;
};

// The folder's files written by our 7z writer, in memory.
std::vector<uint8_t> WriteFolder(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<sz::Member> members;
    for (const auto& path : files) {
        sz::Member m;
        m.name = sz::Utf8ToUtf16(fs::relative(path, dir).string());
        m.size_hint = fs::file_size(path);
        members.push_back(m);
    }
    Opener opener(files);
    sz::MemorySink sink;
    if (!sz::WriteSevenZip(members, opener, sink, {}).Ok()) return {};
    return std::move(sink.data);
}

// The unpacked size, or 0 when any member does not read back. The read-back the library runs,
// folders side by side, against the entries the archive itself lists.
uint64_t ReadBack(sz::ByteReader& archive) {
    sz::ArchiveIndex index;
    if (!sz::ReadIndex(archive, index).empty()) return 0;
    std::vector<sz::ExpectedEntry> expected;
    uint64_t bytes = 0;
    for (const auto& item : index.items) {
        expected.push_back({item.name, item.kind == sz::ItemKind::Folder, item.size, item.crc});
        bytes += item.size;
    }
    return sz::VerifyArchive(archive, expected).empty() ? bytes : 0;
}

using sz::bench::Spawn;

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    if (const char* given = std::getenv("SZ_DECODE_BENCH_RUNS"))
        runs = static_cast<int>(std::strtol(given, nullptr, 10));
    const char* keep = std::getenv("SZ_DECODE_BENCH_KEEP");
    const bool peer = std::getenv("SZ_DECODE_BENCH_NO_PEER") == nullptr;
    std::printf("%-28s %10s %10s | %9s %9s | %6s %6s\n", "archive", "unpacked", "packed",
                "ours MB/s", "7zz MB/s", "ours/7zz CPU", "wall");
    for (int a = 1; a < argc; ++a) {
        const fs::path path = argv[a];
        std::vector<uint8_t> bytes = fs::is_directory(path) ? WriteFolder(path) : Slurp(path);
        if (bytes.empty()) {
            std::printf("%s: cannot be written or read\n", argv[a]);
            return 1;
        }
        fs::path on_disk = path;
        if (fs::is_directory(path)) {
            on_disk = keep != nullptr ? fs::path(keep) / (path.filename().string() + ".7z")
                                      : fs::temp_directory_path() /
                                            ("sz_decode_bench_" + std::to_string(getpid()) + ".7z");
            std::FILE* f = std::fopen(on_disk.c_str(), "wb");
            if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
                return 1;
            }
            std::fclose(f);
        }
        const size_t packed = bytes.size();
        // The whole archive in memory: the figure is the decoder's, not the disk's.
        sz::MemoryReader archive(bytes);
        double ours = 1e30;
        double theirs = 1e30;
        double ours_wall = 1e30;
        double theirs_wall = 1e30;
        uint64_t unpacked = 0;
        for (int r = 0; r < runs; ++r) {
            double cpu = ProcessCpu();
            auto start = std::chrono::steady_clock::now();
            unpacked = ReadBack(archive);
            ours = std::min(ours, ProcessCpu() - cpu);
            ours_wall = std::min(
                ours_wall,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            if (unpacked == 0) {
                std::printf("%s: our read-back failed\n", argv[a]);
                return 1;
            }
            if (!peer) continue;
            cpu = ChildrenCpu();
            start = std::chrono::steady_clock::now();
            if (!Spawn("exec 7zz t -bd -bso0 -mmt=1 '" + on_disk.string() + "'")) {
                std::printf("%s: 7zz t failed\n", argv[a]);
                return 1;
            }
            theirs = std::min(theirs, ChildrenCpu() - cpu);
            theirs_wall = std::min(
                theirs_wall,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        const double mb = static_cast<double>(unpacked) / 1e6;
        std::printf("%-28s %10llu %10zu | %9.1f", path.filename().c_str(),
                    static_cast<unsigned long long>(unpacked), packed, mb / ours);
        if (peer) {
            std::printf(" %9.1f | %6.3f %6.3f\n", mb / theirs, ours / theirs,
                        ours_wall / theirs_wall);
        } else {
            std::printf(" %9s | %6s %6.2fs\n", "-", "-", ours_wall);
        }
        std::fflush(stdout);
        if (keep == nullptr && on_disk != path) fs::remove(on_disk);
    }
    return 0;
}
