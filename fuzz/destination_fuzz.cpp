// The destination file: any bytes through the line reader (UTF-8) to the destination folder. The
// first line matches a direct cut of the bytes into UTF-8 units, valid UTF-8 decodes exactly, and
// the folder always ends in exactly one backslash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backup/line_reader.hpp"
#include "backup/settings.hpp"
#include "backup/testing/portable_decoding.hpp"
#include "chunked_source.hpp"
#include "fuzz_support.hpp"

namespace {

// The first line's bytes: a unit is chosen by its first byte, only a first byte ends the line, a
// byte that cannot start a unit stands as "?", and a unit cut off by the end is dropped. `length`:
// how many bytes of the input the line spans, its end not counted.
std::vector<uint8_t> ModelFirstLine(const uint8_t* data, size_t size, size_t& length) {
    std::vector<uint8_t> line;
    size_t i = 0;
    length = size;
    while (i < size) {
        const uint8_t lead = data[i];
        if (lead == '\n' || lead == '\r' || lead == 0) {
            length = i;
            break;
        }
        size_t tail = 0;
        if (lead >= 0xC0 && lead <= 0xDF) tail = 1;
        if (lead >= 0xE0 && lead <= 0xEF) tail = 2;
        if (lead >= 0xF0 && lead <= 0xF7) tail = 3;
        if ((lead >= 0x80 && lead <= 0xBF) || lead >= 0xF8) {
            line.push_back('?');
            ++i;
            continue;
        }
        if (size - i <= tail) break;
        line.insert(line.end(), data + i, data + i + tail + 1);
        i += tail + 1;
    }
    return line;
}

// Well-formed UTF-8 without a zero byte: the shortest form, no surrogates, nothing above U+10FFFF.
bool IsWellFormedUtf8(const std::vector<uint8_t>& bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        const uint8_t b = bytes[i];
        if (b == 0) return false;
        size_t length = 1;
        if (b >= 0x80) {
            char32_t cp = 0;
            if (b >= 0xC2 && b <= 0xDF) {
                length = 2;
                cp = b & 0x1Fu;
            } else if (b >= 0xE0 && b <= 0xEF) {
                length = 3;
                cp = b & 0x0Fu;
            } else if (b >= 0xF0 && b <= 0xF4) {
                length = 4;
                cp = b & 0x07u;
            } else {
                return false;
            }
            if (bytes.size() - i < length) return false;
            for (size_t k = 1; k < length; ++k) {
                if ((bytes[i + k] & 0xC0u) != 0x80u) return false;
                cp = (cp << 6) | (bytes[i + k] & 0x3Fu);
            }
            const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp < minimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                return false;
        }
        i += length;
    }
    return true;
}

std::vector<uint8_t> EncodeUtf8(const std::u16string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00u);
        }
        if (cp < 0x80) {
            out.push_back(static_cast<uint8_t>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<uint8_t>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<uint8_t>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<uint8_t>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::u16string ReadFirstLine(const uint8_t* data, size_t size, size_t chunk) {
    fuzz::ChunkedSource source(data, size, chunk);
    backup::LineReader reader(source, backup::LineEncoding::Utf8, backup::DecodePortable);
    return reader.ReadLine();
}

// Spaces off both ends, every trailing backslash off, one back on.
std::u16string ModelFolder(std::u16string_view line) {
    while (!line.empty() && line.front() == u' ') line.remove_prefix(1);
    while (!line.empty() && line.back() == u' ') line.remove_suffix(1);
    while (!line.empty() && line.back() == u'\\') line.remove_suffix(1);
    return std::u16string(line) + u'\\';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::u16string line = ReadFirstLine(data, size, backup::LineReader::kReadAheadSize);
    size_t line_length = 0;
    const std::vector<uint8_t> model_bytes = ModelFirstLine(data, size, line_length);
    FUZZ_CHECK(line == backup::DecodePortable(model_bytes.data(), model_bytes.size(),
                                              backup::LineEncoding::Utf8));
    FUZZ_CHECK(ReadFirstLine(data, size, 1) == line);
    FUZZ_CHECK(ReadFirstLine(data, size, size == 0 ? 1 : 1 + data[0] % 5) == line);

    // Decoding: exact for well-formed UTF-8, and never an unpaired surrogate.
    if (IsWellFormedUtf8(model_bytes)) FUZZ_CHECK(EncodeUtf8(line) == model_bytes);
    for (size_t i = 0; i < line.size(); ++i) {
        const char16_t c = line[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            FUZZ_CHECK(i + 1 < line.size() && line[i + 1] >= 0xDC00 && line[i + 1] <= 0xDFFF);
            ++i;
        } else {
            FUZZ_CHECK(!(c >= 0xDC00 && c <= 0xDFFF));
        }
    }

    const std::u16string folder = backup::DestinationFolderFromLine(line);
    // What the program reads: the same folder, or none for a first line too long to be a path.
    const bool too_long = line_length > backup::kLongestDestinationLine;
    for (const size_t chunk : {backup::LineReader::kReadAheadSize, size_t{1}}) {
        fuzz::ChunkedSource source(data, size, chunk);
        const std::u16string streamed =
            backup::DestinationFolderFromStream(source, backup::DecodePortable);
        FUZZ_CHECK(streamed == (too_long ? std::u16string() : folder));
    }
    FUZZ_CHECK(!folder.empty() && folder.back() == u'\\');
    FUZZ_CHECK(folder.size() == 1 || folder[folder.size() - 2] != u'\\');
    FUZZ_CHECK(folder == ModelFolder(line));
    FUZZ_CHECK(backup::DestinationFolderFromLine(folder) == folder);
    FUZZ_CHECK(backup::DestinationFolderFromLine(u"  " + line) == folder);
    FUZZ_CHECK(backup::DestinationFolderFromLine(folder + u"\\\\ ") == folder);
    return 0;
}
