#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lha/io.hpp"

namespace lha {

// Streaming "-lh5-" compressor: LZSS over an 8 KiB window (matches of 3 to 256 bytes) whose
// literals, lengths and distances are coded with Huffman tables sent at the start of each block.
class Lh5Encoder {
  public:
    // Compressed bytes go to `sink`; once it refuses a write the encoder stops and reports failure.
    explicit Lh5Encoder(ByteSink& sink);
    // An encoder without a stream yet: Restart gives it one. Its tables and buffers are kept for
    // every stream it codes, so many small members cost no more than their bytes.
    Lh5Encoder();
    ~Lh5Encoder();
    Lh5Encoder(const Lh5Encoder&) = delete;
    Lh5Encoder& operator=(const Lh5Encoder&) = delete;

    bool Write(std::span<const std::uint8_t> bytes);
    // Codes what is still buffered and flushes the last partial byte.
    bool Finish();
    // After Finish: false when the input was too short to end the stream in the shape that every
    // reader accepts (a tail of literals); such data is better stored.
    bool EndsCleanly() const;

    // Begins a new, independent stream into `sink`, as a fresh encoder would.
    void Restart(ByteSink& sink);

    // Progress of the current stream: input bytes whose blocks are written, and the compressed
    // bytes so far. Their ratio tells early whether the data compresses at all.
    std::uint64_t CodedInput() const;
    std::uint64_t CodedOutput() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The whole input compressed in one go (the shape fuzzers and tests want).
std::vector<std::uint8_t> Lh5Compress(std::span<const std::uint8_t> input);

// Decodes an "-lh5-" stream into exactly `original_size` bytes; `ok` is false when the stream is
// malformed. It checks the encoder in tests and fuzzing without outside tools.
struct Lh5DecodeResult {
    bool ok = false;
    std::vector<std::uint8_t> bytes;
};
Lh5DecodeResult Lh5Decompress(std::span<const std::uint8_t> compressed, std::size_t original_size);

enum class Lh5Status { Good, Damaged, ReadFailed, WriteFailed };

// Streaming decoder for "-lh5-", "-lh6-" and "-lh7-" (windows of 2^13, 2^15 and 2^16 bytes):
// exactly `original_size` bytes go to `out` (null: decoded and dropped). Damaged when the stream
// is malformed or needs bits past its end.
Lh5Status Lh5Decode(ByteSource& compressed, std::uint64_t original_size, unsigned window_bits,
                    ByteSink* out);

}  // namespace lha
