// What the LZMA encoder and decoder share: the probability model's layout and its constants.
#pragma once

#include <cstdint>

namespace sz::lzma {

using Prob = uint16_t;

constexpr uint32_t kNumStates = 12;
constexpr uint32_t kPosStatesMax = 16;
constexpr uint32_t kBitModelTotal = 1u << 11;
constexpr uint32_t kTopValue = 1u << 24;
constexpr uint32_t kEndPosModelIndex = 14;
constexpr uint32_t kNumFullDistances = 128;

// A probability after a bit of `mask` (all ones for 1, zero for 0), without a branch on the bit:
// p + ((kBitModelTotal - p) >> 5) for 0 equals p - ((p - (kBitModelTotal - 31)) >> 5) with an
// arithmetic shift, so either way is one subtraction.
[[gnu::always_inline]] inline Prob UpdatedProb(uint32_t prob, uint32_t mask) {
    const auto p = static_cast<int32_t>(prob);
    const auto offset = static_cast<int32_t>((kBitModelTotal - 31) & ~mask);
    return static_cast<Prob>(p - ((p - offset) >> 5));
}

struct LengthProbabilities {
    Prob choice;
    Prob choice2;
    Prob low[kPosStatesMax][8];
    Prob mid[kPosStatesMax][8];
    Prob high[256];
};

// Every probability but the literal ones, whose number depends on lc.
struct Probabilities {
    Prob is_match[kNumStates][kPosStatesMax];
    Prob is_rep[kNumStates];
    Prob is_rep_g0[kNumStates];
    Prob is_rep_g1[kNumStates];
    Prob is_rep_g2[kNumStates];
    Prob is_rep0_long[kNumStates][kPosStatesMax];
    Prob pos_slot[4][64];
    Prob pos_special[1 + kNumFullDistances - kEndPosModelIndex];
    Prob align[16];
    LengthProbabilities length;
    LengthProbabilities rep_length;
};

}  // namespace sz::lzma
