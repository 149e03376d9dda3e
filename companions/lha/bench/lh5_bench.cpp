// The -lh5- compressor against zlib at level 6, in the same run.
// First a folder shaped like a host's data (LHA_BENCH_CORPUS or the first argument): every file
// packed as its own member, the way LHA.exe packs it (BuildArchive in memory, stored fallback
// included), against compress2 level 6 of each file; then the same with the read-back (the whole
// archive verified; uncompress of each file). The two sides alternate, each keeps its least CPU
// time. Then the generated corpora as benchmarks, with a summary of size and speed against zlib-6.
#include <benchmark/benchmark.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lha/archive.hpp"
#include "lha/lh5.hpp"
#include "lha/memory_io.hpp"
#include "lha/reader.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Each generated corpus is exactly this long, 4 MiB, so per-iteration times of different corpora
// can be summed and compared directly.
constexpr std::size_t kSize = std::size_t{4} << 20;

// Prose-like: a few thousand words with a skewed frequency, sentences, numbers and line breaks.
Bytes Text() {
    // The fixed seed gives the same text on each run with one standard library; how
    // geometric_distribution draws its values is left to the implementation, so another library
    // may yield different text and ratios.
    std::mt19937 rng(1);
    std::vector<std::string> words;
    // Ordered from frequent to rare, since the geometric draw favours low indexes: index 0 ('e')
    // comes up 15% of the time, and draws past 25 are folded onto 'z'.
    const std::string letters = "etaoinshrdlcumwfgypbvkjxqz";
    std::geometric_distribution<int> letter(0.15);
    for (int i = 0; i < 3000; ++i) {
        std::string w;
        for (int n = 2 + static_cast<int>(rng() % 8); n > 0; --n) {
            w += letters[static_cast<std::size_t>(std::min(letter(rng), 25))];
        }
        words.push_back(w);
    }
    // Skews the word choice: word 0 has a 1% chance, later ones ever less, with a mean index of
    // 99. The clamp to 2999 keeps the unbounded draw inside the list.
    std::geometric_distribution<int> pick(0.01);
    Bytes b;
    while (b.size() < kSize) {
        std::string w = words[static_cast<std::size_t>(std::min(pick(rng), 2999))];
        // About one word in twelve gets a capital. The words hold only lower-case ASCII, so
        // subtracting 32 is enough: 'e' (101) becomes 'E' (69).
        if (rng() % 12 == 0) w[0] = static_cast<char>(w[0] - 32);
        b.insert(b.end(), w.begin(), w.end());
        auto r = rng() % 40;
        // One separator per word from a draw of 0 to 39: a full stop, a comma and a line break
        // each come once in 40. A draw of 3 writes a space and then also a number below 100000.
        b.push_back(r == 0 ? '.' : r == 1 ? ',' : r == 2 ? '\n' : ' ');
        if (r == 3) {
            std::string num = std::to_string(rng() % 100000);
            b.insert(b.end(), num.begin(), num.end());
            b.push_back(' ');
        }
    }
    // The loop stops at the first word that reaches the size, so the surplus is cut, possibly
    // inside a word.
    b.resize(kSize);
    return b;
}

// Records of a data file: counters, small codes, slowly varying measurements, fixed tags.
Bytes Binary() {
    std::mt19937 rng(2);
    Bytes b;
    double level = 1000.0;
    for (std::uint32_t id = 0; b.size() < kSize; ++id) {
        // A random walk in steps of -2.5 to +2.5. The cast to int comes before the subtraction
        // because the generator's result is unsigned and would wrap below zero.
        level += static_cast<double>(static_cast<int>(rng() % 21) - 10) * 0.25;
        float f = static_cast<float>(level);
        // Zeroed for each record, so the bytes not set below (6, 7 and 21 to 23) are constant
        // padding. The fields are copied in the machine's own byte order.
        std::uint8_t rec[24] = {};
        std::memcpy(rec, &id, 4);
        rec[4] = static_cast<std::uint8_t>(rng() % 6);
        rec[5] = static_cast<std::uint8_t>(id % 7 == 0 ? 0xFF : 0);
        std::memcpy(rec + 8, &f, 4);
        std::memcpy(rec + 12, "ITEMREC", 8);  // rec[19] is zero either way
        rec[20] = static_cast<std::uint8_t>(rng());
        b.insert(b.end(), rec, rec + sizeof rec);
    }
    // 4 MiB is not a multiple of 24: 174762 whole records fill 4194288 bytes, and the next one is
    // cut after its first 16.
    b.resize(kSize);
    return b;
}

