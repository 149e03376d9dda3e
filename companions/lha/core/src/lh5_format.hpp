#pragma once

#include <cstddef>

// Constants of the "-lh5-" stream shared by the encoder and the decoder.
namespace lha::lh5 {

constexpr std::size_t kWindowSize = 8192;
constexpr std::size_t kWindowMask = kWindowSize - 1;
constexpr unsigned kMinMatch = 3;
constexpr unsigned kMaxMatch = 256;
constexpr std::size_t kNC = 256 + kMaxMatch - kMinMatch + 1;  // literals and match lengths: 510
constexpr std::size_t kNP = 14;                               // distance bit lengths 0..13
constexpr std::size_t kNT = 19;                               // code-length code
constexpr unsigned kCBit = 9;
constexpr unsigned kPBit = 4;
constexpr unsigned kTBit = 5;
constexpr unsigned kMaxCodeLength = 16;

}  // namespace lha::lh5
