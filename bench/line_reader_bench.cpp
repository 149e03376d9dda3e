// Throughput of the settings reader (line reader, Windows-1252 decoding, key search) against a
// plain memchr line split of the same bytes, fed through the same 4096-byte reads. Counters:
// ratio_to_memchr (reader speed / split speed, measured in this run), bytes_per_second, and the
// peak heap in use during one read compared with the longest line.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "backup/line_reader.hpp"
#include "backup/settings.hpp"
#include "backup/testing/portable_decoding.hpp"
#include "backup/testing/settings_by_lines.hpp"

namespace {

size_t g_heap_in_use = 0;
size_t g_heap_peak = 0;

}  // namespace

// Every allocation carries its size in front, so that the benchmark can follow the heap in use.
void* operator new(size_t size) {
    void* block = std::malloc(size + 16);
    if (block == nullptr) std::abort();
    *static_cast<size_t*>(block) = size;
    g_heap_in_use += size;
    if (g_heap_in_use > g_heap_peak) g_heap_peak = g_heap_in_use;
    return static_cast<char*>(block) + 16;
}
void operator delete(void* pointer) noexcept {
    if (pointer == nullptr) return;
    void* block = static_cast<char*>(pointer) - 16;
    g_heap_in_use -= *static_cast<size_t*>(block);
    std::free(block);
}
void operator delete(void* pointer, size_t) noexcept { operator delete(pointer); }
void* operator new[](size_t size) { return operator new(size); }
void operator delete[](void* pointer) noexcept { operator delete(pointer); }
void operator delete[](void* pointer, size_t) noexcept { operator delete(pointer); }

namespace {

constexpr size_t kMiB = size_t{1} << 20;

class MemorySource final : public backup::ByteSource {
  public:
    explicit MemorySource(const std::vector<uint8_t>& bytes) noexcept : bytes_(bytes) {}
    size_t Read(uint8_t* buffer, size_t capacity) override {
        const size_t count = std::min(capacity, bytes_.size() - offset_);
        std::memcpy(buffer, bytes_.data() + offset_, count);
        offset_ += count;
        return count;
    }

  private:
    const std::vector<uint8_t>& bytes_;
    size_t offset_ = 0;
};

// A host's settings file grown to the size asked for, without the key: short "name=value" lines.
std::vector<uint8_t> SettingsWithoutKey(size_t size) {
    std::vector<uint8_t> bytes;
    bytes.reserve(size);
    char line[64];
    for (unsigned i = 0; bytes.size() < size; ++i) {
        const int length = std::snprintf(line, sizeof line, "Option%u=%u,Window %u\r\n", i % 977,
                                         i * 2654435761u, i % 13);
        bytes.insert(bytes.end(), line, line + length);
    }
    bytes.resize(size);
    return bytes;
}

// One line without a line end and without "=".
std::vector<uint8_t> OneLine(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>('a' + i % 26);
    return bytes;
}

const std::vector<uint8_t>& Data(int shape, size_t mib) {
    static std::map<std::pair<int, size_t>, std::vector<uint8_t>> cache;
    auto& bytes = cache[{shape, mib}];
    if (bytes.empty()) bytes = shape == 0 ? SettingsWithoutKey(mib * kMiB) : OneLine(mib * kMiB);
    return bytes;
}

size_t LongestLine(const std::vector<uint8_t>& bytes) {
    size_t longest = 0;
    size_t current = 0;
    for (const uint8_t b : bytes) {
        current = (b == '\n' || b == '\r' || b == 0) ? 0 : current + 1;
        if (current > longest) longest = current;
    }
    return longest;
}

// The baseline: the same reads, lines cut at LF with memchr; a line that spans two reads is
// joined in a buffer, one inside a read is used where it lies.
size_t MemchrSplit(const std::vector<uint8_t>& bytes) {
    MemorySource source(bytes);
    std::vector<uint8_t> buffer(backup::LineReader::kReadAheadSize);
    std::vector<uint8_t> joined;
    size_t checksum = 0;
    for (;;) {
        const size_t filled = source.Read(buffer.data(), buffer.size());
        if (filled == 0) break;
        const uint8_t* at = buffer.data();
        const uint8_t* const end = at + filled;
        while (at < end) {
            const auto* newline =
                static_cast<const uint8_t*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
            if (newline == nullptr) {
                joined.insert(joined.end(), at, end);
                break;
            }
            if (joined.empty()) {
                checksum += static_cast<size_t>(newline - at);
            } else {
                joined.insert(joined.end(), at, newline);
                checksum += joined.size();
                joined.clear();
            }
            at = newline + 1;
        }
    }
    return checksum + joined.size();
}

// The Windows-1252 decoding written as one sized store per byte, the shape proposed for the
// portable decoder; measured beside it to show what the decoding costs.
std::u16string TableDecode(const uint8_t* bytes, size_t count, backup::LineEncoding encoding) {
    if (encoding != backup::LineEncoding::Ansi)
        return backup::DecodePortable(bytes, count, encoding);
    static const std::array<char16_t, 256> kTable = [] {
        std::array<char16_t, 256> built{};
        for (unsigned b = 0; b < 256; ++b) {
            const uint8_t byte = static_cast<uint8_t>(b);
            built[b] = backup::DecodePortable(&byte, 1, backup::LineEncoding::Ansi).front();
        }
        built[0] = 0;
        return built;
    }();
    const void* zero = std::memchr(bytes, 0, count);
    const size_t length =
        zero == nullptr ? count : static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes);
    std::u16string text(length, u'\0');
    for (size_t i = 0; i < length; ++i) text[i] = kTable[bytes[i]];
    return text;
}

