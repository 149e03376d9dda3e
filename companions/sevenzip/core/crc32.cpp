#include "crc32.hpp"

#include <libdeflate.h>

namespace sz {

uint32_t Crc32(uint32_t crc, std::span<const uint8_t> bytes) {
    return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

}  // namespace sz
