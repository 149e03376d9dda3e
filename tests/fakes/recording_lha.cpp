// A stand-in for the archiver program: records how it was started and what it was given, makes
// the archive (or not) as BACKUPM_TEST_ARCHIVER asks, and exits with the status asked for.
#include <windows.h>

#include <string>

#include "record.hpp"

namespace {

std::wstring ArchiveNameFrom(const std::wstring& command_line) {
    // "LHA.exe" A -X NAME ...: the fourth space-separated token.
    size_t start = 0;
    for (int token = 0; token < 3; ++token) {
        start = command_line.find(L' ', start);
        if (start == std::wstring::npos) return {};
        ++start;
    }
    return command_line.substr(start, command_line.find(L' ', start) - start);
}

std::wstring ProgramFile() {
    wchar_t path[32768];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, 32768);
    return std::wstring(path, length < 32768 ? length : 0);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const std::wstring command_line = ::GetCommandLineW();
    const std::wstring archive_name = ArchiveNameFrom(command_line);
    STARTUPINFOW startup{};
    ::GetStartupInfoW(&startup);

    fakes::Record()
        .Text("who", L"lha")
        .Text("program", ProgramFile())
        .Text("command_line", command_line)
        .Text("current_folder", fakes::CurrentFolder())
        .Number("startup_flags", startup.dwFlags)
        .Number("show_window", startup.wShowWindow)
        .Flag("archive_existed", !archive_name.empty() && fakes::FileExists(archive_name))
        .Flag("kept_aside_existed", fakes::FileExists(archive_name + L".previous"))
        .Write();

    ::Sleep(static_cast<DWORD>(fakes::OptionNumber(L"sleep", 0)));
    if (fakes::Option(L"until_next_day") == L"1") {
        // Busy: a faked clock may not drive waits. GetTickCount64 stays real.
        SYSTEMTIME start{}, now{};
        ::GetLocalTime(&start);
        const ULONGLONG give_up = ::GetTickCount64() + 20000;
        do {
            ::GetLocalTime(&now);
        } while (now.wDay == start.wDay && ::GetTickCount64() < give_up);
    }
    SYSTEMTIME finished{};
    ::GetLocalTime(&finished);
    fakes::Record()
        .Text("who", L"lha-end")
        .Number("month", finished.wMonth)
        .Number("day", finished.wDay)
        .Write();
    fakes::MakeArchiveAsAsked(archive_name, L"the test archiver program");
    if (fakes::Option(L"crash") == L"1") {
        // Ends as a crashed program would, without summoning the debugger.
        ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(EXCEPTION_ACCESS_VIOLATION));
    }
    return static_cast<int>(fakes::OptionNumber(L"exit", 0));
}
