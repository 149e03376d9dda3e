#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "byte_io.hpp"

namespace sz {

// Pulls the unpacked bytes of a raw LZMA stream (the 7z coder 03 01 01) or an LZMA2 stream (the
// 7z coder 21) out of its packed bytes. Read yields exactly `unpackSize` bytes and then got = 0;
// it returns false on damaged data, or when `packed` fails or ends too soon. Memory grows with
// the data actually decoded, never with sizes the stream merely claims.
class LzmaReader final : public ByteSource {
  public:
    // nullptr when the properties are not valid: five bytes for LZMA, one for LZMA2.
    static std::unique_ptr<LzmaReader> ForLzma(std::span<const uint8_t> properties,
                                               ByteSource& packed, uint64_t unpack_size);
    static std::unique_ptr<LzmaReader> ForLzma2(std::span<const uint8_t> properties,
                                                ByteSource& packed, uint64_t unpack_size);
    // For ForLzma2 only: no size given, the stream's end byte ends the data.
    static constexpr uint64_t kUntilEnd = ~uint64_t{0};
    ~LzmaReader() override;
    LzmaReader(const LzmaReader&) = delete;
    LzmaReader& operator=(const LzmaReader&) = delete;

    bool Read(std::span<uint8_t> buffer, size_t& got) override;
    bool View(std::span<uint8_t> scratch, std::span<const uint8_t>& piece) override;

    class Decoder;
    explicit LzmaReader(std::unique_ptr<Decoder> decoder);

  private:
    std::unique_ptr<Decoder> decoder_;
};

// Decodes a whole raw LZMA stream to `out`. Returns false on damaged data, on properties this
// decoder does not take, or when writing fails.
bool LzmaDecode(std::span<const uint8_t, 5> properties, ByteSource& packed, uint64_t unpack_size,
                ByteSink& out);

}  // namespace sz
