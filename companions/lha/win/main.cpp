// LHA.exe: "A -X ARCHIVE MASK..." adds the files matched by the masks, with their folders, to an
// LZH archive. Everything of the format lives in lha_core; this file only meets Windows.
#include <windows.h>

#include <shellapi.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lha/archive.hpp"

namespace {

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct FindCloser {
    void operator()(HANDLE h) const {
        if (h != INVALID_HANDLE_VALUE) FindClose(h);
    }
};
using FindHandle = std::unique_ptr<void, FindCloser>;

struct LocalFreer {
    void operator()(LPWSTR* p) const { LocalFree(p); }
};

constexpr int kExitOk = 0;
constexpr int kExitSkipped = 1;  // archive written, some files left out
constexpr int kExitFailed = 2;   // archive unchanged

std::string to_utf8(std::wstring_view w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
    return s;
}

std::wstring to_wide(std::string_view s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string system_message(DWORD code) {
    LPWSTR text = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::unique_ptr<WCHAR, decltype(&LocalFree)> owner(text, &LocalFree);
    std::wstring w = n != 0 ? std::wstring(text, n) : std::wstring();
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
    std::string s = to_utf8(w);
    return s.empty() ? "error " + std::to_string(code)
                     : s + " (error " + std::to_string(code) + ")";
}

// A console gets UTF-16 so names show correctly whatever its code page; files and pipes get UTF-8.
void report(std::string_view message) {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
    std::string line = "LHA: " + std::string(message) + "\r\n";
    DWORD mode = 0;
    DWORD written = 0;
    if (GetConsoleMode(err, &mode)) {
        std::wstring w = to_wide(line);
        WriteConsoleW(err, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
    } else {
        WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
}

class FileSource final : public lha::ByteSource {
  public:
    explicit FileSource(Handle h) : h_(std::move(h)) {}
    std::optional<std::size_t> read(std::span<std::uint8_t> buffer) override {
        DWORD got = 0;
        if (!ReadFile(h_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            error = GetLastError();
            return std::nullopt;
        }
        return got;
    }
    bool rewind() override {
        LARGE_INTEGER zero{};
        return SetFilePointerEx(h_.get(), zero, nullptr, FILE_BEGIN) != 0;
    }
    DWORD error = 0;

  private:
    Handle h_;
};

class FileInput final : public lha::RandomAccessInput {
  public:
    explicit FileInput(Handle h) : h_(std::move(h)) {}
    std::optional<std::uint64_t> size() override {
        LARGE_INTEGER s{};
        if (!GetFileSizeEx(h_.get(), &s)) return std::nullopt;
        return static_cast<std::uint64_t>(s.QuadPart);
    }
    bool read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(offset);
        if (!SetFilePointerEx(h_.get(), at, nullptr, FILE_BEGIN)) return false;
        while (!buffer.empty()) {
            DWORD got = 0;
            if (!ReadFile(h_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                          nullptr) ||
                got == 0) {
                return false;
            }
            buffer = buffer.subspan(got);
        }
        return true;
    }
    void close() { h_.reset(); }

  private:
    Handle h_;
};

// The new archive while it is being written: removed again unless it was renamed into place.
class TempArchive final : public lha::ArchiveOutput {
  public:
    TempArchive() = default;
    TempArchive(const TempArchive&) = delete;
    TempArchive& operator=(const TempArchive&) = delete;
    ~TempArchive() override {
        h_.reset();
        if (!path_.empty()) DeleteFileW(path_.c_str());
    }

    bool create(const std::wstring& folder) {
        WCHAR name[MAX_PATH + 1] = {};
        if (GetTempFileNameW(folder.c_str(), L"LHA", 0, name) == 0) return false;
        path_ = name;
        h_.reset(CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
        return h_.get() != INVALID_HANDLE_VALUE;
    }

    bool write(std::span<const std::uint8_t> bytes) override {
        while (!bytes.empty()) {
            DWORD put = 0;
            if (!WriteFile(h_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &put,
                           nullptr)) {
                return false;
            }
            bytes = bytes.subspan(put);
        }
        return true;
    }
    std::optional<std::uint64_t> tell() override {
        LARGE_INTEGER zero{}, at{};
        if (!SetFilePointerEx(h_.get(), zero, &at, FILE_CURRENT)) return std::nullopt;
        return static_cast<std::uint64_t>(at.QuadPart);
    }
    bool seek(std::uint64_t offset) override {
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(offset);
        return SetFilePointerEx(h_.get(), at, nullptr, FILE_BEGIN) != 0;
    }
    bool truncate_here() override { return SetEndOfFile(h_.get()) != 0; }

    // Moves the finished archive to its name; on failure the temporary file goes away.
    DWORD commit(const std::wstring& target) {
        bool flushed = FlushFileBuffers(h_.get()) != 0;
        DWORD error = flushed ? 0 : GetLastError();
        h_.reset();
        if (flushed && !MoveFileExW(path_.c_str(), target.c_str(),
                                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            error = GetLastError();
        }
        if (error == 0) path_.clear();
        return error;
    }

  private:
    Handle h_{INVALID_HANDLE_VALUE};
    std::wstring path_;
};

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring full_path(const std::wstring& path) {
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    full.resize(n);
    return full;
}

std::wstring upper(std::wstring_view w) {
    if (w.empty()) return {};
    int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, w.data(),
                          static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr, 0);
    std::wstring u(static_cast<std::size_t>(n), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, w.data(), static_cast<int>(w.size()),
                  u.data(), n, nullptr, nullptr, 0);
    return u;
}

// Member names are the same when they are the same to Windows: compared after upper-casing.
std::string windows_key(std::string_view path) { return to_utf8(upper(to_wide(path))); }

// A mask must stay inside the current folder: the folder part is what the archive records.
bool valid_mask(std::wstring_view mask) {
    if (mask.empty() || is_separator(mask[0]) || mask.find(L':') != std::wstring_view::npos)
        return false;
    std::size_t start = 0;
    while (start <= mask.size()) {
        std::size_t end = start;
        while (end < mask.size() && !is_separator(mask[end])) ++end;
        if (mask.substr(start, end - start) == L"..") return false;
        start = end + 1;
    }
    return true;
}

struct Listing {
    std::vector<lha::NewFile> files;
    bool problems = false;
};

void list_mask(const std::wstring& mask, const std::wstring& archive_full, Listing& out) {
    std::size_t cut = mask.find_last_of(L"\\/");
    std::wstring folder = cut == std::wstring::npos ? L"" : mask.substr(0, cut + 1);
    std::vector<std::string> folders;
    for (std::size_t start = 0; start < folder.size();) {
        std::size_t end = folder.find_first_of(L"\\/", start);
        std::wstring part = folder.substr(start, end - start);
        if (!part.empty() && part != L".") folders.push_back(to_utf8(part));
        start = end + 1;
    }

    WIN32_FIND_DATAW data{};
    FindHandle find(FindFirstFileW(mask.c_str(), &data));
    if (find.get() == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
            error != ERROR_NO_MORE_FILES) {
            report(to_utf8(mask) + ": " + system_message(error));
            out.problems = true;
        }
        return;
    }
    do {
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        std::wstring path = folder + data.cFileName;
        if (upper(full_path(path)) == archive_full) continue;
        lha::NewFile f;
        f.info.folders = folders;
        f.info.name = to_utf8(data.cFileName);
        ULARGE_INTEGER t{};
        t.LowPart = data.ftLastWriteTime.dwLowDateTime;
        t.HighPart = data.ftLastWriteTime.dwHighDateTime;
        constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;  // 1970 in 100 ns since 1601
        f.info.unix_time = t.QuadPart > kUnixEpoch
                               ? static_cast<std::int64_t>((t.QuadPart - kUnixEpoch) / 10000000)
                               : 0;
        f.info.dos_attributes = static_cast<std::uint16_t>(
            data.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                     FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE));
        f.info.expected_size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
        f.open = [path](std::string& error) -> std::unique_ptr<lha::ByteSource> {
            Handle h(CreateFileW(path.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
            if (h.get() == INVALID_HANDLE_VALUE) {
                error = system_message(GetLastError());
                return nullptr;
            }
            return std::make_unique<FileSource>(std::move(h));
        };
        out.files.push_back(std::move(f));
    } while (FindNextFileW(find.get(), &data));
}

bool equals_ignoring_case(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

int run(const std::vector<std::wstring>& args) {
    if (args.size() < 5 || !equals_ignoring_case(args[1], L"A") ||
        !equals_ignoring_case(args[2], L"-X")) {
        report(
            "usage: LHA A -X ARCHIVE MASK... (adds the files that match the masks, with their "
            "folders, to the archive)");
        return kExitFailed;
    }
    const std::wstring& archive = args[3];
    for (std::size_t i = 4; i < args.size(); ++i) {
        if (!valid_mask(args[i])) {
            report(to_utf8(args[i]) +
                   ": a mask must be a path inside the current folder, without a drive or \"..\"");
            return kExitFailed;
        }
    }
    const std::wstring archive_full = full_path(archive);
    const std::size_t cut = archive_full.find_last_of(L"\\/");
    if (archive_full.empty() || cut == std::wstring::npos) {
        report(to_utf8(archive) + ": not a valid archive name");
        return kExitFailed;
    }

    Listing listing;
    for (std::size_t i = 4; i < args.size(); ++i) list_mask(args[i], upper(archive_full), listing);

    std::unique_ptr<FileInput> existing;
    {
        Handle h(CreateFileW(archive.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (h.get() != INVALID_HANDLE_VALUE) {
            existing = std::make_unique<FileInput>(std::move(h));
        } else if (DWORD error = GetLastError(); error != ERROR_FILE_NOT_FOUND) {
            report(to_utf8(archive) + ": " + system_message(error));
            return kExitFailed;
        }
    }

    TempArchive temp;
    if (!temp.create(archive_full.substr(0, cut + 1))) {
        report(to_utf8(archive) +
               ": cannot create a temporary file beside it: " + system_message(GetLastError()));
        return kExitFailed;
    }
    lha::BuildReport result = lha::build_archive(existing.get(), listing.files, windows_key, temp);
    for (const std::string& s : result.skipped) report(s + " (skipped)");
    if (!result.complete) {
        report(to_utf8(archive) + ": " + result.fatal + "; the archive is left as it was");
        return kExitFailed;
    }
    if (existing) existing->close();
    if (DWORD error = temp.commit(archive); error != 0) {
        report(to_utf8(archive) +
               ": cannot put the new archive in place: " + system_message(error));
        return kExitFailed;
    }
    return listing.problems || !result.skipped.empty() ? kExitSkipped : kExitOk;
}

}  // namespace

int main() {
    int argc = 0;
    std::unique_ptr<LPWSTR, LocalFreer> argv(CommandLineToArgvW(GetCommandLineW(), &argc));
    if (!argv) {
        report("cannot read the command line");
        return kExitFailed;
    }
    std::vector<std::wstring> args(argv.get(), argv.get() + argc);
    return run(args);
}
