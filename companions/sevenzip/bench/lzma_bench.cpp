// The LZMA coders alone against 7zz -t7z -mx=1 -mmt=1 on the same bytes, taking turns: records
// and icons of the host-like corpus and PE files of Wine. Our side runs in this process (CPU time
// of the process), 7zz as a child (its CPU time from the children's usage).
// Usage: lzma_bench [benchmark flags]   LZMA_BENCH_PE: folder of PE files (default Wine's),
// LZMA_BENCH_DEPTH: the encoder's chain depth, to try another.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bench_support.hpp"
#include "lzma_decoder.hpp"
#include "lzma_encoder.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

using sz::bench::ChildrenCpu;
using sz::bench::ProcessCpu;

// Reads a clock that doesn't jump when the system time is set; only the difference between two
// calls means anything.
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Set by MakeInputs and removed at the end of main. It holds the corpus, each input's .bin file
// and the archive 7zz makes from it.
fs::path work_dir;
// Keyed by the name Pair is given. A missing key makes that benchmark report "no input" instead of
// running.
std::map<std::string, Bytes> inputs;

// Every time starts at 1e30, so the first std::min takes the first measurement. Each field keeps
// its own minimum, so the best encode and the best decode may come from different runs.
struct Figures {
    double encode = 1e30;  // CPU seconds, best of the runs
    double decode = 1e30;
    double wall = 1e30;  // LZMA2 on two threads (ours) or 7zz's single-threaded write
    uint64_t size = 0;
    uint64_t size2 = 0;  // ours: the LZMA2 stream of blocks
};
// Both maps are filled through operator[] in Pair, so an input that was skipped or filtered out
// has no entry and gets no row.
std::map<std::string, Figures> ours;
std::map<std::string, Figures> theirs;

Bytes Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Append(Bytes& to, const fs::path& path) {
    const Bytes b = Slurp(path);
    to.insert(to.end(), b.begin(), b.end());
}

// Files in name order, so that every run packs the same bytes.
std::vector<fs::path> Sorted(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) files.push_back(e.path());
    }
    // The directory iterator gives no fixed order, and the order decides how the files are joined
    // into one input.
    std::sort(files.begin(), files.end());
    return files;
}

// Must run before the benchmarks, which only look inputs up. If the corpus script fails, it
// returns before the PE files are read too, and all three benchmarks are skipped.
void MakeInputs() {
    work_dir = fs::temp_directory_path() / ("lzma_bench_" + std::to_string(getpid()));
    fs::create_directories(work_dir);
    const fs::path corpus = work_dir / "corpus";
    const std::string make = std::string("python3 '") + SZ_SOURCE_DIR +
                             "/tools/hostlike_corpus.py' '" + corpus.string() +
                             "' --scale 3 >/dev/null";
    if (std::system(make.c_str()) != 0) return;
    Bytes records;
    Bytes icons;
    for (const auto& path : Sorted(corpus)) {
        std::string ext = path.extension().string();
        // Lowercased so that .ICO and .ico land in the same input; files with other extensions are
        // left out.
        std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
        if (ext == ".zkf" || ext == ".txt" || ext == ".bak") Append(records, path);
        if (ext == ".ico" || ext == ".bmp") Append(icons, path);
    }
    inputs["records"] = records;
    inputs["icons"] = icons;
    const char* pe_dir = std::getenv("LZMA_BENCH_PE");
    Bytes pe;
    for (const auto& path :
         Sorted(pe_dir != nullptr ? pe_dir : "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows")) {
        // The limit is tested before a file is added, so the last one is kept whole: with 19 MiB
        // gathered, a 5 MiB file brings the input to 24 MiB and the next one ends the loop.
        if (pe.size() >= (20u << 20)) break;
        Append(pe, path);
    }
    if (!pe.empty()) inputs["pe"] = pe;
}

using sz::bench::Spawn;

// Times one LZMA stream out and back, then the LZMA2 blocks. It returns false when the bytes
// differ, before LZMA2 is tried; the LZMA2 result is only timed and measured, not decoded.
bool RunOurs(const Bytes& data, Figures& f) {
    sz::LzmaOptions options;
    if (const char* depth = std::getenv("LZMA_BENCH_DEPTH"))
        options.chain_depth = static_cast<uint32_t>(std::strtoul(depth, nullptr, 10));
    double cpu = ProcessCpu();
    const Bytes packed = sz::LzmaCompress(data, options);
    f.encode = std::min(f.encode, ProcessCpu() - cpu);
    f.size = packed.size();

    cpu = ProcessCpu();
    sz::MemorySource in(packed);
    // The reader gets the properties and the unpacked length from here, so they must come from the
    // same options and data the encoder was given.
    auto reader = sz::LzmaReader::ForLzma(sz::LzmaProperties(options), in, data.size());
    Bytes out(data.size());
    size_t at = 0;
    size_t got = 0;
    // Each call asks for at most 1 MiB of what is left. For 2.5 MiB the spans can be 1, 1 and 0.5
    // MiB, then an empty one, which yields got == 0 and ends the loop.
    while (reader->Read(std::span(out.data() + at, std::min<size_t>(1u << 20, out.size() - at)),
                        got) &&
           got > 0) {
        at += got;
    }
    // The clock is read before the comparison, so checking the bytes isn't charged to the decoder.
    f.decode = std::min(f.decode, ProcessCpu() - cpu);
    if (out != data) return false;

    // Wall time here, because CPU time would add the two threads together and hide the gain from
    // running them side by side.
    const double wall = Now();
    const Bytes blocks = sz::Lzma2Compress(data, options, 2);
    f.wall = std::min(f.wall, Now() - wall);
    f.size2 = blocks.size();
    return true;
}

