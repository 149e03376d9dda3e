/*
 * Checks the names and folder texts the backup relies on. The naming tests cover the archive names
 * and the side names derived from them, and show that none of these collide. The folder tests
 * cover splitting a program path, deciding whether a copy is needed, and naming the lock of a data
 * folder. All of it is text work; no file or folder is touched.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "backup/folders.hpp"
#include "backup/naming.hpp"

namespace backup {
namespace {

// The month takes two digits, and formats other than 1 and 2 get the LZH extension, negative and
// very large ones included.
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
    }
}

// The side files sit beside the archive while the archiver runs: no mask may take them in
// ("*.ZKF" matches without regard to case), and none may share a name with an archive or with
// another side file.
TEST(Naming, SideNamesNeverMatchTheArchiversMasks) {
    // Gathers archive and side names together, so a failed insert reveals a clash of either kind.
    std::set<std::u16string> names;
    for (const auto& name : AllArchiveNames()) {
        ASSERT_TRUE(names.insert(name).second) << "archive name twice";
    }
    for (const auto& name : AllArchiveNames()) {
        for (int spare = 0; spare < kSpareNameCount; ++spare) {
            for (const auto& side : {KeptAsideName(name, spare), PartialCopyName(name, spare)}) {
                // Searching backwards from position 0 can match only at the start, so this tests
                // for a prefix.
                EXPECT_EQ(side.rfind(name, 0), 0u);
                std::u16string upper = side;
                // Folding ASCII letters is enough here, as the mask's ending has no others.
                for (char16_t& c : upper) {
                    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
                }
                EXPECT_FALSE(upper.ends_with(u".ZKF"));
                EXPECT_TRUE(names.insert(side).second) << "side name twice";
            }
        }
    }
    // 36 is twelve months times three extensions. Each archive name adds one kept-aside and one
    // partial name per spare number.
    EXPECT_EQ(names.size(), 36u * (1 + 2 * kSpareNameCount));
}

TEST(Naming, SpareNamesKeepTheirEndings) {
    EXPECT_EQ(KeptAsideName(u"BACKUPM05.LZH"), u"BACKUPM05.LZH.previous");
    // Spare 0 carries no number. Later ones put theirs before the ending, which stays last.
    EXPECT_EQ(KeptAsideName(u"BACKUPM05.LZH", 1), u"BACKUPM05.LZH.1.previous");
    EXPECT_EQ(PartialCopyName(u"BACKUPM12.zip"), u"BACKUPM12.zip.partial");
    // The expected name is built with a single digit, so this line holds for at most ten spare
    // names.
    EXPECT_EQ(PartialCopyName(u"BACKUPM12.zip", kSpareNameCount - 1),
              u"BACKUPM12.zip." + std::u16string(1, u'0' + kSpareNameCount - 1) + u".partial");
}

TEST(Folders, ProgramFolderAndMarker) {
    EXPECT_EQ(ProgramFolderOf(WithoutLongPathPrefix(u"\\\\?\\C:\\Host\\Data\\prog.exe")),
              u"C:\\Host\\Data\\");
    EXPECT_EQ(ProgramFolderOf(u"C:/Host/prog.exe"), u"C:/Host/");
    EXPECT_EQ(ProgramFolderOf(u"prog.exe"), u"");
    // The marker counts anywhere in the path, the file name included, but only in this exact case
    // and without a space.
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
    // Spellings are compared exactly, so the same folder in another case or with other slashes
    // still counts as a different destination.
    EXPECT_TRUE(ShouldCopyTo(u"c:\\data\\", u"C:\\Data\\"));
    EXPECT_TRUE(ShouldCopyTo(u"C:/Data\\", u"C:\\Data\\"));
    EXPECT_TRUE(ShouldCopyTo(u"\\", u""));
}

TEST(Folders, OneLockNamePerFolderWhateverItsSpelling) {
    const std::u16string name = DataFolderLockName(u"C:\\HOST\\DATA");
    EXPECT_EQ(name.rfind(u"Global\\", 0), 0u);
    // The search starts after the 7 characters of "Global\". Windows allows no further backslash
    // in the name of a kernel object.
    EXPECT_EQ(name.find(u'\\', 7), std::u16string::npos);
    EXPECT_LE(name.size(), 260u);
    for (const std::u16string spelling :
         {u"C:\\HOST\\DATA\\", u"C:\\HOST\\DATA\\\\", u"C:/HOST/DATA/", u"\\\\?\\C:\\HOST\\DATA"}) {
        EXPECT_EQ(DataFolderLockName(spelling), name);
    }
    // Near misses: a shorter and a longer name, another drive, the parent, a subfolder and the
    // empty text.
    for (const std::u16string other : {u"C:\\HOST\\DAT", u"C:\\HOST\\DATA2", u"D:\\HOST\\DATA",
                                       u"C:\\HOST", u"C:\\HOST\\DATA\\IMAGES", u""}) {
        EXPECT_NE(DataFolderLockName(other), name);
    }
    const std::u16string long_folder = u"C:\\" + std::u16string(32000, u'X');
    EXPECT_LE(DataFolderLockName(long_folder).size(), 260u);
    // Cutting a long path to fit would give both folders the same name, so a difference in the
    // last character has to count.
    EXPECT_NE(DataFolderLockName(long_folder), DataFolderLockName(long_folder + u"Y"));
}

}  // namespace
}  // namespace backup
