// Our ZIP and 7z writers against the independent 7zz on the same corpus files, single-threaded
// on both sides, taking turns. Our time includes the read-back that proves each archive, as the
// library does it. 7zz runs as a child process; its wall time is measured around the spawn, its
// CPU time from the children's usage.
// Usage: sz_bench [benchmark flags]
// The generated corpus is made in $TMPDIR once per run. With SZ_BENCH_CORPUS naming a folder (a
// host-like one: tools/hostlike_corpus.py), the ZIP rows of every file below it come first.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "sevenzip_update.hpp"
#include "verify.hpp"
#include "zip_writer.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Result {
    double seconds = 0;
    double cpu_seconds = 0;  // CPU time, steadier than wall time on a busy machine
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

struct Corpus {
    fs::path dir;
    std::vector<std::string> files;  // relative to dir, '/' between parts
};
Corpus generated;
Corpus hostlike;

// Every file below `dir`, in name order.
Corpus ListCorpus(const fs::path& dir) {
    Corpus corpus{dir, {}};
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            corpus.files.push_back(fs::relative(entry.path(), dir).generic_string());
        }
    }
    std::sort(corpus.files.begin(), corpus.files.end());
    return corpus;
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
    const fs::path corpus_dir = fs::temp_directory_path() / "sz_bench_corpus";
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
    generated.dir = corpus_dir;
    for (const auto& [name, data] : files) generated.files.push_back(name);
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

class FileReader final : public sz::ByteReader {
  public:
    explicit FileReader(const fs::path& path)
        : f_(std::fopen(path.c_str(), "rb")), size_(fs::file_size(path)) {}
    ~FileReader() override {
        if (f_ != nullptr) std::fclose(f_);
    }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    uint64_t Size() const override { return size_; }
    bool ReadAt(uint64_t offset, std::span<uint8_t> buffer) override {
        return f_ != nullptr && std::fseek(f_, static_cast<long>(offset), SEEK_SET) == 0 &&
               std::fread(buffer.data(), 1, buffer.size(), f_) == buffer.size();
    }

  private:
    std::FILE* f_;
    uint64_t size_;
};

class CorpusOpener final : public sz::MemberOpener {
  public:
    explicit CorpusOpener(const Corpus& corpus) : corpus_(corpus) {}
    std::unique_ptr<sz::ByteSource> Open(size_t index) override {
        std::FILE* f = std::fopen((corpus_.dir / corpus_.files[index]).c_str(), "rb");
        return f == nullptr ? nullptr : std::make_unique<FileSource>(f);
    }

  private:
    const Corpus& corpus_;
};

// Names as the library gets them: UTF-16 (the corpus files' names are UTF-8).
std::u16string Utf16(const std::string& utf8) {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        const size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        uint32_t c = n == 1 ? b : n == 2 ? b & 0x1Fu : n == 3 ? b & 0x0Fu : b & 0x07u;
        for (size_t k = 1; k < n && i + k < utf8.size(); ++k) {
            c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
        }
        i += n;
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::vector<sz::Member> CorpusMembers(const Corpus& corpus) {
    std::vector<sz::Member> members;
    for (const auto& name : corpus.files) {
        sz::Member m;
        m.name = Utf16(name);
        m.size_hint = fs::file_size(corpus.dir / name);
        m.mtime = 133501824000000000ull;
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

// Writes the archive, then reads it back whole against what was read, as the library does.
bool RunOurs(bool zip, const Corpus& corpus, const fs::path& archive) {
    const auto members = CorpusMembers(corpus);
    CorpusOpener files(corpus);
    sz::RecordingOpener opener(files, members.size());
    sz::WriteResult result;
    {
        FileSink sink(archive);
        result =
            zip ? sz::WriteZip(members, opener, sink) : sz::WriteSevenZip(members, opener, sink);
    }
    if (!result.Ok()) return false;
    FileReader reader(archive);
    const auto expected =
        sz::ExpectedEntries(nullptr, members, opener.Records(), result, sz::AsciiNameKey);
    return sz::VerifyArchive(reader, expected).empty();
}

bool RunReference(bool zip, const Corpus& corpus, const fs::path& archive) {
    std::string script = "cd '" + corpus.dir.string() + "' && exec 7zz a -bd -bso0 " +
                         (zip ? "-tzip -mx=5" : "-t7z -mx=1") + " -mmt=1 '" + archive.string() +
                         "'";
    for (const auto& name : corpus.files) script += " '" + name + "'";
    fs::remove(archive);
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid = 0;
    int status = 0;
    return posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) == 0 &&
           waitpid(pid, &status, 0) == pid && status == 0;
}

// Each iteration runs our writer and then 7zz on the same corpus, so that a change in the
// machine's load meets both sides alike.
void Pair(benchmark::State& state, bool zip, const Corpus* corpus) {
    if (corpus->files.empty()) {
        state.SkipWithError("no corpus: set SZ_BENCH_CORPUS to a folder");
        return;
    }
    const std::string kind =
        std::string(zip ? "zip" : "7z") + (corpus == &hostlike ? " host-like" : "");
    const fs::path ours = fs::temp_directory_path() / ("sz_bench_ours." + kind);
    const fs::path reference = fs::temp_directory_path() / ("sz_bench_7zz." + kind);
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        auto start = std::chrono::steady_clock::now();
        double cpu = ProcessCpu();
        if (!RunOurs(zip, *corpus, ours)) {
            state.SkipWithError("our writer failed");
            break;
        }
        Keep("ours " + kind, Seconds(start), ProcessCpu() - cpu, ours);
        start = std::chrono::steady_clock::now();
        cpu = ChildrenCpu();
        if (!RunReference(zip, *corpus, reference)) {
            state.SkipWithError("7zz failed");
            break;
        }
        Keep("7zz " + kind, Seconds(start), ChildrenCpu() - cpu, reference);
    }
    state.counters["ours_bytes"] = static_cast<double>(results["ours " + kind].size);
    state.counters["7zz_bytes"] = static_cast<double>(results["7zz " + kind].size);
}

BENCHMARK_CAPTURE(Pair, zip_hostlike_vs_7zz_mx5, true, &hostlike)
    ->Unit(benchmark::kSecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(Pair, zip_vs_7zz_mx5, true, &generated)
    ->Unit(benchmark::kSecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(Pair, sevenzip_vs_7zz_mx1, false, &generated)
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
    if (const char* dir = std::getenv("SZ_BENCH_CORPUS"); dir != nullptr && *dir != '\0') {
        hostlike = ListCorpus(dir);
    }
    MakeCorpus();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintRatio("ZIP, host-like corpus, vs 7zz -tzip -mx=5 -mmt=1 (best of 3 each)",
               "ours zip host-like", "7zz zip host-like");
    PrintRatio("ZIP vs 7zz -tzip -mx=5 -mmt=1 (best of 3 each)", "ours zip", "7zz zip");
    PrintRatio("7z/LZMA vs 7zz -t7z -mx=1 -mmt=1 (best of 3 each)", "ours 7z", "7zz 7z");
    fs::remove_all(generated.dir);
    return 0;
}