// Needs the .bin file Pair has written. Both commands run through Spawn, which waits for the
// child; only then does its time show up in ChildrenCpu.
bool RunTheirs(const std::string& name, Figures& f) {
    const fs::path file = work_dir / (name + ".bin");
    const fs::path archive = work_dir / (name + ".7z");
    // With an archive already there, 7zz's "a" command would update it instead of writing a new
    // one, and later turns would measure other work.
    fs::remove(archive);
    double wall = Now();
    double cpu = ChildrenCpu();
    if (!Spawn("exec 7zz a -bd -bso0 -t7z -mx=1 -mmt=1 '" + archive.string() + "' '" +
               file.string() + "'")) {
        return false;
    }
    f.encode = std::min(f.encode, ChildrenCpu() - cpu);
    f.wall = std::min(f.wall, Now() - wall);
    f.size = fs::file_size(archive);
    // A new starting point, so that the test's figure leaves out the CPU time of the write above.
    cpu = ChildrenCpu();
    if (!Spawn("exec 7zz t -bd -bso0 -mmt=1 '" + archive.string() + "'")) return false;
    f.decode = std::min(f.decode, ChildrenCpu() - cpu);
    return true;
}

void Pair(benchmark::State& state, const std::string& name) {
    if (!inputs.contains(name)) {
        state.SkipWithError("no input");
        return;
    }
    const Bytes& data = inputs[name];
    {
        // The inner scope closes the stream, so the whole file is written out before 7zz opens it.
        std::ofstream out(work_dir / (name + ".bin"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()),
                  static_cast<std::streamsize>(data.size()));
    }
    // One iteration is one turn for each side, so a slow spell of the machine is likelier to touch
    // both.
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        if (!RunOurs(data, ours[name])) {
            state.SkipWithError("our round trip failed");
            break;
        }
        if (!RunTheirs(name, theirs[name])) {
            state.SkipWithError("7zz failed");
            break;
        }
    }
    state.counters["bytes"] = static_cast<double>(data.size());
}

// Five turns are fixed, so each figure is the best of five. The time the library reports spans
// both sides together; the comparison is in PrintFigures's table.
BENCHMARK_CAPTURE(Pair, records, std::string("records"))
    ->Unit(benchmark::kSecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(Pair, icons, std::string("icons"))
    ->Unit(benchmark::kSecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(Pair, pe, std::string("pe"))
    ->Unit(benchmark::kSecond)
    ->Iterations(5)
    ->UseRealTime();

void PrintFigures() {
    std::printf("%-8s %10s | %10s %7s %7s %7s | %10s %7s %7s | %6s %8s %8s %8s %7s\n", "input",
                "bytes", "ours", "enc", "dec", "2thr", "7zz", "enc", "test", "size", "enc+dec",
                "vs7zz", "lzma2", "wall2");
    // Rows come in the map's name order: icons, pe, records.
    for (const auto& [name, o] : ours) {
        if (!theirs.contains(name)) continue;
        const auto& t = theirs[name];
        // Millions of bytes, not MiB: 50,000,000 bytes encoded in 2 s shows as 25.0 MB/s.
        const double mb = static_cast<double>(inputs[name].size()) / 1e6;
        // As an example of the ratios, our 2.0 s encode and 0.5 s decode against 7zz's 2.5 s
        // encode give enc+dec 2.500 and vs7zz 1.000. Below 1 is in our favour for size, vs7zz and
        // wall2.
        std::printf(
            "%-8s %10zu | %10llu %5.1fMB/s %5.1fMB/s %5.3fs | %10llu %5.1fMB/s %5.1fMB/s | "
            "%6.4f %8.3f %8.3f %8.4f %7.3f\n",
            name.c_str(), inputs[name].size(), static_cast<unsigned long long>(o.size),
            mb / o.encode, mb / o.decode, o.wall, static_cast<unsigned long long>(t.size),
            mb / t.encode, mb / t.decode, static_cast<double>(o.size) / static_cast<double>(t.size),
            o.encode + o.decode, (o.encode + o.decode) / t.encode,
            static_cast<double>(o.size2) / static_cast<double>(o.size), o.wall / t.wall);
    }
    std::printf(
        "size: ours/7zz (7zz's archive has ~100 bytes of header); vs7zz: (our encode + our "
        "read-back) / 7zz's encode CPU; lzma2: LZMA2 blocks / one LZMA stream; wall2: our LZMA2 "
        "on two threads / 7zz's single-threaded wall time\n");
}

}  // namespace

// Initialize takes the library's own flags out of argv first. The figures are printed after the
// runs have filled them, and the work folder goes last because the runs read and write in it.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    MakeInputs();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintFigures();
    fs::remove_all(work_dir);
    return 0;
}
