/*
 * Pins down what the two archivers are given, character for character: the command for each
 * format, the command line that starts the program, the output area with the length read back from
 * it, and the position of the window. Each test compares pure functions with fixed expectations,
 * so no archiver runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archivers/archiver_calls.hpp"
#include "backup/naming.hpp"

namespace backup {
namespace {

// Only 1 and 2 select the library, whose commands leave out the COVERS mask. Other values fall
// back to the program; 257 would pass for 1 if the format were cut to a byte.
TEST(ArchiverCommand, FormatChoosesTheBackEndAndItsExactCommand) {
    const std::u16string program_masks = u" *.ZKF IMAGES\\*.* ICONS\\*.* PHOTOS\\*.* SOUNDS\\*.*";
    const struct {
        BackupFormat format;
        bool library;
        std::u16string command;
    } cases[] = {
        {0, false, u"A -X BACKUPM07.LZH" + program_masks + u" COVERS\\*.*"},
        {1, true, u"a BACKUPM07.zip" + program_masks},
        {2, true, u"a BACKUPM07.lzm" + program_masks},
        {3, false, u"A -X BACKUPM07.LZH" + program_masks + u" COVERS\\*.*"},
        {-1, false, u"A -X BACKUPM07.LZH" + program_masks + u" COVERS\\*.*"},
        {257, false, u"A -X BACKUPM07.LZH" + program_masks + u" COVERS\\*.*"},
        {INT64_MIN, false, u"A -X BACKUPM07.LZH" + program_masks + u" COVERS\\*.*"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UsesArchiverLibrary(c.format), c.library) << c.format;
        EXPECT_EQ(BuildArchiverCommand(c.format, BuildArchiveName(7, c.format)), c.command)
            << c.format;
    }
}

}  // namespace
}  // namespace backup

namespace archivers {
namespace {

TEST(ArchiverCalls, ProcessCommandLineQuotesOnlyTheProgram) {
    EXPECT_EQ(BuildProcessCommandLine(u"A -X BACKUPM05.LZH *.ZKF IMAGES\\*.* ICONS\\*.* "
                                      u"PHOTOS\\*.* SOUNDS\\*.* COVERS\\*.*"),
              u"\"LHA.exe\" A -X BACKUPM05.LZH *.ZKF IMAGES\\*.* ICONS\\*.* PHOTOS\\*.* "
              u"SOUNDS\\*.* COVERS\\*.*");
    // The space after the program name stays even without arguments.
    EXPECT_EQ(BuildProcessCommandLine(u""), u"\"LHA.exe\" ");
}

TEST(ArchiverCalls, OutputAreaIsSpacesAndItsTextIsReadUpToTheFirstZero) {
    // The 0xAA filling would show up in any byte that FillOutputArea leaves unwritten.
    std::vector<uint8_t> area(kOutputAreaBytes, 0xAA);
    FillOutputArea(area.data());
    for (size_t i = 0; i < 65534; i += 2) {
        ASSERT_EQ(area[i], 0x20) << i;
        ASSERT_EQ(area[i + 1], 0x00) << i;
    }
    EXPECT_EQ(area[65534], 0x00);
    EXPECT_EQ(area[65535], 0x00);
    // The length counts bytes, so the zero high byte of the first UTF-16 space ends the text.
    EXPECT_EQ(OutputTextLength(area.data()), 1u);  // untouched: one space

    std::fill(area.begin(), area.end(), 'F');
    // With no zero at all, the length stops at 32767 instead of running on.
    EXPECT_EQ(OutputTextLength(area.data()), 32767u);
    area[0] = 0;
    EXPECT_EQ(OutputTextLength(area.data()), 0u);
    area[0] = 'O';
    area[2] = 0;
    EXPECT_EQ(OutputTextLength(area.data()), 2u);
}

TEST(ArchiverCalls, WindowIsCentredOrAtZeroWhereItDoesNotFit) {
    // (1024 - 326) / 2 is 349; for 327 the half is dropped, giving 348. A width of 2000 would give
    // -488, so x becomes 0 while y is still centred.
    const struct {
        int w, h, sw, sh, x, y;
    } cases[] = {
        {326, 226, 1024, 768, 349, 271}, {327, 227, 1024, 768, 348, 270},
        {2000, 226, 1024, 768, 0, 271},  {326, 900, 1024, 768, 349, 0},
        {1024, 768, 1024, 768, 0, 0},
    };
    for (const auto& c : cases) {
        const Point p = CentredPosition(c.w, c.h, c.sw, c.sh);
        EXPECT_EQ(p.x, c.x);
        EXPECT_EQ(p.y, c.y);
    }
}

}  // namespace
}  // namespace archivers
