// The floor of a many-files archive: takes the masks an archiver is given ("*.ZKF ICONS\*.* ..."),
// lists what they match the way the companions do (a matched folder whole and recursively, links
// not followed) and reads every byte of every file, without archiving anything. Prints
// "files=N bytes=M"; exits with 1 when some file could not be read.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/unique_win32.hpp"

namespace {

struct Totals {
    unsigned long long files = 0;
    unsigned long long bytes = 0;
    unsigned long long failed = 0;
};

bool IsDots(const wchar_t* name) {
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

void ReadWhole(const std::wstring& path, std::vector<char>& buffer, Totals& totals) {
    const support::UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) {
        ++totals.failed;
        return;
    }
    ++totals.files;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                      nullptr)) {
            ++totals.failed;
            return;
        }
        if (got == 0) return;
        totals.bytes += got;
    }
}

// prefix is empty or ends with a backslash; pattern is matched inside it.
void Walk(const std::wstring& prefix, const std::wstring& pattern, std::vector<char>& buffer,
          Totals& totals) {
    WIN32_FIND_DATAW found;
    const support::UniqueFind find(FindFirstFileW((prefix + pattern).c_str(), &found));
    if (!find) return;
    do {
        if (IsDots(found.cFileName)) continue;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) continue;
        const std::wstring path = prefix + found.cFileName;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            Walk(path + L"\\", L"*", buffer, totals);
        } else {
            ReadWhole(path, buffer, totals);
        }
    } while (FindNextFileW(find.get(), &found));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fputs("usage: floor_reader MASK...\n", stderr);
        return 2;
    }
    std::vector<char> buffer(size_t{256} * 1024);
    Totals totals;
    for (int i = 1; i < argc; ++i) {
        const std::wstring mask = argv[i];
        const size_t slash = mask.find_last_of(L"\\/");
        const std::wstring prefix = slash == std::wstring::npos ? L"" : mask.substr(0, slash + 1);
        const std::wstring pattern = slash == std::wstring::npos ? mask : mask.substr(slash + 1);
        Walk(prefix, pattern, buffer, totals);
    }
    std::printf("files=%llu bytes=%llu failed=%llu\n", totals.files, totals.bytes, totals.failed);
    return totals.failed == 0 ? 0 : 1;
}
