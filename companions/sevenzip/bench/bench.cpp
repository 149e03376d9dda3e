// Our ZIP and 7z writers against the independent 7zz on the same corpus files, single-threaded
// on both sides, taking turns. 7zz runs as a child process; its wall time is measured around the
// spawn, its CPU time from the children's usage. Our side includes the read-back that proves each
// archive before the library lets it replace anything.
// Usage: sz_bench [benchmark flags]   (--benchmark_filter=Pair/zip_hostlike: the ZIP row alone)
//   SZ_BENCH_HOSTLIKE (or SZ_BENCH_CORPUS)  a host-like data folder for the first rows
//       (default: tools/hostlike_corpus.py at scale 3, made in $TMPDIR)
//   SZ_BENCH_ICONS  a folder of many small similar files (default: the corpus script's
//       --icons 20000, made in $TMPDIR)
//   The rows: 7z and ZIP on the host-like folder, 7z on the icons, then both on the synthetic
//   corpus. A corpus is made only when a row (--benchmark_filter) needs it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <type_traits>

#include "bench_support.hpp"
#include "extract.hpp"
#include "names.hpp"
#include "sevenzip_update.hpp"
#include "verify.hpp"
#include "zip_settings.hpp"
#include "zip_writer.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Result {
    double seconds = 0;
    double cpu_seconds = 0;  // CPU time, steadier than wall time on a busy machine
    uint64_t size = 0;
};

using sz::bench::ChildrenCpu;
using sz::bench::ProcessCpu;
std::map<std::string, Result> results;
fs::path corpus_dir;  // the corpus of the pair running now
std::vector<std::string> corpus_files;

struct Corpus {
    fs::path dir;
    std::vector<std::string> files;  // relative, sorted
    void (*make)() = nullptr;        // made the first time a row needs it
    bool made = false;
};
void MakeCorpus();
void MakeHostlike();
void MakeIcons();
Corpus synthetic{{}, {}, MakeCorpus};
Corpus hostlike{{}, {}, MakeHostlike};
Corpus icons{{}, {}, MakeIcons};

std::vector<std::string> FilesBelow(const fs::path& dir) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), dir).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// SZ_BENCH_7Z_DEPTH, SZ_BENCH_7Z_DICT_KIB, SZ_BENCH_7Z_NICE, SZ_BENCH_7Z_BLOCK_KIB and
// SZ_BENCH_7Z_SHRINK (fewer buckets, except for programs) try other 7z settings than the library's.
sz::SevenZipOptions SevenZipSettings() {
    sz::SevenZipOptions options;
    if (const char* nice = std::getenv("SZ_BENCH_7Z_NICE")) {
        options.lzma.nice_len = static_cast<uint32_t>(std::strtoul(nice, nullptr, 10));
    }
    if (const char* block = std::getenv("SZ_BENCH_7Z_BLOCK_KIB")) {
        options.lzma.lzma2_block = static_cast<uint32_t>(std::strtoul(block, nullptr, 10)) << 10;
    }
    if (const char* depth = std::getenv("SZ_BENCH_7Z_DEPTH")) {
        options.lzma.chain_depth = static_cast<uint32_t>(std::strtoul(depth, nullptr, 10));
    }
    if (const char* shrink = std::getenv("SZ_BENCH_7Z_SHRINK")) {
        options.lzma.table_shrink = static_cast<uint32_t>(std::strtoul(shrink, nullptr, 10));
    }
    if (const char* dict = std::getenv("SZ_BENCH_7Z_DICT_KIB")) {
        options.lzma.dict_size = static_cast<uint32_t>(std::strtoul(dict, nullptr, 10)) << 10;
    }
    return options;
}

// SZ_BENCH_CORPUS is the name the other benches read.
const char* HostlikeFolder() {
    for (const char* name : {"SZ_BENCH_HOSTLIKE", "SZ_BENCH_CORPUS"}) {
        const char* given = std::getenv(name);
        if (given != nullptr && *given != '\0') return given;
    }
    return nullptr;
}