// One 3 KiB block over and over, with the odd byte changed.
Bytes Repetitive() {
    std::mt19937 rng(3);
    Bytes block(3000);
    for (auto& x : block) x = static_cast<std::uint8_t>(rng());
    Bytes b;
    while (b.size() < kSize) {
        // The change is made in the block itself, so edits accumulate, yet each copy differs from
        // the one before in at most one byte. The repeat distance of 3000 fits the 8 KiB window of
        // lh5 as well as zlib's 32 KiB.
        block[rng() % block.size()] = static_cast<std::uint8_t>(rng());
        b.insert(b.end(), block.begin(), block.end());
    }
    b.resize(kSize);
    return b;
}

// Uniformly random bytes offer neither repeats nor a skewed distribution, so this measures how a
// coder behaves when there is nothing to gain.
Bytes Incompressible() {
    std::mt19937 rng(4);
    Bytes b(kSize);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// Built on the first call and kept for the whole run. main makes that call while registering, so
// generating the data falls outside the timed loops, and the references handed out stay valid.
const std::map<std::string, Bytes>& Corpus() {
    static const std::map<std::string, Bytes> kCorpus = {{"text", Text()},
                                                         {"binary", Binary()},
                                                         {"repetitive", Repetitive()},
                                                         {"incompressible", Incompressible()}};
    return kCorpus;
}

// Returns the compressed size; `out` keeps the larger compressBound length, so only the return
// value tells where the data ends. Repeated calls with the same input therefore reuse the buffer
// without resizing it.
std::size_t Zlib6(const Bytes& in, Bytes& out) {
    uLongf n = compressBound(static_cast<uLong>(in.size()));
    out.resize(n);
    compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), 6);
    return n;
}

// Filled from two sides: the benchmark functions set `compressed`, and Reporter sets `seconds`,
// the time of one iteration.
struct Measured {
    double seconds = 0;
    std::size_t compressed = 0;
};
std::map<std::string, std::map<std::string, Measured>> g_results;  // corpus -> coder -> result

// The library may call this several times while it settles on an iteration count; each call just
// stores the size again. The "lh5" key must equal the coder part of the registered name, or size
// and time would land in different entries.
void BenchLh5(benchmark::State& state, const std::string& name) {
    const Bytes& in = Corpus().at(name);
    std::size_t size = 0;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        Bytes out = lha::Lh5Compress(in);
        size = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    // Counts input bytes, not output, so the throughput shown is comparable between coders
    // whatever their ratio.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
    state.counters["ratio"] = static_cast<double>(size) / static_cast<double>(in.size());
    g_results[name]["lh5"].compressed = size;
}

void BenchZlib6(benchmark::State& state, const std::string& name) {
    const Bytes& in = Corpus().at(name);
    Bytes out;
    std::size_t size = 0;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        size = Zlib6(in, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
    state.counters["ratio"] = static_cast<double>(size) / static_cast<double>(in.size());
    g_results[name]["zlib6"].compressed = size;
}

// CPU time of the whole process, all threads included. Time spent waiting or preempted does not
// count, which makes short runs steadier than wall time would.
double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct HostFile {
    std::string path;  // relative, '/' between folders
    Bytes bytes;
};

// Reads everything into memory first, so that disk access stays out of the timed parts. Links to
// folders are not descended into, by the iterator's default; a root that cannot be opened throws.
std::vector<HostFile> LoadFolder(const std::filesystem::path& root) {
    std::vector<HostFile> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        HostFile f;
        // The generic form has '/' on every platform, and BenchHostFolder splits the path on that
        // character.
        f.path = std::filesystem::relative(entry.path(), root).generic_string();
        f.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        files.push_back(std::move(f));
    }
    // Directory order is unspecified; sorting gives the members the same order on each run.
    std::sort(files.begin(), files.end(),
              [](const HostFile& a, const HostFile& b) { return a.path < b.path; });
    return files;
}

// The times start at a huge value so that the first measured round always replaces them through
// std::min.
struct HostRun {
    std::size_t bytes = 0;
    double pack = 1e30;  // least CPU seconds seen
    double read_back = 1e30;
};

// The archive LHA.exe would write for these files; its size, and what it must read back as.
HostRun PackLh5(const std::vector<HostFile>& files, std::vector<lha::NewFile>& entries) {
    HostRun run;
    lha::MemoryArchive archive;
    double t = CpuSeconds();
    // No existing archive is passed, so only the new files are packed. Their contents are opened
    // through the callbacks in `entries`, which point into the bytes of `files`.
    lha::BuildReport report = lha::BuildArchive(nullptr, entries, lha::AsciiUpperKey, archive);
    run.pack = CpuSeconds() - t;
    t = CpuSeconds();
    const std::string wrong = lha::VerifyArchive(archive, report.expected, lha::PortableCodec());
    run.read_back = CpuSeconds() - t;
    // The count is compared as well because BuildArchive skips a file it cannot read; the archive
    // could then be whole and verify, yet hold less than zlib was given. The run ends here rather
    // than print figures for unequal work.
    if (!report.complete || !wrong.empty() || report.expected.size() != files.size()) {
        std::fprintf(stderr, "the archive does not read back: %s\n", wrong.c_str());
        std::exit(1);
    }
    run.bytes = archive.bytes.size();
    return run;
}

