#include <windows.h>
// After windows.h, which it needs.
#include <objbase.h>
#include <shellapi.h>

#include <vector>

#include "archivers/archiver_calls.hpp"
#include "archivers/backends.hpp"
#include "support/unique_win32.hpp"
#include "support/wide_text.hpp"

namespace archivers {

namespace {

void WaitUntilEnded(HANDLE process) noexcept {
    // A failed wait (no handle) counts as the end of the archiver.
    if (process) ::WaitForSingleObject(process, INFINITE);
}

bool StartWithCreateProcess(std::u16string_view parameters) {
    const std::u16string command_line = BuildProcessCommandLine(parameters);
    // CreateProcessW may write into its command line, so it gets a buffer of its own.
    std::vector<wchar_t> buffer(command_line.begin(), command_line.end());
    buffer.push_back(L'\0');

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION created{};
    if (!::CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS,
                          nullptr, nullptr, &startup, &created)) {
        return false;
    }
    const support::UniqueHandle process(created.hProcess);
    support::UniqueHandle(created.hThread).reset();
    WaitUntilEnded(process.get());
    return true;
}

// The shell may hand a start to COM objects, so it needs COM on the calling thread. Only the
// fallback start pays for it.
class ComForTheShell {
  public:
    ComForTheShell() noexcept
        : initialized_(SUCCEEDED(
              ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
    ComForTheShell(const ComForTheShell&) = delete;
    ComForTheShell& operator=(const ComForTheShell&) = delete;
    ~ComForTheShell() {
        if (initialized_) ::CoUninitialize();
    }

  private:
    bool initialized_;
};

bool StartWithShell(std::u16string_view parameters) {
    const ComForTheShell com;
    const std::u16string file(kArchiverProgramName);
    const std::u16string arguments(parameters);
    SHELLEXECUTEINFOW execute{};
    execute.cbSize = sizeof(execute);
    execute.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    execute.lpFile = support::AsWide(file);
    execute.lpParameters = support::AsWide(arguments);
    execute.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&execute)) return false;
    const support::UniqueHandle process(execute.hProcess);
    WaitUntilEnded(process.get());
    return true;
}

}  // namespace

bool RunArchiverProgram(std::u16string_view parameters) {
    return StartWithCreateProcess(parameters) || StartWithShell(parameters);
}

}  // namespace archivers