// The host-like folder given, or one made at scale 3.
void MakeHostlike() {
    const char* given = HostlikeFolder();
    if (given != nullptr && *given != '\0') {
        hostlike.dir = given;
    } else {
        hostlike.dir = fs::temp_directory_path() / "sz_bench_hostlike";
        fs::remove_all(hostlike.dir);
        const std::string command = std::string("python3 '") + SZ_CORPUS_SCRIPT + "' '" +
                                    hostlike.dir.string() + "' --scale 3 >/dev/null";
        if (std::system(command.c_str()) != 0) return;
    }
    hostlike.files = FilesBelow(hostlike.dir);
}

// SZ_BENCH_ICONS, or 20 000 similar small icons from the corpus script: each drawn from a few
// templates with bytes of its own, as a host's are. Copies of a few files would flatter.
void MakeIcons() {
    const char* given = std::getenv("SZ_BENCH_ICONS");
    if (given != nullptr && *given != '\0') {
        icons.dir = given;
    } else {
        icons.dir = fs::temp_directory_path() / "sz_bench_icons";
        fs::remove_all(icons.dir);
        const std::string command = std::string("python3 '") + SZ_CORPUS_SCRIPT + "' '" +
                                    icons.dir.string() + "' --icons 20000 >/dev/null";
        if (std::system(command.c_str()) != 0) return;
    }
    icons.files = FilesBelow(icons.dir);
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& data) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> Words(size_t n, std::mt19937& rng) {
    static const char* const kWords[] = {"backup ", "folder ", "image ",   "the ",     "of ",
                                         "month ",  "\r\n",    "value=",   "2026 ",    "record ",
                                         "photo ",  "name ",   "Zererudo", "SETTINGS", "; "};
    std::vector<uint8_t> out;
    while (out.size() < n) {
        const char* w = kWords[rng() % 15];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    out.resize(n);
    return out;
}

// Empty, tiny, incompressible, highly repetitive and one 200 MiB file of text with noise.
void MakeCorpus() {
    corpus_dir = fs::temp_directory_path() / "sz_bench_corpus";
    fs::remove_all(corpus_dir);
    std::mt19937 rng(42);
    auto noise = [&rng](size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = static_cast<uint8_t>(rng());
        return v;
    };
    std::map<std::string, std::vector<uint8_t>> files;
    files["SETTINGS.ZKF"] = {'B', 'a', 'c', 'k', 'u', 'p', ' ', 'f',
                             'o', 'r', 'm', 'a', 't', '=', '1'};
    files["empty.ZKF"] = {};
    files["IMAGES/noise.bin"] = noise(8 << 20);
    files["IMAGES/zeros.bin"] = std::vector<uint8_t>(16 << 20, 0);
    files["ICONS/tiny.ico"] = {1, 2, 3};
    files["PHOTOS/empty.jpg"] = {};
    files["SOUNDS/words.txt"] = Words(8 << 20, rng);
    for (const auto& [name, data] : files) WriteFile(corpus_dir / name, data);

    const auto pool = Words(8 << 20, rng);
    std::vector<uint8_t> big;
    big.reserve(200u << 20);
    while (big.size() < (200u << 20)) {
        if (rng() % 100 < 15) {
            const auto chunk = noise(1 << 20);
            big.insert(big.end(), chunk.begin(), chunk.end());
        } else {
            const size_t start = rng() % (pool.size() - (1 << 20));
            big.insert(big.end(), pool.begin() + static_cast<std::ptrdiff_t>(start),
                       pool.begin() + static_cast<std::ptrdiff_t>(start + (1 << 20)));
        }
    }
    WriteFile(corpus_dir / "SOUNDS/big.wav", big);
    files["SOUNDS/big.wav"] = {};
    for (const auto& [name, data] : files) corpus_files.push_back(name);
    synthetic.dir = corpus_dir;
    synthetic.files = corpus_files;
}

// A written archive, read at any offset, from the two threads the 7z read-back decodes on:
// positioned reads, so that one thread's seek cannot move the other's read.
class FileReader final : public sz::ByteReader {
  public:
    explicit FileReader(const fs::path& path)
        : fd_(open(path.c_str(), O_RDONLY)), size_(fs::file_size(path)) {}
    ~FileReader() override {
        if (fd_ >= 0) close(fd_);
    }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    uint64_t Size() const override { return size_; }
    bool ReadAt(uint64_t offset, std::span<uint8_t> buffer) override {
        size_t done = 0;
        while (fd_ >= 0 && done < buffer.size()) {
            const ssize_t got = pread(fd_, buffer.data() + done, buffer.size() - done,
                                      static_cast<off_t>(offset + done));
            if (got <= 0) return false;
            done += static_cast<size_t>(got);
        }
        return fd_ >= 0;
    }

  private:
    int fd_;
    uint64_t size_;
};

class FileSink final : public sz::ByteSink {
  public:
    explicit FileSink(const fs::path& path) : f_(std::fopen(path.c_str(), "wb+")) {}
    ~FileSink() override { std::fclose(f_); }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;
    bool Write(std::span<const uint8_t> bytes) override {
        position_ += bytes.size();
        return std::fwrite(bytes.data(), 1, bytes.size(), f_) == bytes.size();
    }
    bool WriteAt(uint64_t offset, std::span<const uint8_t> bytes) override {
        bool ok = std::fseek(f_, static_cast<long>(offset), SEEK_SET) == 0 &&
                  std::fwrite(bytes.data(), 1, bytes.size(), f_) == bytes.size();
        return std::fseek(f_, 0, SEEK_END) == 0 && ok;
    }
    uint64_t Position() const override { return position_; }

  private:
    std::FILE* f_;
    uint64_t position_ = 0;
};

class CorpusOpener final : public sz::MemberOpener {
  public:
    std::unique_ptr<sz::ByteSource> Open(size_t index) override {
        std::FILE* f = std::fopen((corpus_dir / corpus_files[index]).c_str(), "rb");
        return f == nullptr ? nullptr : std::make_unique<sz::bench::StdioSource>(f);
    }
};

std::vector<sz::Member> CorpusMembers() {
    std::vector<sz::Member> members;
    for (const auto& name : corpus_files) {
        sz::Member m;
        m.name = sz::Utf8ToUtf16(name);  // the corpus names files in UTF-8
        m.size_hint = fs::file_size(corpus_dir / name);
        // The files' own times, as 7zz stores them: equal times would flatter our header.
        const auto written =
            std::chrono::file_clock::to_sys(fs::last_write_time(corpus_dir / name));
        const auto since_1970 =
            std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch());
        m.mtime = 116444736000000000ull + static_cast<uint64_t>(since_1970.count() / 100);
        members.push_back(m);
    }
    return members;
}

