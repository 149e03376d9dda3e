// Holds a file open without sharing, as a host program might, until "<file>.release" appears or the
// time given runs out. Usage: file_holder.exe FILE SECONDS
#include <windows.h>

#include <string>

#include "support/unique_win32.hpp"

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    support::UniqueFile file(::CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return 1;
    const std::wstring release = std::wstring(argv[1]) + L".release";
    const std::wstring ready = std::wstring(argv[1]) + L".held";
    support::UniqueFile(
        ::CreateFileW(ready.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr))
        .reset();
    const ULONGLONG deadline = ::GetTickCount64() + 1000ull * std::wcstoul(argv[2], nullptr, 10);
    while (::GetTickCount64() < deadline &&
           ::GetFileAttributesW(release.c_str()) == INVALID_FILE_ATTRIBUTES) {
        ::Sleep(50);
    }
    file.reset();
    ::DeleteFileW(ready.c_str());
    return 0;
}
