/*
 * Computes code lengths limited to a given maximum from symbol frequencies and numbers the codes
 * canonically. Build finds the depths of an ordinary Huffman tree, keeps only how many codes have
 * each length, repairs these counts to fit the limit and deals the lengths out again by frequency.
 * AssignCodes needs nothing but the lengths, so a reader can recreate the same codes from them.
 */
#include "huffman.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace lha::huffman {

void AssignCodes(std::span<const std::uint8_t> lengths, std::span<std::uint16_t> codes) {
    std::array<unsigned, 18> count{};
    for (std::uint8_t l : lengths) ++count[l];
    count[0] = 0;
    std::array<unsigned, 18> next{};
    // First code of each length. For lengths 1, 2, 2 the counts give next[1] = 0 and next[2] = (0
    // + 1) << 1 = 2, hence the binary codes 0, 10 and 11.
    for (unsigned len = 1; len < 17; ++len) next[len + 1] = (next[len] + count[len]) << 1;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        codes[i] = lengths[i] != 0 ? static_cast<std::uint16_t>(next[lengths[i]]++) : 0;
    }
}

int Build(std::span<const std::uint32_t> freq, unsigned max_length, std::span<std::uint8_t> lengths,
          std::span<std::uint16_t> codes) {
    const std::size_t n = freq.size();
    std::fill(lengths.begin(), lengths.end(), std::uint8_t{0});
    std::fill(codes.begin(), codes.end(), std::uint16_t{0});

    std::vector<unsigned> symbols;
    for (unsigned i = 0; i < n; ++i) {
        if (freq[i] != 0) symbols.push_back(i);
    }
    if (symbols.empty()) return kEmpty;
    if (symbols.size() == 1) return static_cast<int>(symbols[0]);

    std::stable_sort(symbols.begin(), symbols.end(),
                     [&](unsigned a, unsigned b) { return freq[a] < freq[b]; });

    // Two-queue construction over leaves sorted by weight; nodes [0, m) are leaves.
    const std::size_t m = symbols.size();
    std::vector<std::uint64_t> weight(2 * m - 1);
    std::vector<std::size_t> parent(2 * m - 1, 0);
    for (std::size_t i = 0; i < m; ++i) weight[i] = freq[symbols[i]];
    std::size_t leaf = 0;
    std::size_t inner = m;
    std::size_t next = m;
    auto take = [&]() {
        // On equal weights the leaf goes first, which keeps the tree as shallow as possible.
        if (leaf < m && (inner >= next || weight[leaf] <= weight[inner])) return leaf++;
        return inner++;
    };
    while (next < 2 * m - 1) {
        std::size_t a = take();
        std::size_t b = take();
        weight[next] = weight[a] + weight[b];
        parent[a] = next;
        parent[b] = next;
        ++next;
    }
    std::vector<unsigned> depth(2 * m - 1, 0);
    std::array<unsigned, 64> count{};
    // A parent always has a higher index than its children, so going down its depth is known
    // first.
    for (std::size_t i = 2 * m - 1; i-- > 0;) {
        if (i != 2 * m - 2) depth[i] = depth[parent[i]] + 1;
        if (i < m) ++count[std::min<unsigned>(depth[i], 63)];
    }

    // Too-long codes are cut to the limit, then codes are lengthened from the longest allowed
    // length upwards until the lengths describe a complete code again.
    for (unsigned len = max_length + 1; len < 64; ++len) {
        count[max_length] += count[len];
        count[len] = 0;
    }
    std::uint64_t total = 0;
    for (unsigned len = 1; len <= max_length; ++len) {
        total += std::uint64_t{count[len]} << (max_length - len);
    }
    // Each round drops one longest code and turns a shorter code of length len into two of len +
    // 1, which together take the same share, so total falls by exactly one.
    while (total > (std::uint64_t{1} << max_length)) {
        --count[max_length];
        for (unsigned len = max_length - 1; len > 0; --len) {
            if (count[len] != 0) {
                --count[len];
                count[len + 1] += 2;
                break;
            }
        }
        --total;
    }

    // Rarest symbols take the longest codes.
    std::size_t k = 0;
    for (unsigned len = max_length; len > 0; --len) {
        for (unsigned c = 0; c < count[len]; ++c)
            lengths[symbols[k++]] = static_cast<std::uint8_t>(len);
    }
    AssignCodes(lengths, codes);
    return kMultiple;
}

}  // namespace lha::huffman
