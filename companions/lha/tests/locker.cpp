// Test helper: holds a file open with no sharing, as a host program does, until its input closes.
#include <windows.h>

#include <shellapi.h>

#include "support/unique_win32.hpp"

int main() {
    int argc = 0;
    const support::UniqueLocal<LPWSTR> argv(CommandLineToArgvW(GetCommandLineW(), &argc));
    if (!argv || argc != 2) return 2;
    const support::UniqueFile file(CreateFileW(argv.get()[1], GENERIC_READ | GENERIC_WRITE, 0,
                                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                               nullptr));
    if (!file) return 1;
    DWORD n = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "locked\n", 7, &n, nullptr);
    char c = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n != 0) {
    }
    return 0;
}
