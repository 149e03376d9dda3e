// Watches for dialog boxes (class "#32770") of another process, records each one it finds (caption,
// owner, child controls) and presses OK until it is gone. Runs until "<record>.stop" appears or
// the time given runs out. Usage: message_box_watcher.exe RECORD SECONDS
#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "record.hpp"
#include "window_text.hpp"

namespace {

using fakes::ClassOf;
using fakes::TextOf;

BOOL CALLBACK CollectDialogs(HWND window, LPARAM found) {
    DWORD process = 0;
    ::GetWindowThreadProcessId(window, &process);
    if (process != ::GetCurrentProcessId() && ClassOf(window) == L"#32770" &&
        ::IsWindowVisible(window)) {
        reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
    }
    return TRUE;
}

BOOL CALLBACK RecordChild(HWND child, LPARAM record) {
    auto& line = *reinterpret_cast<std::wstring*>(record);
    line += ClassOf(child) + L":" + TextOf(child);
    if (ClassOf(child) == L"Static" && (::GetWindowLongPtrW(child, GWL_STYLE) & SS_ICON)) {
        line += L"(icon)";  // which icon cannot be told from another process under Wine
    }
    line += L"|";
    return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    ::SetEnvironmentVariableW(L"BACKUPM_TEST_RECORD", argv[1]);
    const std::wstring stop_file = std::wstring(argv[1]) + L".stop";
    const ULONGLONG deadline = ::GetTickCount64() + 1000ull * std::wcstoul(argv[2], nullptr, 10);
    std::set<HWND> seen;
    fakes::Record().Text("who", L"watcher-ready").Write();
    while (::GetTickCount64() < deadline) {
        std::vector<HWND> dialogs;
        ::EnumWindows(CollectDialogs, reinterpret_cast<LPARAM>(&dialogs));
        for (HWND dialog : dialogs) {
            if (seen.insert(dialog).second) {
                std::wstring children;
                ::EnumChildWindows(dialog, RecordChild, reinterpret_cast<LPARAM>(&children));
                fakes::Record()
                    .Text("who", L"message-box")
                    .Text("caption", TextOf(dialog))
                    .Text("children", children)
                    .Flag("has_owner", ::GetWindow(dialog, GW_OWNER) != nullptr)
                    .Write();
            }
            // A fresh box ignores input for a moment; keep pressing until it is gone.
            ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
        }
        if (dialogs.empty() && fakes::FileExists(stop_file)) break;
        ::Sleep(100);
    }
    fakes::Record()
        .Text("who", L"watcher-done")
        .Number("boxes", static_cast<long long>(seen.size()))
        .Write();
    return 0;
}
