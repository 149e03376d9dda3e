/*
 * Gathers small writes and reads into blocks so that the raw file is called less often. On the
 * writing side buffer_ mirrors the bytes from offset base_ on and at_ is the cursor in it; Write
 * and Seek work inside that range when they can and otherwise go through Drain, which leaves base_
 * and the raw position equal. The reading side keeps one block and refills it on a miss.
 */
#include "lha/buffered_io.hpp"

#include <algorithm>
#include <cstring>

namespace lha {

BufferedOutput::BufferedOutput(ArchiveOutput& raw, std::size_t capacity)
    : raw_(raw), capacity_(capacity) {
    buffer_.reserve(capacity_);
}

bool BufferedOutput::Drain() {
    if (!buffer_.empty()) {
        if (!raw_.Write(buffer_)) return false;
        raw_end_ = std::max(raw_end_, base_ + buffer_.size());
        // The write left the raw file at the end of the buffered bytes; after a Seek back into
        // them the cursor is earlier, so the raw file must follow.
        if (at_ != buffer_.size() && !raw_.Seek(base_ + at_)) return false;
    }
    base_ += at_;
    buffer_.clear();
    at_ = 0;
    return true;
}

bool BufferedOutput::Write(std::span<const std::uint8_t> bytes) {
    if (at_ + bytes.size() > capacity_ && !Drain()) return false;
    if (bytes.size() >= capacity_) {
        if (!raw_.Write(bytes)) return false;
        base_ += bytes.size();
        raw_end_ = std::max(raw_end_, base_);
        return true;
    }
    if (at_ + bytes.size() > buffer_.size()) buffer_.resize(at_ + bytes.size());
    std::memcpy(buffer_.data() + at_, bytes.data(), bytes.size());
    at_ += bytes.size();
    return true;
}

bool BufferedOutput::Seek(std::uint64_t offset) {
    if (offset >= base_ && offset - base_ <= buffer_.size()) {
        at_ = static_cast<std::size_t>(offset - base_);
        return true;
    }
    if (!Drain() || !raw_.Seek(offset)) return false;
    base_ = offset;
    return true;
}

bool BufferedOutput::TruncateHere() {
    buffer_.resize(at_);
    if (raw_end_ <= base_) return true;  // what is cut was never written out
    if (!Drain() || !raw_.TruncateHere()) return false;
    raw_end_ = base_;
    return true;
}

bool BufferedOutput::Flush() { return Drain(); }

CachedInput::CachedInput(RandomAccessInput& raw, std::size_t capacity)
    : raw_(raw), cache_(capacity) {}

std::optional<std::uint64_t> CachedInput::Size() {
    if (!size_) size_ = raw_.Size();
    return size_;
}

bool CachedInput::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    if (offset >= start_ && offset - start_ <= length_ &&
        buffer.size() <= length_ - (offset - start_)) {
        std::memcpy(buffer.data(), cache_.data() + (offset - start_), buffer.size());
        return true;
    }
    const auto size = Size();
    if (buffer.size() >= cache_.size() || !size || offset >= *size)
        return raw_.ReadAt(offset, buffer);
    const auto length =
        static_cast<std::size_t>(std::min<std::uint64_t>(cache_.size(), *size - offset));
    if (length < buffer.size()) return false;
    // Forget the old block first: a failed read may have overwritten part of cache_, and a later
    // hit must not serve it.
    length_ = 0;
    if (!raw_.ReadAt(offset, {cache_.data(), length})) return false;
    start_ = offset;
    length_ = length;
    std::memcpy(buffer.data(), cache_.data(), buffer.size());
    return true;
}

}  // namespace lha
