// Starts a program with the current folder spelled exactly as given, waits for it and returns
// its exit code: start_in.exe FOLDER PROGRAM
#include <windows.h>

#include <string>

#include "support/unique_win32.hpp"

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    std::wstring command_line = L"\"" + std::wstring(argv[2]) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION created{};
    if (!::CreateProcessW(argv[2], command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          argv[1], &startup, &created)) {
        return 3;
    }
    const support::UniqueHandle process(created.hProcess);
    const support::UniqueHandle thread(created.hThread);
    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 4;
    ::GetExitCodeProcess(process.get(), &code);
    return static_cast<int>(code);
}
