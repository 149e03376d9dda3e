/*
 * Builds the archive's name from month and format code, and from that name the archiver's command
 * and the spare names beside it. One format code must go into both the name and the command, since
 * the extension and the command's shape each depend on it. Everything here is text; no file is
 * looked at.
 */
#include "backup/naming.hpp"

namespace backup {

namespace {

// The leading space parts the masks from the archive name put before them.
constexpr std::u16string_view kLibraryMasks =
    u" *.ZKF IMAGES\\*.* ICONS\\*.* PHOTOS\\*.* SOUNDS\\*.*";
constexpr std::u16string_view kProgramMasks =
    u" *.ZKF IMAGES\\*.* ICONS\\*.* PHOTOS\\*.* SOUNDS\\*.* COVERS\\*.*";

std::u16string_view ExtensionFor(BackupFormat format) noexcept {
    if (format == 1) return u".zip";
    if (format == 2) return u".lzm";
    return u".LZH";
}

std::u16string SpareName(std::u16string_view archive_name, int spare, std::u16string_view ending) {
    std::u16string name(archive_name);
    static_assert(kSpareNameCount <= 10, "one digit tells the spare names apart");
    if (spare > 0) {
        name += u'.';
        // Spare 2 of BACKUPM07.zip with .previous gives BACKUPM07.zip.2.previous; spare 0 gets no
        // digit.
        name += static_cast<char16_t>(u'0' + spare);
    }
    name += ending;
    return name;
}

}  // namespace

bool UsesArchiverLibrary(BackupFormat format) noexcept { return format == 1 || format == 2; }

// Expects 1 to 12, unchecked: 7 gives 07, 12 gives 1 and then 2.
std::u16string MonthText(int month) {
    std::u16string text;
    if (month < 10) text += u'0';
    if (month >= 10) text += static_cast<char16_t>(u'0' + month / 10);
    text += static_cast<char16_t>(u'0' + month % 10);
    return text;
}

std::u16string BuildArchiveName(int month, BackupFormat format) {
    std::u16string name = u"BACKUPM";
    name += MonthText(month);
    name += ExtensionFor(format);
    return name;
}

std::u16string BuildArchiverCommand(BackupFormat format, std::u16string_view archive_name) {
    std::u16string command = UsesArchiverLibrary(format) ? u"a " : u"A -X ";
    command += archive_name;
    // The same test as for the verb, so verb and masks always belong together.
    command += UsesArchiverLibrary(format) ? kLibraryMasks : kProgramMasks;
    return command;
}

std::array<std::u16string, 36> AllArchiveNames() {
    std::array<std::u16string, 36> names;
    size_t i = 0;
    // 0 stands for every code other than 1 and 2, which share one extension; 3 times 12 fills the
    // array exactly.
    for (const BackupFormat format : {BackupFormat{0}, BackupFormat{1}, BackupFormat{2}}) {
        for (int month = 1; month <= 12; ++month) names[i++] = BuildArchiveName(month, format);
    }
    return names;
}

std::u16string KeptAsideName(std::u16string_view archive_name, int spare) {
    return SpareName(archive_name, spare, u".previous");
}

std::u16string PartialCopyName(std::u16string_view archive_name, int spare) {
    return SpareName(archive_name, spare, u".partial");
}

}  // namespace backup