// One side's best iteration: on a shared machine the minimum is the figure least disturbed by
// other work.
void Keep(const std::string& name, double seconds, double cpu, const fs::path& archive) {
    auto [it, added] = results.try_emplace(name, Result{seconds, cpu, 0});
    it->second.seconds = std::min(it->second.seconds, seconds);
    it->second.cpu_seconds = std::min(it->second.cpu_seconds, cpu);
    it->second.size = fs::file_size(archive);
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool RunOurs(bool zip, const fs::path& archive) {
    const auto members = CorpusMembers();
    CorpusOpener files;
    sz::RecordingOpener opener(files, members.size());
    sz::WriteResult result;
    {
        FileSink sink(archive);
        result = zip ? sz::WriteZip(members, opener, sink, sz::bench::ZipSettingsFromEnvironment())
                     : sz::WriteSevenZip(members, opener, sink, SevenZipSettings());
    }
    if (!result.Ok()) return false;
    FileReader written(archive);
    return sz::VerifyArchive(written, sz::ExpectedEntries(nullptr, members, opener.Records(),
                                                          result, sz::AsciiNameKey))
        .empty();
}

bool RunReference(bool zip, const fs::path& archive) {
    // The names go in a list file: as arguments, 20 000 of them pass the length of one argument.
    const fs::path list = fs::temp_directory_path() / "sz_bench_7zz.list";
    {
        std::ofstream out(list);
        for (const auto& name : corpus_files) out << name << '\n';
    }
    const std::string script = "cd '" + corpus_dir.string() + "' && exec 7zz a -bd -bso0 " +
                               (zip ? "-tzip -mx=5" : "-t7z -mx=1") + " -mmt=1 -scsUTF-8 '" +
                               archive.string() + "' '@" + list.string() + "'";
    fs::remove(archive);
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid = 0;
    int status = 0;
    return posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) == 0 &&
           waitpid(pid, &status, 0) == pid && status == 0;
}

