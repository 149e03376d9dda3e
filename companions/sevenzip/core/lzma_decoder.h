#pragma once

#include <cstdint>
#include <span>

#include "byte_io.h"

namespace sz {

// Decodes a raw LZMA stream (the 7z coder 03 01 01) described by its five property bytes.
// Exactly `unpackSize` bytes go to `out`. Returns false on damaged data, on properties this
// decoder does not take, or when writing fails.
bool LzmaDecode(std::span<const uint8_t, 5> properties, ByteSource& packed, uint64_t unpackSize,
                ByteSink& out);

}  // namespace sz
