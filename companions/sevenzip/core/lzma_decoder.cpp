#include "lzma_decoder.h"

namespace sz {

bool LzmaDecode(std::span<const uint8_t, 5> /*properties*/, ByteSource& /*packed*/,
                uint64_t /*unpackSize*/, ByteSink& /*out*/) {
    return false;
}

}  // namespace sz
