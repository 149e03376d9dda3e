// Test driver: loads 7-zip64.dll by its bare name and calls SevenZip the way the backup program
// does (hidden owner window, ANSI command, 32767-byte output area), then unloads it.
// Usage: sz_driver [--times N] [--lock FILE] [--no-owner] COMMAND, COMMAND being any the DLL
// takes: "a ARCHIVE MASK...", "x ARCHIVE [-oFOLDER] [-y]", "t ARCHIVE" or "l ARCHIVE".
// --no-owner passes no window: the benchmarks time the archiver alone, and under Wine the first
// window of a session starts a desktop process whose time and memory would count as the DLL's.
// Prints "rc=<status>" and the output text; exits with the last status, 100+ on driver faults.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/unique_win32.hpp"

namespace {

using Entry = int (*)(HWND, const char*, char*, DWORD);

constexpr DWORD kOutputSize = 32767;

// user32 is loaded only when an owner is wanted: importing it alone costs a Wine process about
// 0.05 s CPU and 6 MiB, which the benchmarks would charge to the library.
class OwnerWindow {
  public:
    OwnerWindow() : user32_(LoadLibraryW(L"user32.dll")) {
        if (!user32_) return;
        const auto create =
            support::ProcAddress<decltype(&CreateWindowExW)>(user32_.get(), "CreateWindowExW");
        destroy_ = support::ProcAddress<decltype(&DestroyWindow)>(user32_.get(), "DestroyWindow");
        if (create == nullptr || destroy_ == nullptr) return;
        window_ = create(0, L"STATIC", L"7zip", WS_CAPTION, 300, 200, 320, 200, nullptr, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
    }
    ~OwnerWindow() {
        if (window_ != nullptr) destroy_(window_);
    }
    OwnerWindow(const OwnerWindow&) = delete;
    OwnerWindow& operator=(const OwnerWindow&) = delete;
    HWND Handle() const { return window_; }

  private:
    support::UniqueModule user32_;
    decltype(&DestroyWindow) destroy_ = nullptr;
    HWND window_ = nullptr;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int times = 1;
    std::wstring lock;
    bool owner_window = true;
    int i = 1;
    for (; i + 1 < argc; ++i) {
        if (std::wcscmp(argv[i], L"--times") == 0) {
            times = _wtoi(argv[++i]);
        } else if (std::wcscmp(argv[i], L"--lock") == 0) {
            lock = argv[++i];
        } else if (std::wcscmp(argv[i], L"--no-owner") == 0) {
            owner_window = false;
        } else {
            break;
        }
    }
    if (i + 1 != argc) {
        std::fputs(
            "usage: sz_driver [--times N] [--lock FILE] [--no-owner] COMMAND\n"
            "  COMMAND: \"a ARCHIVE MASK...\", \"x ARCHIVE [-oFOLDER] [-y]\", \"t ARCHIVE\" or "
            "\"l ARCHIVE\"\n",
            stderr);
        return 101;
    }
    support::UniqueFile locked;
    if (!lock.empty()) {
        locked.reset(CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
        if (!locked) return 102;
    }
    const int n = WideCharToMultiByte(CP_ACP, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string command(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, argv[i], -1, command.data(), n, nullptr, nullptr);

    int status = 0;
    for (int round = 0; round < times; ++round) {
        const support::UniqueModule library(LoadLibraryW(L"7-zip64.dll"));
        if (!library) return 103;
        std::optional<OwnerWindow> owner;
        if (owner_window) owner.emplace();
        const auto entry = support::ProcAddress<Entry>(library.get(), "SevenZip");
        if (entry == nullptr) return 104;
        // The area as the backup program fills it: UTF-16 spaces, larger than the size given.
        std::vector<char> area(65536, '\0');
        for (size_t k = 0; k + 1 < area.size() - 2; k += 2) area[k] = ' ';
        const std::vector<char> before = area;
        status =
            entry(owner ? owner->Handle() : nullptr, command.c_str(), area.data(), kOutputSize);
        if (std::memcmp(area.data() + kOutputSize, before.data() + kOutputSize,
                        area.size() - kOutputSize) != 0) {
            std::fputs("output area overrun\n", stderr);
            return 105;
        }
        std::printf("rc=%d\n%s\n", status, area.data());
    }
    std::fflush(stdout);
    return status;
}
