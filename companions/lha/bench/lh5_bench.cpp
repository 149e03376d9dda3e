// The -lh5- compressor against zlib at level 6 on the same generated corpus, in the same run.
// After the benchmarks a summary gives, per corpus file and in total, compressed size and speed of
// lh5 relative to zlib-6.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lha/lh5.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kSize = std::size_t{4} << 20;

// Prose-like: a few thousand words with a skewed frequency, sentences, numbers and line breaks.
Bytes Text() {
    std::mt19937 rng(1);
    std::vector<std::string> words;
    const std::string letters = "etaoinshrdlcumwfgypbvkjxqz";
    std::geometric_distribution<int> letter(0.15);
    for (int i = 0; i < 3000; ++i) {
        std::string w;
        for (int n = 2 + static_cast<int>(rng() % 8); n > 0; --n) {
            w += letters[static_cast<std::size_t>(std::min(letter(rng), 25))];
        }
        words.push_back(w);
    }
    std::geometric_distribution<int> pick(0.01);
    Bytes b;
    while (b.size() < kSize) {
        std::string w = words[static_cast<std::size_t>(std::min(pick(rng), 2999))];
        if (rng() % 12 == 0) w[0] = static_cast<char>(w[0] - 32);
        b.insert(b.end(), w.begin(), w.end());
        auto r = rng() % 40;
        b.push_back(r == 0 ? '.' : r == 1 ? ',' : r == 2 ? '\n' : ' ');
        if (r == 3) {
            std::string num = std::to_string(rng() % 100000);
            b.insert(b.end(), num.begin(), num.end());
            b.push_back(' ');
        }
    }
    b.resize(kSize);
    return b;
}

// Records of a data file: counters, small codes, slowly varying measurements, fixed tags.
Bytes Binary() {
    std::mt19937 rng(2);
    Bytes b;
    double level = 1000.0;
    for (std::uint32_t id = 0; b.size() < kSize; ++id) {
        level += static_cast<double>(static_cast<int>(rng() % 21) - 10) * 0.25;
        float f = static_cast<float>(level);
        std::uint8_t rec[24] = {};
        std::memcpy(rec, &id, 4);
        rec[4] = static_cast<std::uint8_t>(rng() % 6);
        rec[5] = static_cast<std::uint8_t>(id % 7 == 0 ? 0xFF : 0);
        std::memcpy(rec + 8, &f, 4);
        std::memcpy(rec + 12, "ITEMREC", 8);  // rec[19] is zero either way
        rec[20] = static_cast<std::uint8_t>(rng());
        b.insert(b.end(), rec, rec + sizeof rec);
    }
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
        block[rng() % block.size()] = static_cast<std::uint8_t>(rng());
        b.insert(b.end(), block.begin(), block.end());
    }
    b.resize(kSize);
    return b;
}

Bytes Incompressible() {
    std::mt19937 rng(4);
    Bytes b(kSize);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

const std::map<std::string, Bytes>& Corpus() {
    static const std::map<std::string, Bytes> kCorpus = {{"text", Text()},
                                                         {"binary", Binary()},
                                                         {"repetitive", Repetitive()},
                                                         {"incompressible", Incompressible()}};
    return kCorpus;
}

std::size_t Zlib6(const Bytes& in, Bytes& out) {
    uLongf n = compressBound(static_cast<uLong>(in.size()));
    out.resize(n);
    compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), 6);
    return n;
}

struct Measured {
    double seconds = 0;
    std::size_t compressed = 0;
};
std::map<std::string, std::map<std::string, Measured>> g_results;  // corpus -> coder -> result

void BenchLh5(benchmark::State& state, const std::string& name) {
    const Bytes& in = Corpus().at(name);
    std::size_t size = 0;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        Bytes out = lha::Lh5Compress(in);
        size = out.size();
        benchmark::DoNotOptimize(out.data());
    }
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

class Reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            std::string name = r.benchmark_name();
            auto slash = name.find('/');
            std::string coder = name.substr(3, slash - 3);
            std::string file = name.substr(slash + 1);
            g_results[file][coder].seconds = r.GetAdjustedRealTime() / 1e9;  // default unit: ns
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The library owns what it registers, which the static analyzer cannot see: it reports a
    // leak inside the library's header, where no NOLINT can reach, so it skips this loop.
#ifndef __clang_analyzer__
    for (const auto& [name, data] : Corpus()) {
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
