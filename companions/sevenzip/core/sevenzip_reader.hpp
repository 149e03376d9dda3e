// Reading the container of a 7z archive: its header and the streams of its folders.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive.hpp"
#include "byte_io.hpp"

namespace sz::sevenzip {

struct Coder {
    std::vector<uint8_t> id;
    uint64_t in_streams = 1;   // packed side
    uint64_t out_streams = 1;  // unpacked side
    std::vector<uint8_t> properties;
};

struct Folder {
    std::vector<Coder> coders;
    std::vector<std::pair<uint64_t, uint64_t>> bind_pairs;  // coder in-stream, coder out-stream
    std::vector<uint64_t> packed_streams;  // the coder in-streams fed by packed streams, in order
    std::vector<uint64_t> unpack_sizes;    // one per coder out-stream
    size_t main_out = 0;                   // the out-stream bound to no coder: the folder's data
    std::optional<uint32_t> crc;
    size_t first_pack_stream = 0;
    // The files packed one after another in the folder's data.
    std::vector<uint64_t> sizes;
    std::vector<std::optional<uint32_t>> crcs;

    uint64_t UnpackSize() const { return unpack_sizes[main_out]; }
};

// Fixed fields, each time and the attributes with a bit saying whether the archive holds it: the
// entries of an archive of many small files are read back beside the list that made them.
struct Entry {
    enum Field : uint8_t { HasCTime = 1, HasATime = 2, HasMTime = 4, HasAttributes = 8 };

    std::u16string_view name;  // in Archive::names
    uint64_t ctime = 0;
    uint64_t atime = 0;
    uint64_t mtime = 0;
    uint32_t attributes = 0;
    uint8_t defined = 0;  // the Field bits of the values the archive holds
    bool has_stream = false;
    bool empty_file = false;  // without a stream: a file, not a folder
    bool anti = false;
    size_t folder = 0;  // with a stream: where its bytes are
    size_t substream = 0;

    std::optional<uint64_t> Time(Field field) const {
        if ((defined & field) == 0) return std::nullopt;
        return field == HasCTime ? ctime : field == HasATime ? atime : mtime;
    }
    std::optional<uint32_t> Attributes() const {
        return (defined & HasAttributes) != 0 ? std::optional(attributes) : std::nullopt;
    }
};

// Moved, never copied: the entries' names point into `names`.
struct Archive {
    Archive() = default;
    ~Archive() = default;
    Archive(Archive&&) = default;
    Archive& operator=(Archive&&) = default;
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    std::vector<uint64_t> pack_offsets;  // absolute offsets of the packed streams
    std::vector<uint64_t> pack_sizes;
    std::vector<Folder> folders;
    std::vector<Entry> entries;
    std::vector<char16_t> names;  // every entry's name, one after another
};

// Reads the signature header and the header, checking their CRCs. An archive whose header is
// packed has it decoded. Returns "" on success, otherwise a short reason.
std::string ReadArchive(ByteReader& in, Archive& archive);

// True when OpenFolder can decode the folder: LZMA, LZMA2 or Copy, alone or feeding one filter
// (x86 branches or delta).
bool CanDecode(const Folder& folder);

// The folder's data, stopping at its unpack size; nullptr when !CanDecode. `in` and `archive`
// must outlive the source.
std::unique_ptr<ByteSource> OpenFolder(ByteReader& in, const Archive& archive, size_t folder);

// The data of a folder of the coders of `folder` whose packed bytes `packed` yields; `size` as its
// unpack size, or LzmaReader::kUntilEnd for an LZMA2 stream that runs to its end byte, or stored
// bytes that end with `packed`. nullptr when !CanDecode or the size cannot be left open.
std::unique_ptr<ByteSource> OpenCoded(ByteSource& packed, const Folder& folder, uint64_t size);

// Reads the next `size` bytes of a folder's data, each piece handed to `take` where the source
// holds it or else through `buffer`. False when the data ends early or cannot be read.
template <typename Take>
bool ReadFolderBytes(ByteSource& source, uint64_t size, std::span<uint8_t> buffer,
                     const Take& take) {
    while (size > 0) {
        std::span<const uint8_t> piece;
        const auto want = static_cast<size_t>(std::min<uint64_t>(size, buffer.size()));
        if (!source.View(buffer.first(want), piece) || piece.empty()) return false;
        take(piece);
        size -= piece.size();
    }
    return true;
}

// A folder's data, each piece from a single one of its files, with the CRCs checked as each
// file ends and as the folder ends.
class FolderWalker {
  public:
    FolderWalker(ByteReader& in, const Archive& archive, size_t folder);
    ~FolderWalker();
    FolderWalker(const FolderWalker&) = delete;
    FolderWalker& operator=(const FolderWalker&) = delete;

    // got = 0 at the end; `file` is the index of the folder's file the bytes belong to.
    bool Next(std::span<uint8_t> buffer, size_t& got, size_t& file, std::string& error);

  private:
    const Folder& folder_;
    std::unique_ptr<ByteSource> source_;
    size_t sub_ = 0;
    uint64_t left_ = 0;
    uint32_t crc_ = 0;
    uint32_t folderCrc_ = 0;
};

// Decodes the folder and checks the CRCs of its files and of the whole; "" when all is well.
std::string CheckFolder(ByteReader& in, const Archive& archive, size_t folder);

// Copies `size` bytes at `offset` of `in` to `out`.
bool CopyRange(ByteReader& in, uint64_t offset, uint64_t size, ByteSink& out);

}  // namespace sz::sevenzip
