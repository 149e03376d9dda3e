#include <gtest/gtest.h>

#include <set>
#include <string>

#include "archivers/archiver_calls.hpp"
#include "backup/folders.hpp"
#include "backup/naming.hpp"

namespace backup {
namespace {

TEST(Naming, ArchiveNameCarriesTheMonthAndTheFormatsExtension) {
    const struct {
        int month;
        BackupFormat format;
        std::u16string name;
    } cases[] = {
        {5, 0, u"BACKUPM05.LZH"},   {12, 1, u"BACKUPM12.zip"}, {9, 2, u"BACKUPM09.lzm"},
        {10, 3, u"BACKUPM10.LZH"},  {1, -1, u"BACKUPM01.LZH"}, {11, INT64_MIN, u"BACKUPM11.LZH"},
        {6, 257, u"BACKUPM06.LZH"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BuildArchiveName(c.month, c.format), c.name);
        EXPECT_EQ(BuildArchiveName(c.month, c.format).size(), 13u);
    }
}

TEST(Naming, CommandsAreExactToTheCharacter) {
    EXPECT_EQ(
        BuildArchiverCommand(0, u"BACKUPM05.LZH"),
        u"A -X BACKUPM05.LZH *.ZKF IMAGES\\*.* ICONS\\*.* PHOTOS\\*.* SOUNDS\\*.* COVERS\\*.*");
    EXPECT_EQ(BuildArchiverCommand(1, u"BACKUPM12.zip"),
              u"a BACKUPM12.zip *.ZKF IMAGES\\*.* ICONS\\*.* PHOTOS\\*.* SOUNDS\\*.*");
    for (const BackupFormat format :
         {BackupFormat{0}, BackupFormat{1}, BackupFormat{2}, BackupFormat{3}, BackupFormat{-1}}) {
        const auto command = BuildArchiverCommand(format, BuildArchiveName(7, format));
        EXPECT_EQ(command.size(), UsesArchiverLibrary(format) ? 64u : 78u);
        EXPECT_NE(command.back(), u' ');
    }
}

TEST(Naming, SideNamesNeverMatchTheArchiversMasks) {
    std::set<std::u16string> names;
    std::set<std::u16string> side_names;
    for (const auto& name : AllArchiveNames()) {
        names.insert(name);
        for (int spare = 0; spare < kSpareNameCount; ++spare) {
            for (const auto& side : {KeptAsideName(name, spare), PartialCopyName(name, spare)}) {
                EXPECT_EQ(side.rfind(name, 0), 0u);
                EXPECT_NE(side.substr(side.size() - 4), u".ZKF");
                side_names.insert(side);
            }
        }
    }
    EXPECT_EQ(names.size(), 36u);
    // Each spare name belongs to one archive and one purpose, and none is an archive's name.
    EXPECT_EQ(side_names.size(), 36u * 2 * kSpareNameCount);
    for (const auto& name : names) EXPECT_EQ(side_names.count(name), 0u);
}

TEST(Naming, SpareNamesKeepTheirEndings) {
    EXPECT_EQ(KeptAsideName(u"BACKUPM05.LZH"), u"BACKUPM05.LZH.previous");
    EXPECT_EQ(KeptAsideName(u"BACKUPM05.LZH", 1), u"BACKUPM05.LZH.1.previous");
    EXPECT_EQ(PartialCopyName(u"BACKUPM12.zip"), u"BACKUPM12.zip.partial");
    EXPECT_EQ(PartialCopyName(u"BACKUPM12.zip", kSpareNameCount - 1),
              u"BACKUPM12.zip." + std::u16string(1, u'0' + kSpareNameCount - 1) + u".partial");
}

TEST(Folders, ProgramFolderAndMarker) {
    EXPECT_EQ(ProgramFolderOf(WithoutLongPathPrefix(u"\\\\?\\C:\\Host\\Data\\prog.exe")),
              u"C:\\Host\\Data\\");
    EXPECT_EQ(ProgramFolderOf(u"C:/Host/prog.exe"), u"C:/Host/");
    EXPECT_EQ(ProgramFolderOf(u"prog.exe"), u"");
    EXPECT_TRUE(HasStayMarker(u"C:\\Quillmark\\prog.exe"));
    EXPECT_TRUE(HasStayMarker(u"C:\\Data\\myQuillmark.exe"));
    EXPECT_FALSE(HasStayMarker(u"C:\\quillmark\\prog.exe"));
    EXPECT_FALSE(HasStayMarker(u"C:\\Quill mark\\prog.exe"));
}

TEST(Folders, CopyIsSkippedOnlyForNoneOrTheSameSpelling) {
    EXPECT_EQ(AsFolderText(u"C:\\Data"), u"C:\\Data\\");
    EXPECT_EQ(AsFolderText(u"C:\\"), u"C:\\");
    EXPECT_EQ(AsFolderText(u""), u"");
    EXPECT_FALSE(ShouldCopyTo(u"", u"C:\\Data\\"));
    EXPECT_FALSE(ShouldCopyTo(u"C:\\Data\\", u"C:\\Data\\"));
    EXPECT_TRUE(ShouldCopyTo(u"c:\\data\\", u"C:\\Data\\"));
    EXPECT_TRUE(ShouldCopyTo(u"C:/Data\\", u"C:\\Data\\"));
    EXPECT_TRUE(ShouldCopyTo(u"\\", u""));
}

TEST(Folders, OneLockNamePerFolderWhateverItsSpelling) {
    const std::u16string name = DataFolderLockName(u"C:\\HOST\\DATA");
    EXPECT_EQ(name.rfind(u"Global\\", 0), 0u);
    EXPECT_EQ(name.find(u'\\', 7), std::u16string::npos);
    EXPECT_LE(name.size(), 260u);
    for (const std::u16string spelling :
         {u"C:\\HOST\\DATA\\", u"C:\\HOST\\DATA\\\\", u"C:/HOST/DATA/", u"\\\\?\\C:\\HOST\\DATA"}) {
        EXPECT_EQ(DataFolderLockName(spelling), name);
    }
    for (const std::u16string other : {u"C:\\HOST\\DAT", u"C:\\HOST\\DATA2", u"D:\\HOST\\DATA",
                                       u"C:\\HOST", u"C:\\HOST\\DATA\\IMAGES", u""}) {
        EXPECT_NE(DataFolderLockName(other), name);
    }
    const std::u16string long_folder = u"C:\\" + std::u16string(32000, u'X');
    EXPECT_LE(DataFolderLockName(long_folder).size(), 260u);
    EXPECT_NE(DataFolderLockName(long_folder), DataFolderLockName(long_folder + u"Y"));
}

}  // namespace
}  // namespace backup

