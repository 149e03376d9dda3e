// The settings file: any bytes through the line reader (ANSI, Windows-1252 off Windows) to the
// format code, compared with a direct reading of the same bytes, and a key line appended to any
// bytes gives back the value it was written with.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/line_reader.hpp"
#include "backup/settings.hpp"
#include "backup/testing/portable_decoding.hpp"
#include "backup/testing/settings_by_lines.hpp"
#include "chunked_source.hpp"
#include "fuzz_support.hpp"

namespace {

// Straight from the file's rules, on the whole byte string: lines end at LF, CR, CR LF and NUL;
// the key is the exact text before the first "="; the value's characters are ASCII or stop it.
std::optional<int64_t> ModelValue(std::string_view value) {
    size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == '-' || value[i] == '+')) negative = value[i++] == '-';
    uint64_t base = 10;
    if (i < value.size() && value[i] == '$') {
        base = 16;
        ++i;
    } else if (i < value.size() && value[i] == '%') {
        base = 2;
        ++i;
    }
    uint64_t result = 0;
    for (; i < value.size(); ++i) {
        const char c = value[i];
        int digit = 99;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit >= static_cast<int>(base)) break;
        result = result * base + static_cast<uint64_t>(digit);
    }
    return static_cast<int64_t>(negative ? 0 - result : result);
}

// The format code of the first key line, or nothing when no line has the key.
std::optional<int64_t> ModelFormat(std::string_view bytes) {
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = start;
        while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r' && bytes[end] != '\0')
            ++end;
        const std::string_view line = bytes.substr(start, end - start);
        const size_t equals = line.find('=');
        if (equals != std::string_view::npos && line.substr(0, equals) == "Backup format") {
            return ModelValue(line.substr(equals + 1));
        }
        if (end < bytes.size() && bytes[end] == '\r' && end + 1 < bytes.size() &&
            bytes[end + 1] == '\n')
            ++end;
        start = end + 1;
    }
    return std::nullopt;
}

int64_t ReadFormat(const std::vector<uint8_t>& bytes, size_t chunk) {
    fuzz::ChunkedSource source(bytes.data(), bytes.size(), chunk);
    backup::LineReader reader(source, backup::LineEncoding::Ansi, backup::DecodePortable);
    const int64_t by_lines = backup::FindBackupFormat(reader);
    // The one-pass search that the program uses must give the same answer.
    fuzz::ChunkedSource again(bytes.data(), bytes.size(), chunk);
    FUZZ_CHECK(backup::FindBackupFormatInAnsi(again) == by_lines);
    return by_lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<int64_t> model = ModelFormat(text);

    const int64_t whole = ReadFormat(bytes, backup::LineReader::kReadAheadSize);
    FUZZ_CHECK(whole == model.value_or(0));
    // A key match needs the exact key right before a line's first "=".
    if (whole != 0) FUZZ_CHECK(text.find("Backup format=") != std::string_view::npos);
    const size_t chunk = size == 0 ? 1 : 1 + data[0] % 7;
    FUZZ_CHECK(ReadFormat(bytes, chunk) == whole);
    FUZZ_CHECK(ReadFormat(bytes, 1) == whole);

    // A key line after the input: its value comes back unless the input already had the key.
    const uint64_t hash = fuzz::Fnv1a(data, size);
    const uint64_t value = hash * 0x9E3779B97F4A7C15u ^ (hash >> 17);
    std::vector<uint8_t> with_key = bytes;
    const std::string line =
        "\nBackup format=" + fuzz::FormatValue(value, hash) + "\r\nBackup format=7";
    with_key.insert(with_key.end(), line.begin(), line.end());
    const int64_t expected = model ? *model : static_cast<int64_t>(value);
    FUZZ_CHECK(ReadFormat(with_key, backup::LineReader::kReadAheadSize) == expected);
    FUZZ_CHECK(ReadFormat(with_key, chunk) == expected);
    return 0;
}
