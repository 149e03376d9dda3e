#pragma once
// Line decoding off Windows, for the tests, fuzz targets and benchmarks of the pure logic.
// Windows decodes with MultiByteToWideChar; here the system ANSI code page is taken to be
// Windows-1252, whose bytes 0x00-0x7F are ASCII, and malformed UTF-8 becomes U+FFFD.
#include <cstddef>
#include <cstdint>
#include <string>

#include "backup/line_reader.hpp"

namespace backup {

std::u16string DecodePortable(const uint8_t* bytes, size_t count, LineEncoding encoding);

}  // namespace backup
