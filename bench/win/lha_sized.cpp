// An archiver program that writes the archive named in its command ("A -X NAME ...") as a file of
// BACKUPM_BENCH_ARCHIVE_MIB MiB (1024 by default) of written, not sparse, data, so that the
// destination copy has a real file to copy.
#include <windows.h>

#include <shellapi.h>

#include <cwchar>
#include <vector>

#include "support/unique_win32.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int count = 0;
    const support::UniqueLocal<wchar_t*> arguments(
        ::CommandLineToArgvW(::GetCommandLineW(), &count));
    if (!arguments || count < 4) return 1;
    const wchar_t* const archive = arguments.get()[3];

    wchar_t size_text[32] = {};
    unsigned long long mib = 1024;
    if (::GetEnvironmentVariableW(L"BACKUPM_BENCH_ARCHIVE_MIB", size_text, 32) > 0) {
        mib = std::wcstoull(size_text, nullptr, 10);
    }
    const support::UniqueFile file(::CreateFileW(archive, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return 1;
    std::vector<unsigned char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 131 + 7);
    for (unsigned long long i = 0; i < mib; ++i) {
        DWORD written = 0;
        if (!::WriteFile(file.get(), block.data(), static_cast<DWORD>(block.size()), &written,
                         nullptr) ||
            written != block.size()) {
            return 1;
        }
    }
    return 0;
}
