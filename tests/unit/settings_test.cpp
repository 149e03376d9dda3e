/*
 * Checks how the bytes of the settings become values. PieceSource plays the file, LineReader
 * splits and decodes it, and the searches for the backup format and the destination folder work on
 * the result. The format has two readings, by lines and by byte scan, and FormatOf demands that
 * they agree. Many inputs are repeated with several piece sizes, since results must not depend on
 * where a read happens to end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "backup/line_reader.hpp"
#include "backup/settings.hpp"
#include "backup/testing/portable_decoding.hpp"
#include "backup/testing/settings_by_lines.hpp"

namespace backup {
namespace {

// Hands out the bytes in pieces of a chosen size; optionally fails after a number of bytes.
class PieceSource final : public ByteSource {
  public:
    // By default fail_after lies beyond any text, so no failure occurs. A piece of 0 would look
    // like the end at once.
    PieceSource(std::string bytes, size_t piece, size_t fail_after = SIZE_MAX)
        : bytes_(std::move(bytes)), piece_(piece), fail_after_(fail_after) {}
    size_t Read(uint8_t* buffer, size_t capacity) override {
        // A failure returns 0, just as the end of the bytes does, so a reader cannot tell the two
        // apart.
        if (offset_ >= fail_after_) return 0;
        // The smallest limit wins. At the end the remaining bytes are 0, which makes the result 0
        // as well.
        const size_t n =
            std::min({capacity, piece_, bytes_.size() - offset_, fail_after_ - offset_});
        std::memcpy(buffer, bytes_.data() + offset_, n);
        offset_ += n;
        return n;
    }

  private:
    std::string bytes_;
    size_t piece_;
    size_t fail_after_;
    size_t offset_ = 0;
};

// Reads the text to its end, in reads of at most `piece` bytes, and returns its lines.
std::vector<std::u16string> AllLines(const std::string& bytes, LineEncoding encoding,
                                     size_t piece) {
    PieceSource source(bytes, piece);
    LineReader reader(source, encoding, DecodePortable);
    std::vector<std::u16string> lines;
    while (!reader.AtEnd()) lines.push_back(reader.ReadLine());
    EXPECT_EQ(reader.ReadLine(), u"");  // past the end: the empty text
    return lines;
}

// One input with the lines expected from it; the name identifies the case in a failure message.
struct LineCase {
    const char* name;
    std::string bytes;
    LineEncoding encoding;
    std::vector<std::u16string> lines;
};

// CR LF, a lone CR, a lone LF and a zero byte each end a line, and an end after the last line adds
// no empty one. "a\r\n\nb\rc" therefore gives "a", "", "b" and "c".
TEST(LineReader, SplitsLinesAsTheHostWritesThem) {
    using L = LineEncoding;
    // Inputs holding a zero byte are built with their length, as a plain literal would stop there.
    // In the last case the lead C3 takes the zero as its second byte, so the line does not end at
    // it; the decoded text does, and "b" is lost.
    const LineCase cases[] = {
        {"lf", "a\nb\n", L::Ansi, {u"a", u"b"}},
        {"crlf", "a\r\nb\r\n", L::Ansi, {u"a", u"b"}},
        {"cr alone", "a\rb\r", L::Ansi, {u"a", u"b"}},
        {"mixed", "a\r\n\nb\rc", L::Ansi, {u"a", u"", u"b", u"c"}},
        {"cr then cr", "a\r\rb", L::Ansi, {u"a", u"", u"b"}},
        {"last line without end", "a\nlast", L::Ansi, {u"a", u"last"}},
        {"cr as last byte", "a\r", L::Ansi, {u"a"}},
        {"zero byte splits", std::string("ab\0cd", 5), L::Ansi, {u"ab", u"cd"}},
        {"utf-16 never yields the key", std::string("B\0k\0", 4), L::Ansi, {u"B", u"k"}},
        {"ansi high bytes", "M\xFCller\xE9", L::Ansi, {u"M\u00FCller\u00E9"}},
        {"ansi 0x80 is the euro", "\x80", L::Ansi, {u"\u20AC"}},
        {"utf-8 decoded", "M\xC3\xBCller\r\n", L::Utf8, {u"M\u00FCller"}},
        {"utf-8 four bytes", "\xF0\x9F\x98\x80", L::Utf8, {u"\U0001F600"}},
        {"utf-8 bom kept", "\xEF\xBB\xBFx", L::Utf8, {u"\uFEFFx"}},
        {"stray continuation is ?",
         "a\x80"
         "b\xFF",
         L::Utf8,
         {u"a?b?"}},
        // A three-byte lead takes the CR LF with it, so the first line runs on into the second.
        {"lead swallows line end", "caf\xE9\r\nnext\n", L::Utf8, {u"caf\uFFFD\r\nnext"}},
        {"unit cut by the end is dropped", "ab\xE2\x82", L::Utf8, {u"ab"}},
        {"zero inside a unit ends the text",
         std::string("a\xC3\0b\nz", 6),
         L::Utf8,
         {u"a\uFFFD", u"z"}},
    };
    for (const auto& c : cases) {
        // Pieces of 1 and 2 bytes put CR and LF, or the bytes of one character, into different
        // reads, so the reader has to carry its state across them.
        for (const size_t piece : {size_t{1}, size_t{2}, size_t{4096}}) {
            EXPECT_EQ(AllLines(c.bytes, c.encoding, piece), c.lines)
                << c.name << ", pieces of " << piece;
        }
    }
}

TEST(LineReader, LinesLongerThanTheReadAheadBufferAreWhole) {
    // Crosses the read-ahead buffer several times and ends away from its boundary.
    const std::string long_line(3 * LineReader::kReadAheadSize + 17, 'x');
    const auto lines = AllLines(long_line + "\r\n" + long_line, LineEncoding::Ansi, 4096);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), long_line.size());
    EXPECT_EQ(lines[1].size(), long_line.size());
}

TEST(LineReader, ReadFailureCountsAsTheEnd) {
    // The 9 bytes delivered are "first", its LF and "sec". What was read before the failure still
    // comes out as a line.
    PieceSource source("first\nsecond line\nthird\n", 4096, 9);
    LineReader reader(source, LineEncoding::Ansi, DecodePortable);
    EXPECT_EQ(reader.ReadLine(), u"first");
    EXPECT_EQ(reader.ReadLine(), u"sec");
    EXPECT_TRUE(reader.AtEnd());
}

// Both readings of the settings: line by line through the decoder, and the one-pass byte scan
// the program uses. They must agree on every input.
BackupFormat FormatOf(const std::string& bytes) {
    // Reading uses a source up, so each reading below gets a fresh one over the same bytes.
    PieceSource lines_source(bytes, 4096);
    LineReader reader(lines_source, LineEncoding::Ansi, DecodePortable);
    const BackupFormat by_lines = FindBackupFormat(reader);
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
        PieceSource scan_source(bytes, piece);
        // EXPECT rather than ASSERT, because the fatal form can only be used in functions that
        // return void.
        EXPECT_EQ(FindBackupFormatInAnsi(scan_source), by_lines) << "pieces of " << piece;
    }
    return by_lines;
}

TEST(FindBackupFormat, FirstLineWithTheExactKeyDecides) {
    // The key must start the line and match in case and spacing. The first line that has it
    // decides, even if its value is empty or no number, which gives 0; without the key the result
    // is 0 too. A line without "=" does not count, so "Backup format\nBackup format=2" gives 2. A
    // byte order mark spoils the key, while a zero byte starts a new line on which it can match.
    const struct {
        std::string bytes;
        BackupFormat format;
    } cases[] = {
        {"Backup format=1", 1},
        {"Backup format=2\r\n", 2},
        {"Backup format=0\r\n", 0},
        {"", 0},
        {"Other=5\nBackup format=2\nBackup format=1\n", 2},
        {"Backup format=\nBackup format=2\n", 0},
        {"Backup format=x\nBackup format=2\n", 0},
        {"Backup format \n= 2\nBackup format=1", 1},
        {"Backup format =1\nBackup  format=1\n Backup format=1\nbackup format=1\n", 0},
        {"Backup format\nBackup format=2", 2},
        {"Backup format==1", 0},
        {"Backup format=2=1", 2},
        {"Backup format= \t2", 2},
        {"Backup format=3", 3},
        {"Backup format=-1", -1},
        {"\xEF\xBB\xBF"
         "Backup format=2",
         0},
        {std::string("x\0Backup format=2", 17), 2},
        {"Backup format=1.9", 1},
        {"=\n=2\nBackup format=%10", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatOf(c.bytes), c.format) << c.bytes;
}

TEST(FindBackupFormat, ByteScanAgreesWithTheLineReaderOnRandomText) {
    // Text made of the characters that matter, so that keys, values and line ends meet often.
    const std::string alphabet[] = {"Backup format=",
                                    "Backup format",
                                    "=",
                                    "$",
                                    "%",
                                    "-",
                                    "+",
                                    " ",
                                    "\t",
                                    "\r",
                                    "\n",
                                    std::string(1, '\0'),
                                    "1",
                                    "2",
                                    "9",
                                    "F",
                                    "f",
                                    "g",
                                    "\xE9",
                                    "\x81",
                                    "\xFF",
                                    "backup"};
    // A fixed seed gives the same inputs on every run, so a failure can be repeated. It must not
    // be zero, or the generator would return zero for ever.
    uint64_t state = 0x9E3779B97F4A7C15u;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    int keys_found = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // From 0 to 11 pieces, so the empty text occurs as well.
        const size_t pieces = next() % 12;
        for (size_t i = 0; i < pieces; ++i) text += alphabet[next() % std::size(alphabet)];
        if (FormatOf(text) != 0) ++keys_found;
    }
    EXPECT_GT(keys_found, 100);  // the inputs did reach the value parser
}

TEST(FindBackupFormat, ByteScanNeedsNoMemoryForLongLines) {
    // Both the line before the key and the blanks between "=" and "$2" exceed the read-ahead size,
    // so the scan has to find key and value without the whole line at hand.
    std::string text(3 * LineReader::kReadAheadSize + 5, 'x');
    text += "\r\nBackup format=" + std::string(2 * LineReader::kReadAheadSize, ' ') + "$2";
    PieceSource source(text, 4096);
    EXPECT_EQ(FindBackupFormatInAnsi(source), 2);
}

TEST(DestinationFolderFromStream, FirstLineOnlyAndNoEndlessLine) {
    // The limit counts the bytes of the line without its end, before decoding and trimming. A
    // two-byte character that crosses it makes the line too long, although the number of
    // characters would fit.
    constexpr size_t kLongest = kLongestDestinationLine;
    const std::string longest(kLongest, 'x');
    const std::u16string longest_folder = std::u16string(kLongest, u'x') + u"\\";
    // A line that is too long gives the empty text, which differs from the single backslash of an
    // empty line. A line of exactly the limit must pass with each kind of line end and with none.
    const struct {
        const char* name;
        std::string bytes;
        std::u16string folder;
    } cases[] = {
        {"trimmed", "  D:\\Backup\\\\ \r\nE:\\Other", u"D:\\Backup\\"},
        {"empty first line", "\nE:\\Other", u"\\"},
        {"utf-8", "D:\\Caf\xC3\xA9", u"D:\\Caf\u00E9\\"},
        {"longest, lf", longest + "\nE:\\Other", longest_folder},
        {"longest, cr lf", longest + "\r\nE:\\Other", longest_folder},
        {"longest, cr", longest + "\r", longest_folder},
        {"longest, no line end", longest, longest_folder},
        {"one byte shorter, cr", longest.substr(1) + "\r", longest_folder.substr(1)},
        {"one byte longer", longest + "x", u""},
        {"one byte longer, lf", longest + "x\nE:\\Other", u""},
        {"one byte longer, cr lf", longest + "x\r\n", u""},
        {"unit across the line's limit", longest.substr(1) + "\xC3\xA9\n", u""},
        {"much longer", std::string(kLongest + 10, 'x'), u""},
        {"blanks beyond the limit", std::string(kLongest, ' ') + "D:\\B", u""},
    };
    for (const auto& c : cases) {
        for (const size_t piece : {size_t{1}, size_t{4096}}) {
            PieceSource source(c.bytes, piece);
            EXPECT_EQ(DestinationFolderFromStream(source, DecodePortable), c.folder)
                << c.name << ", pieces of " << piece;
        }
    }
}

TEST(FindBackupFormat, StopsReadingAtTheKey) {
    // The source would fail the test if read past the key line's end.
    PieceSource source("Backup format=2\nnever read\n", 1, 16);
    LineReader reader(source, LineEncoding::Ansi, DecodePortable);
    // The 16 bytes the source delivers are the key line and its LF, so the answer has to come from
    // these alone.
    EXPECT_EQ(FindBackupFormat(reader), 2);
}

// Leading blanks and tabs are skipped, then come at most one sign, an optional "$" for hex or "%"
// for binary, and digits up to the first character that does not fit. "%102" thus reads binary 10
// and gives 2, while "$-10" has its sign in the wrong place and gives 0. Large values wrap modulo
// 2^64: 18446744073709551617 is 2^64 + 1 and gives 1.
TEST(ParseInteger, ReadsDecimalHexAndBinaryWithWrapAround) {
    const struct {
        std::u16string text;
        int64_t value;
    } cases[] = {
        {u"2", 2},
        {u"2 remark", 2},
        {u"1.9", 1},
        {u"$1", 1},
        {u"$2", 2},
        {u"%10", 2},
        {u"%1", 1},
        {u"-1", -1},
        {u"+7", 7},
        {u"", 0},
        {u"abc", 0},
        {u"  \t 42", 42},
        {u"$fF", 255},
        {u"$FFFFFFFFFFFFFFFF", -1},
        {u"%102", 2},
        {u"-$10", -16},
        {u"$-10", 0},
        {u"--1", 0},
        {u"+-1", 0},
        {u"- 1", 0},
        {u"$", 0},
        {u"$g", 0},
        {u"9223372036854775807", INT64_MAX},
        {u"9223372036854775808", INT64_MIN},
        {u"18446744073709551617", 1},
        {u"-9223372036854775808", INT64_MIN},
        {u"\u00A0"
         u"1",
         0},
        {u"\uFF11", 0},
    };
    for (const auto& c : cases) {
        // Cuts each unit to one byte. That is exact for ASCII; for other text the result serves
        // only as a label in messages.
        const std::string narrow(c.text.begin(), c.text.end());
        EXPECT_EQ(ParseInteger(c.text), c.value) << narrow;
        // The program's search reads the same value after the key (both readings, each split).
        if (std::all_of(c.text.begin(), c.text.end(), [](char16_t u) { return u < 0x80; })) {
            // None of these values contains a line end, so each stays whole on the key's line.
            EXPECT_EQ(FormatOf("Backup format=" + narrow), c.value) << narrow;
        }
    }
}

// Spaces are trimmed from both ends, tabs are not. Then all backslashes at the end give way to
// exactly one, so a blank line becomes a lone backslash. A space before the last backslash stays,
// since trimming happens first, and a forward slash does not count as an ending.
TEST(DestinationFolderFromLine, KeepsExactlyOneTrailingBackslash) {
    const struct {
        std::u16string line;
        std::u16string folder;
    } cases[] = {
        {u"D:\\Backup", u"D:\\Backup\\"},
        {u"D:\\Backup\\", u"D:\\Backup\\"},
        {u"  D:\\Backup\\\\\\  ", u"D:\\Backup\\"},
        {u"", u"\\"},
        {u"    ", u"\\"},
        {u" \\\\ ", u"\\"},
        {u"\\", u"\\"},
        {u"\tD:\\Backup", u"\tD:\\Backup\\"},
        {u"D:\\Backup\t", u"D:\\Backup\t\\"},
        {u"D:/Backup/", u"D:/Backup/\\"},
        {u"C:", u"C:\\"},
        {u"\uFEFFD:\\B", u"\uFEFFD:\\B\\"},
        {u"D:\\Backup \\", u"D:\\Backup \\"},
    };
    for (const auto& c : cases) EXPECT_EQ(DestinationFolderFromLine(c.line), c.folder);
}

}  // namespace
}  // namespace backup
