#pragma once
// Reads a byte stream line by line and hands out each line as UTF-16 text.
//
// Lines end at LF, CR, CR LF or a zero byte, or at the end of the stream. With UTF-8 the stream is
// cut into units by their first byte, and only a unit's first byte can end a line: the bytes that
// follow a lead byte are taken as they come, line ends included.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace backup {

enum class LineEncoding { Ansi, Utf8 };

// Where the bytes come from. Read returns how many bytes it put into the buffer; 0 means the
// end of the stream, and so does a failed read.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual size_t Read(uint8_t* buffer, size_t capacity) = 0;
};

// Turns a line's bytes into text; the text ends at the first zero byte among them.
using TextDecoder = std::u16string (*)(const uint8_t* bytes, size_t count, LineEncoding encoding);

class LineReader {
  public:
    static constexpr size_t kReadAheadSize = 4096;

    LineReader(ByteSource& source, LineEncoding encoding, TextDecoder decode) noexcept
        : source_(source), encoding_(encoding), decode_(decode) {}

    // True when no further byte can be read. Takes nothing away from the next ReadLine.
    bool AtEnd();
    // The next line without its line end; the empty text at the end of the stream.
    std::u16string ReadLine();
    // Whether the line ReadLine gave last ended at a line end rather than at the end of the stream.
    bool LineEnded() const noexcept { return line_ended_; }

  private:
    // Fills the read-ahead buffer anew; false at the end of the stream.
    bool Refill();
    bool TakeByte(uint8_t& byte);
    // Only the byte taken last is ever given back, and it is still in the buffer then.
    void GiveBackByte() noexcept { ++remaining_; }
    bool TakeUnitTail(size_t count);
    // After a CR: an LF right behind it belongs to the same line end, any other byte stays.
    void TakeLineFeedAfterCarriageReturn();

    ByteSource& source_;
    LineEncoding encoding_;
    TextDecoder decode_;
    std::array<uint8_t, kReadAheadSize> buffer_{};
    size_t filled_ = 0;     // bytes brought by the last fill
    size_t remaining_ = 0;  // of those, not yet taken
    std::vector<uint8_t> line_;
    bool line_ended_ = false;
};

}  // namespace backup