namespace archivers {
namespace {

TEST(ArchiverCalls, ProcessCommandLineQuotesOnlyTheProgram) {
    const std::u16string line = BuildProcessCommandLine(
        u"A -X BACKUPM05.LZH *.ZKF IMAGES\\*.* ICONS\\*.* PHOTOS\\*.* SOUNDS\\*.* COVERS\\*.*");
    EXPECT_EQ(line,
              u"\"LHA.exe\" A -X BACKUPM05.LZH *.ZKF IMAGES\\*.* ICONS\\*.* PHOTOS\\*.* "
              u"SOUNDS\\*.* COVERS\\*.*");
    EXPECT_EQ(line.size(), 88u);
}

TEST(ArchiverCalls, OutputAreaIsSpacesAndItsTextIsReadUpToTheFirstZero) {
    std::vector<uint8_t> area(kOutputAreaBytes, 0xAA);
    FillOutputArea(area.data());
    EXPECT_EQ(area[0], 0x20);
    EXPECT_EQ(area[1], 0x00);
    EXPECT_EQ(area[65532], 0x20);
    EXPECT_EQ(area[65534], 0x00);
    EXPECT_EQ(area[65535], 0x00);
    EXPECT_EQ(OutputTextLength(area.data()), 1u);  // untouched: one space

    std::fill(area.begin(), area.end(), 'F');
    EXPECT_EQ(OutputTextLength(area.data()), 32767u);
    area[0] = 0;
    EXPECT_EQ(OutputTextLength(area.data()), 0u);
    EXPECT_EQ(kLoadFailureBoxType, 0x2030u);
}

TEST(ArchiverCalls, WindowIsCentredOrAtZeroWhereItDoesNotFit) {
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
