// The program's entry: one backup run in the folder that holds the program, then exit code 0.
#include <windows.h>
// After windows.h, which they need.
#include <commctrl.h>
#include <ole2.h>

#include <string>

#include "archivers/backends.hpp"
#include "backup/archive_files.hpp"
#include "backup/folders.hpp"
#include "backup/naming.hpp"
#include "backup/settings_files.hpp"
#include "support/unique_win32.hpp"
#include "support/wide_text.hpp"

namespace {

// Reads a path through a Win32 call that reports the length it needs, growing the buffer until
// the whole path fits; an empty text when the call fails.
template <typename Call>
std::u16string ReadWholePath(Call call) {
    constexpr DWORD kLongest = 32768;
    for (DWORD size = MAX_PATH;; size *= 2) {
        std::wstring buffer(size, L'\0');
        const DWORD length = call(buffer.data(), size);
        if (length > 0 && length < size) return support::FromWide(buffer.data(), length);
        if (length == 0 || size >= kLongest) return {};
    }
}

std::u16string ProgramFile() {
    return ReadWholePath(
        [](wchar_t* buffer, DWORD size) { return ::GetModuleFileNameW(nullptr, buffer, size); });
}

std::u16string CurrentFolder() {
    return backup::AsFolderText(ReadWholePath(
        [](wchar_t* buffer, DWORD size) { return ::GetCurrentDirectoryW(size, buffer); }));
}

void SettleWorkingFolder() {
    const std::u16string program_file = backup::WithoutLongPathPrefix(ProgramFile());
    if (backup::HasStayMarker(program_file)) return;
    const std::u16string program_folder = backup::ProgramFolderOf(program_file);
    // A folder that cannot be made current leaves the run in the folder it started in.
    if (CurrentFolder() != program_folder) ::SetCurrentDirectoryW(support::AsWide(program_folder));
}

int LocalMonth() {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return now.wMonth;
}

// The archiver library may rely on the common controls and an initialised OLE and COM thread;
// nothing else does, so the archiver program's path does not pay for starting them.
class OleForTheLibrary {
  public:
    OleForTheLibrary() {
        INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES};
        ::InitCommonControlsEx(&controls);
        com_ = SUCCEEDED(::CoInitialize(nullptr));
        ole_ = SUCCEEDED(::OleInitialize(nullptr));
    }
    OleForTheLibrary(const OleForTheLibrary&) = delete;
    OleForTheLibrary& operator=(const OleForTheLibrary&) = delete;
    ~OleForTheLibrary() {
        if (ole_) ::OleUninitialize();
        if (com_) ::CoUninitialize();
    }

  private:
    bool com_ = false;
    bool ole_ = false;
};

void RunBackup() {
    SettleWorkingFolder();
    const support::UniqueHandle lock = backup::LockDataFolder(CurrentFolder());
    if (!lock) return;  // another run works in this folder: touch nothing
    backup::RecoverKeptAsideArchives();

    const backup::FormatReading settings = backup::ReadBackupFormat();
    if (!settings.opened) return;

    const std::u16string working_folder = CurrentFolder();
    const std::u16string destination_folder = backup::ReadDestinationFolder();
    const bool copy_wanted = backup::ShouldCopyTo(destination_folder, working_folder);
    if (copy_wanted) backup::RemovePartialCopies(destination_folder);

    // One name, built once, serves the archiver and the copy even when the month ends meanwhile.
    const std::u16string archive_name = backup::BuildArchiveName(LocalMonth(), settings.format);
    backup::PreviousArchive previous(archive_name);
    if (!previous.ArchiverMayRun()) return;

    const std::u16string command = backup::BuildArchiverCommand(settings.format, archive_name);
    if (backup::UsesArchiverLibrary(settings.format)) {
        const OleForTheLibrary ole;
        archivers::CallArchiverLibrary(command);
    } else if (!archivers::RunArchiverProgram(command)) {
        return;
    }

    if (previous.Settle() && copy_wanted) backup::ReplaceCopy(archive_name, destination_folder);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    RunBackup();
    ::ExitProcess(0);
}
