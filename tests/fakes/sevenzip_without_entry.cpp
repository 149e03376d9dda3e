// An archiver library that lacks the entry: it only records being loaded and unloaded, and
// whether the hidden owner window of this process existed at those moments.
#include <windows.h>

#include "record.hpp"

namespace {

bool OwnerWindowExists() {
    HWND window = ::FindWindowW(nullptr, L"7zip");
    DWORD process = 0;
    if (window) ::GetWindowThreadProcessId(window, &process);
    return window != nullptr && process == ::GetCurrentProcessId();
}

}  // namespace

extern "C" __declspec(dllexport) int WINAPI SomethingElse() { return 0; }

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        fakes::Record()
            .Text("who", L"noentry-load")
            .Flag("window_alive", OwnerWindowExists())
            .Write();
    } else if (reason == DLL_PROCESS_DETACH) {
        fakes::Record()
            .Text("who", L"noentry-unload")
            .Flag("window_alive", OwnerWindowExists())
            .Write();
    }
    return TRUE;
}