// Each iteration runs our writer and then 7zz on the same corpus, so that a change in the
// machine's load meets both sides alike.
void Pair(benchmark::State& state, bool zip, Corpus* corpus, const char* name) {
    if (!corpus->made) {
        corpus->make();
        corpus->made = true;
    }
    corpus_dir = corpus->dir;
    corpus_files = corpus->files;
    if (corpus_files.empty()) {
        state.SkipWithError("no corpus");
        return;
    }
    const std::string kind = std::string(zip ? "zip" : "7z") + " " + name;
    const std::string extension = zip ? ".zip" : ".7z";
    const fs::path ours = fs::temp_directory_path() / ("sz_bench_ours" + extension);
    const fs::path reference = fs::temp_directory_path() / ("sz_bench_7zz" + extension);
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        auto start = std::chrono::steady_clock::now();
        double cpu = ProcessCpu();
        if (!RunOurs(zip, ours)) {
            state.SkipWithError("our writer failed");
            break;
        }
        Keep("ours " + kind, Seconds(start), ProcessCpu() - cpu, ours);
        start = std::chrono::steady_clock::now();
        cpu = ChildrenCpu();
        if (!RunReference(zip, reference)) {
            state.SkipWithError("7zz failed");
            break;
        }
        Keep("7zz " + kind, Seconds(start), ChildrenCpu() - cpu, reference);
    }
    state.counters["ours_bytes"] = static_cast<double>(results["ours " + kind].size);
    state.counters["7zz_bytes"] = static_cast<double>(results["7zz " + kind].size);
}

BENCHMARK_CAPTURE(Pair, sevenzip_hostlike_vs_7zz_mx1, false, &hostlike, "hostlike")
    ->Unit(benchmark::kSecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(Pair, zip_hostlike_vs_7zz_mx5, true, &hostlike, "hostlike")
    ->Unit(benchmark::kSecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(Pair, sevenzip_20000_icons_vs_7zz_mx1, false, &icons, "icons")
    ->Unit(benchmark::kSecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(Pair, zip_vs_7zz_mx5, true, &synthetic, "synthetic")
    ->Unit(benchmark::kSecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(Pair, sevenzip_vs_7zz_mx1, false, &synthetic, "synthetic")
    ->Unit(benchmark::kSecond)
    ->Iterations(3)
    ->UseRealTime();

void PrintRatio(const char* what, const std::string& ours, const std::string& ref) {
    if (!results.contains(ours) || !results.contains(ref)) return;
    const auto& a = results[ours];
    const auto& b = results[ref];
    std::printf(
        "%s: size %llu / %llu = %.3f x, wall %.2f s / %.2f s = %.3f x, cpu %.2f s / %.2f s = "
        "%.3f x\n",
        what, static_cast<unsigned long long>(a.size), static_cast<unsigned long long>(b.size),
        static_cast<double>(a.size) / static_cast<double>(b.size), a.seconds, b.seconds,
        a.seconds / b.seconds, a.cpu_seconds, b.cpu_seconds, a.cpu_seconds / b.cpu_seconds);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintRatio("7z, host-like folder, vs 7zz -t7z -mx=1 -mmt=1 (best of 3 each)",
               "ours 7z hostlike", "7zz 7z hostlike");
    PrintRatio("ZIP, host-like folder, vs 7zz -tzip -mx=5 -mmt=1 (best of 3 each)",
               "ours zip hostlike", "7zz zip hostlike");
    PrintRatio("7z, 20 000 icons, vs 7zz -t7z -mx=1 -mmt=1 (best of 3 each)", "ours 7z icons",
               "7zz 7z icons");
    PrintRatio("ZIP vs 7zz -tzip -mx=5 -mmt=1 (best of 3 each)", "ours zip synthetic",
               "7zz zip synthetic");
    PrintRatio("7z/LZMA vs 7zz -t7z -mx=1 -mmt=1 (best of 3 each)", "ours 7z synthetic",
               "7zz 7z synthetic");
    if (synthetic.made) fs::remove_all(synthetic.dir);
    if (icons.made && std::getenv("SZ_BENCH_ICONS") == nullptr) fs::remove_all(icons.dir);
    if (hostlike.made && HostlikeFolder() == nullptr) fs::remove_all(hostlike.dir);
    return 0;
}
