// The least a backup run must do: start "LHA.exe" from its own folder with the program command
// and wait for it. The baseline for a whole run of the backup program.
#include <windows.h>

#ifdef BENCH_INITIALIZE_OLE
#include <commctrl.h>
#include <ole2.h>
#endif

#include <string>

#include "support/unique_win32.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
#ifdef BENCH_INITIALIZE_OLE
    const bool ole = SUCCEEDED(::OleInitialize(nullptr));
    const HRESULT com = ::CoInitialize(nullptr);
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
    ::InitCommonControlsEx(&controls);
#endif
    std::wstring command =
        L"\"LHA.exe\" A -X BACKUPM05.LZH *.ZKF IMAGES\\*.* ICONS\\*.* PHOTOS\\*.* SOUNDS\\*.* "
        L"COVERS\\*.*";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS,
                          nullptr, nullptr, &startup, &process)) {
        return 1;
    }
    const support::UniqueHandle thread(process.hThread);
    const support::UniqueHandle child(process.hProcess);
    ::WaitForSingleObject(child.get(), INFINITE);
#ifdef BENCH_INITIALIZE_OLE
    if (SUCCEEDED(com)) ::CoUninitialize();
    if (ole) ::OleUninitialize();
#endif
    return 0;
}
