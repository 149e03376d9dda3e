// szcmd.exe: runs one command of 7-zip64.dll from a command prompt, so that a Windows user can
// restore, test and list a backup without any other program:
//   szcmd x BACKUPM05.lzm -oC:\Restore      szcmd t BACKUPM05.zip      szcmd l BACKUPM05.lzm
// The words are joined into the library's command text (a word holding blanks is quoted); the
// library's output text goes to standard output and its status becomes the exit status.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/unique_win32.hpp"

namespace {

using Entry = int (*)(HWND, const char*, char*, DWORD);

constexpr DWORD kOutputSize = 32767;
constexpr int kExitNoLibrary = 100;

// Loaded from the program's own folder only: a library of that name elsewhere on the search
// path is never picked up.
std::wstring LibraryBesideProgram() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    const size_t slash = path.find_last_of(L"\\/");
    return path.substr(0, slash == std::wstring::npos ? 0 : slash + 1) + L"7-zip64.dll";
}

std::string ToAnsi(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fputs(
            "usage: szcmd x ARCHIVE [-oFOLDER] [-y]   restore (existing files kept unless -y)\n"
            "       szcmd t ARCHIVE                   test every member\n"
            "       szcmd l ARCHIVE                   list the members\n",
            stderr);
        return 1;
    }
    std::wstring command;
    for (int i = 1; i < argc; ++i) {
        const std::wstring word = argv[i];
        if (i > 1) command += L' ';
        command += word.find_first_of(L" \t") == std::wstring::npos ? word : L"\"" + word + L"\"";
    }
    const std::wstring library_path = LibraryBesideProgram();
    const support::UniqueModule library(LoadLibraryW(library_path.c_str()));
    if (!library) {
        std::fprintf(stderr, "szcmd: cannot load %s\n", ToAnsi(library_path).c_str());
        return kExitNoLibrary;
    }
    const auto entry = support::ProcAddress<Entry>(library.get(), "SevenZip");
    if (entry == nullptr) {
        std::fputs("szcmd: 7-zip64.dll has no entry SevenZip\n", stderr);
        return kExitNoLibrary;
    }
    std::vector<char> output(kOutputSize, '\0');
    const int status = entry(nullptr, ToAnsi(command).c_str(), output.data(), kOutputSize);
    std::printf("%s\n", output.data());
    std::fflush(stdout);
    return status;
}