int64_t ReadSettings(const std::vector<uint8_t>& bytes, backup::TextDecoder decoder) {
    MemorySource source(bytes);
    backup::LineReader reader(source, backup::LineEncoding::Ansi, decoder);
    return backup::FindBackupFormat(reader);
}

// decoder == nullptr: the one-pass search on the bytes that the program uses.
double SecondsPerRun(const std::vector<uint8_t>& bytes, bool baseline,
                     backup::TextDecoder decoder) {
    const auto start = std::chrono::steady_clock::now();
    if (baseline) {
        benchmark::DoNotOptimize(MemchrSplit(bytes));
    } else if (decoder == nullptr) {
        MemorySource source(bytes);
        benchmark::DoNotOptimize(backup::FindBackupFormatInAnsi(source));
    } else {
        benchmark::DoNotOptimize(ReadSettings(bytes, decoder));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both the reader and the baseline run in every iteration, alternating, so that the ratio is
// taken under the same machine load; the reported time is the reader's.
void SettingsReaderBenchmark(benchmark::State& state) {
    const std::vector<uint8_t>& bytes =
        Data(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
    const backup::TextDecoder decoder = state.range(2) == 0   ? backup::DecodePortable
                                        : state.range(2) == 1 ? TableDecode
                                                              : nullptr;
    double reader_seconds = 0;
    double baseline_seconds = 0;
    size_t peak = 0;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        state.PauseTiming();
        baseline_seconds += SecondsPerRun(bytes, true, decoder);
        const size_t before = g_heap_in_use;
        g_heap_peak = before;
        state.ResumeTiming();
        reader_seconds += SecondsPerRun(bytes, false, decoder);
        peak = std::max(peak, g_heap_peak - before);
    }
    const double runs = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes.size()) * state.iterations());
    state.counters["ratio_to_memchr"] = baseline_seconds / reader_seconds;
    state.counters["memchr_MiB_per_s"] =
        static_cast<double>(bytes.size()) * runs / baseline_seconds / kMiB;
    state.counters["reader_MiB_per_s"] =
        static_cast<double>(bytes.size()) * runs / reader_seconds / kMiB;
    const size_t longest = LongestLine(bytes);
    state.counters["longest_line_MiB"] = static_cast<double>(longest) / kMiB;
    state.counters["peak_heap_MiB"] = static_cast<double>(peak) / kMiB;
    state.counters["peak_minus_line_MiB"] =
        (static_cast<double>(peak) - static_cast<double>(longest)) / kMiB;
}

}  // namespace

// range(0): 0 = settings lines without the key, 1 = one line; range(1): size in MiB;
// range(2): 0 = the line reader with the portable decoder as built, 1 = the same with the table
// decoder above, 2 = the one-pass search on the bytes (FindBackupFormatInAnsi).
BENCHMARK(SettingsReaderBenchmark)
    ->ArgNames({"shape", "MiB", "decoder"})
    ->Args({0, 64, 0})
    ->Args({0, 128, 0})
    ->Args({0, 256, 0})
    ->Args({1, 64, 0})
    ->Args({1, 128, 0})
    ->Args({1, 256, 0})
    ->Args({0, 256, 1})
    ->Args({1, 256, 1})
    ->Args({0, 64, 2})
    ->Args({0, 256, 2})
    ->Args({1, 64, 2})
    ->Args({1, 256, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

BENCHMARK_MAIN();
