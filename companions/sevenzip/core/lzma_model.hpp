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