// compress2 level 6 of each file; a file it cannot make smaller counts as stored.
HostRun PackZlib6(const std::vector<HostFile>& files) {
    HostRun run;
    std::vector<Bytes> packed(files.size());
    double t = CpuSeconds();
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Bytes& in = files[i].bytes;
        uLongf n = compressBound(static_cast<uLong>(in.size()));
        packed[i].resize(n);
        compress2(packed[i].data(), &n, in.data(), static_cast<uLong>(in.size()), 6);
        // Shrinks the vector to the real size, which both the read-back and the size sum below
        // rely on.
        packed[i].resize(n);
    }
    run.pack = CpuSeconds() - t;
    Bytes out;
    t = CpuSeconds();
    for (std::size_t i = 0; i < files.size(); ++i) {
        out.resize(files[i].bytes.size());
        // On entry `n` must hold the room available; uncompress replaces it with the length it
        // wrote.
        uLongf n = static_cast<uLongf>(out.size());
        uncompress(out.data(), &n, packed[i].data(), static_cast<uLong>(packed[i].size()));
        benchmark::DoNotOptimize(out.data());
    }
    run.read_back = CpuSeconds() - t;
    // Summed outside the timed parts. A file of 100 bytes that zlib turns into 111 counts as 100,
    // but its read-back above was still a decompression.
    for (std::size_t i = 0; i < files.size(); ++i) {
        run.bytes += std::min(packed[i].size(), files[i].bytes.size());
    }
    return run;
}

void BenchHostFolder(const std::string& folder, int rounds) {
    const std::vector<HostFile> files = LoadFolder(folder);
    std::vector<lha::NewFile> entries;
    std::size_t total = 0;
    for (const HostFile& f : files) {
        lha::NewFile e;
        const auto cut = f.path.rfind('/');
        std::string rest = f.path.substr(0, cut == std::string::npos ? 0 : cut);
        // Splits the folder part, outermost first. "ICONS/a/b.zkf" leaves "ICONS/a": the first
        // pass takes "ICONS" and moves to 6, the second finds no slash, is clamped to 7, takes "a"
        // and moves to 8, which ends the loop. A file in the root has an empty folder part and
        // skips it.
        for (std::size_t at = 0; !rest.empty() && at <= rest.size();) {
            const auto next = std::min(rest.find('/', at), rest.size());
            e.info.folders.push_back(rest.substr(at, next - at));
            at = next + 1;
        }
        e.info.name = cut == std::string::npos ? f.path : f.path.substr(cut + 1);
        e.info.expected_size = f.bytes.size();
        // Points into `files`, which is const and outlives `entries`, so the address holds. Each
        // call of `open` makes a new source, which lets the same entries be packed again in every
        // round.
        const Bytes* bytes = &f.bytes;
        e.open = [bytes](std::string&) { return std::make_unique<lha::SpanSource>(*bytes); };
        entries.push_back(std::move(e));
        total += f.bytes.size();
    }
    HostRun lh5, zlib;
    for (int round = 0; round < rounds; ++round) {
        const HostRun a = PackLh5(files, entries);
        const HostRun b = PackZlib6(files);
        // The two minima are taken separately, so the least pack and the least read-back may come
        // from different rounds.
        lh5 = {a.bytes, std::min(lh5.pack, a.pack), std::min(lh5.read_back, a.read_back)};
        zlib = {b.bytes, std::min(zlib.pack, b.pack), std::min(zlib.read_back, b.read_back)};
    }
    std::printf("host-like folder %s: %zu files, %zu bytes; least CPU of %d rounds each\n",
                folder.c_str(), files.size(), total, rounds);
    std::printf("%-22s %12s %12s %10s %10s %10s\n", "", "lh5 bytes", "zlib6 bytes", "size x",
                "lh5 CPU s", "CPU x");
    const double size_x = static_cast<double>(lh5.bytes) / static_cast<double>(zlib.bytes);
    std::printf("%-22s %12zu %12zu %10.4f %10.3f %10.3f\n", "pack", lh5.bytes, zlib.bytes, size_x,
                lh5.pack, lh5.pack / zlib.pack);
    std::printf("%-22s %12zu %12zu %10.4f %10.3f %10.3f\n", "pack + read-back", lh5.bytes,
                zlib.bytes, size_x, lh5.pack + lh5.read_back,
                (lh5.pack + lh5.read_back) / (zlib.pack + zlib.read_back));
    std::printf("%-22s %12s %12s %10s %10.3f %10.3f\n", "read-back alone", "", "", "",
                lh5.read_back, lh5.read_back / zlib.read_back);
    // What LHA.exe spends to replace an archive against what compress2 alone spends.
    std::printf("%-22s %12s %12s %10s %10.3f %10.3f\n", "(same) vs zlib pack", "", "", "",
                lh5.pack + lh5.read_back, (lh5.pack + lh5.read_back) / zlib.pack);
    std::printf(
        "size x: archive (headers included) / sum of min(compress2 level 6, stored) per file "
        "(goal <= 1.06); CPU x: lh5 CPU / zlib-6 CPU (goal <= 1.0 with the read-back)\n\n");
    std::fflush(stdout);
}

class Reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // Leaves out the aggregate rows (mean, median and so on) that repetitions add, and
            // runs without iterations. With repetitions, the last one reported is the one kept.
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            std::string name = r.benchmark_name();
            auto slash = name.find('/');
            // Undoes the registered name: in "BM_lh5/text" the slash is at 6, so three characters
            // from 3 give "lh5" and the rest gives "text". A name of another shape would break
            // this.
            std::string coder = name.substr(3, slash - 3);
            std::string file = name.substr(slash + 1);
            g_results[file][coder].seconds = r.GetAdjustedRealTime() / 1e9;  // default unit: ns
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::string folder;
    if (const char* env = std::getenv("LHA_BENCH_CORPUS"); env != nullptr) folder = env;
    // An argument starting with '-' is left for the benchmark library. A folder given here
    // overrides the environment and is removed, so that the library does not see it as an
    // argument.
    if (argc > 1 && argv[1][0] != '-') {
        folder = argv[1];
        --argc;
        ++argv;
    }
    if (!folder.empty()) {
        const char* rounds = std::getenv("LHA_BENCH_ROUNDS");
        const long n = rounds != nullptr ? std::strtol(rounds, nullptr, 10) : 3;
        // At least one round must run, or the starting values would be printed as times. Text that
        // is not a number parses as 0 and becomes 1; 500 becomes 100.
        BenchHostFolder(folder, static_cast<int>(std::clamp(n, 1L, 100L)));
        // Only the variable's presence counts, so even "0" ends the run here. Without a folder it
        // has no effect.
        if (std::getenv("LHA_BENCH_HOST_ONLY") != nullptr) return 0;
    }
    // The library owns what it registers, which the static analyzer cannot see: it reports a
    // leak inside the library's header, where no NOLINT can reach, so it skips this loop.
#ifndef __clang_analyzer__
    for (const auto& [name, data] : Corpus()) {
        // The prefix and slash are what Reporter takes apart, and the nanosecond unit is what its
        // division by 1e9 expects.
        benchmark::RegisterBenchmark(("BM_lh5/" + name).c_str(), BenchLh5, name)
            ->Unit(benchmark::kNanosecond);
        benchmark::RegisterBenchmark(("BM_zlib6/" + name).c_str(), BenchZlib6, name)
            ->Unit(benchmark::kNanosecond);
    }
#endif
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%-16s %12s %12s %10s %10s\n", "corpus", "lh5 bytes", "zlib6 bytes", "size x",
                "speed x");
    Measured lh5_total, zlib_total;
    for (const auto& [file, coders] : g_results) {
        auto l = coders.find("lh5");
        auto z = coders.find("zlib6");
        // A benchmark filter can leave a corpus with only one coder, or with no time; such a row
        // has nothing to compare and stays out of the totals too.
        if (l == coders.end() || z == coders.end() || l->second.seconds <= 0) continue;
        std::printf(
            "%-16s %12zu %12zu %10.3f %10.3f\n", file.c_str(), l->second.compressed,
            z->second.compressed,
            static_cast<double>(l->second.compressed) / static_cast<double>(z->second.compressed),
            z->second.seconds / l->second.seconds);
        lh5_total.compressed += l->second.compressed;
        lh5_total.seconds += l->second.seconds;
        zlib_total.compressed += z->second.compressed;
        zlib_total.seconds += z->second.seconds;
    }
    // Stays zero when no corpus had both coders, and then neither the total nor the goals are
    // printed. The total speed divides summed times, so slow corpora weigh more than in a mean of
    // the rows.
    if (lh5_total.seconds > 0) {
        std::printf(
            "%-16s %12zu %12zu %10.3f %10.3f\n", "all", lh5_total.compressed, zlib_total.compressed,
            static_cast<double>(lh5_total.compressed) / static_cast<double>(zlib_total.compressed),
            zlib_total.seconds / lh5_total.seconds);
        std::printf(
            "size x: lh5 size / zlib-6 size (goal <= 1.10); speed x: lh5 speed / zlib-6 speed "
            "(goal >= 0.80)\n");
    }
    return 0;
}
