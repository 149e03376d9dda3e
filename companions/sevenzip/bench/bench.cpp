// Our ZIP and 7z writers against the independent 7zz on the same corpus files, single-threaded
// on both sides. 7zz runs as a child process; its wall time is measured around the spawn.
// Usage: sz_bench [benchmark flags]  (the corpus is made in $TMPDIR once per run)
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "archive.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Result {
    double seconds = 0;
    double cpuSeconds = 0;  // CPU time, steadier than wall time on a busy machine
    uint64_t size = 0;
};

double ProcessCpu() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double ChildrenCpu() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    auto sec = [](const timeval& v) {
        return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) * 1e-6;
    };
    return sec(u.ru_utime) + sec(u.ru_stime);
}
std::map<std::string, Result> results;
fs::path corpusDir;
std::vector<std::string> corpusFiles;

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
    corpusDir = fs::temp_directory_path() / "sz_bench_corpus";
    fs::remove_all(corpusDir);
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
    for (const auto& [name, data] : files) WriteFile(corpusDir / name, data);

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
    WriteFile(corpusDir / "SOUNDS/big.wav", big);
    files["SOUNDS/big.wav"] = {};
    for (const auto& [name, data] : files) corpusFiles.push_back(name);
}

class FileSource final : public sz::ByteSource {
  public:
    explicit FileSource(std::FILE* f) : f_(f) {}
    ~FileSource() override { std::fclose(f_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    bool Read(std::span<uint8_t> buffer, size_t& got) override {
        got = std::fread(buffer.data(), 1, buffer.size(), f_);
        return got != 0 || std::feof(f_) != 0;
    }

  private:
    std::FILE* f_;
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
        std::FILE* f = std::fopen((corpusDir / corpusFiles[index]).c_str(), "rb");
        return f == nullptr ? nullptr : std::make_unique<FileSource>(f);
    }
};

std::vector<sz::Member> CorpusMembers() {
    std::vector<sz::Member> members;
    for (const auto& name : corpusFiles) {
        sz::Member m;
        m.name = std::u16string(name.begin(), name.end());
        m.sizeHint = fs::file_size(corpusDir / name);
        m.mtime = 133501824000000000ull;
        members.push_back(m);
    }
    return members;
}

void Record(benchmark::State& state, const std::string& name, const fs::path& archive,
            std::chrono::steady_clock::duration elapsed, double cpu) {
    auto& r = results[name];
    r.cpuSeconds = cpu / static_cast<double>(state.iterations());
    state.counters["cpu_s"] = r.cpuSeconds;
    r.seconds =
        std::chrono::duration<double>(elapsed).count() / static_cast<double>(state.iterations());
    r.size = fs::file_size(archive);
    state.counters["archive_bytes"] = static_cast<double>(r.size);
}

void Ours(benchmark::State& state, bool zip) {
    const fs::path archive =
        fs::temp_directory_path() / (zip ? "sz_bench_ours.zip" : "sz_bench_ours.7z");
    const auto members = CorpusMembers();
    std::chrono::steady_clock::duration elapsed{};
    const double cpuStart = ProcessCpu();
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        const auto start = std::chrono::steady_clock::now();
        {
            CorpusOpener opener;
            FileSink sink(archive);
            const auto result = zip ? sz::WriteZip(members, opener, sink)
                                    : sz::WriteSevenZip(members, opener, sink);
            if (!result.ok) state.SkipWithError(result.error.c_str());
        }
        elapsed += std::chrono::steady_clock::now() - start;
    }
    Record(state, zip ? "ours zip" : "ours 7z", archive, elapsed, ProcessCpu() - cpuStart);
}

void Reference(benchmark::State& state, bool zip) {
    const fs::path archive =
        fs::temp_directory_path() / (zip ? "sz_bench_7zz.zip" : "sz_bench_7zz.7z");
    std::string script = "cd '" + corpusDir.string() + "' && exec 7zz a -bd -bso0 " +
                         (zip ? "-tzip -mx=5" : "-t7z -mx=1") + " -mmt=1 '" + archive.string() +
                         "'";
    for (const auto& name : corpusFiles) script += " '" + name + "'";
    std::chrono::steady_clock::duration elapsed{};
    const double cpuStart = ChildrenCpu();
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        fs::remove(archive);
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = 0;
        int status = 0;
        if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) !=
                0 ||
            waitpid(pid, &status, 0) != pid || status != 0) {
            state.SkipWithError("7zz failed");
        }
        elapsed += std::chrono::steady_clock::now() - start;
    }
    Record(state, zip ? "7zz zip" : "7zz 7z", archive, elapsed, ChildrenCpu() - cpuStart);
}

BENCHMARK_CAPTURE(Ours, zip, true)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK_CAPTURE(Reference, zip_7zz_mx5, true)
    ->Unit(benchmark::kSecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(Ours, sevenzip_lzma, false)
    ->Unit(benchmark::kSecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(Reference, sevenzip_7zz_mx1, false)
    ->Unit(benchmark::kSecond)
    ->Iterations(2)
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
        a.seconds / b.seconds, a.cpuSeconds, b.cpuSeconds, a.cpuSeconds / b.cpuSeconds);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    MakeCorpus();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintRatio("ZIP vs 7zz -tzip -mx=5 -mmt=1", "ours zip", "7zz zip");
    PrintRatio("7z/LZMA vs 7zz -t7z -mx=1 -mmt=1", "ours 7z", "7zz 7z");
    fs::remove_all(corpusDir);
    return 0;
}
