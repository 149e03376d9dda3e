// LHA.exe: "A -X ARCHIVE MASK..." adds the files matched by the masks, with their folders, to an
// LZH archive; x, t and l (restore.cpp) restore, test and list one. Everything of the format lives
// in lha_core; this file only meets Windows.
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lha/archive.hpp"
#include "lha/buffered_io.hpp"
#include "restore.hpp"
#include "shell.hpp"
#include "support/unique_win32.hpp"

namespace {

using lha_win::kExitFailed;
using lha_win::kExitOk;
using lha_win::kExitPartly;
using lha_win::Report;
using lha_win::SystemMessage;
using lha_win::ToUtf8;
using lha_win::ToWide;

// Owns one input file and feeds it forward in pieces. Rewind starts it over on the same handle, so
// a second pass does not open the path again.
class FileSource final : public lha::ByteSource {
  public:
    explicit FileSource(support::UniqueFile file) : file_(std::move(file)) {}
    // Returns the bytes read, 0 at the end of the file and nullopt when the system reports an
    // error, so a failed read is not taken for the end. The length goes to Windows as a DWORD, so
    // a buffer must stay below 4 GiB.
    std::optional<std::size_t> Read(std::span<std::uint8_t> buffer) override {
        // A disk file reads short only at its end: no call is spent to learn that again.
        if (ended_) return 0;
        DWORD got = 0;
        if (!ReadFile(file_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                      nullptr)) {
            return std::nullopt;
        }
        // With a 65,536-byte buffer, a file of 100,000 bytes gives 65,536, then 34,464, which sets
        // the flag; the third call returns 0 at once. A file of exactly 65,536 bytes needs one
        // more read, which gets 0 and sets it.
        ended_ = got < buffer.size();
        return got;
    }
    bool Rewind() override {
        // Without this reset, every Read after a finished first pass would go on returning 0,
        // though the file pointer is back at the start.
        ended_ = false;
        LARGE_INTEGER zero{};
        return SetFilePointerEx(file_.get(), zero, nullptr, FILE_BEGIN) != 0;
    }

  private:
    support::UniqueFile file_;
    bool ended_ = false;
};

// The new archive while it is being written: removed again unless it was renamed into place.
class TempArchive final : public lha::ArchiveOutput, public lha::RandomAccessInput {
  public:
    TempArchive() = default;
    // A copy would own the same path, and the first of the two destroyed would delete the file
    // under the other.
    TempArchive(const TempArchive&) = delete;
    TempArchive& operator=(const TempArchive&) = delete;
    ~TempArchive() override {
        file_.reset();  // closed first: an open file cannot be deleted
        // An empty path means that there is nothing to remove: either no file was created, or
        // Commit has renamed it. This is what cleans up after each early return in Run.
        if (!path_.empty()) DeleteFileW(path_.c_str());
    }

    // Creates the file in `folder`; 0 on success, else the system's error code.
    DWORD Create(const std::wstring& folder) {
        WCHAR name[MAX_PATH + 1] = {};
        // With 0 as the number, Windows picks an unused name and creates an empty file under it,
        // which reserves the name. That is why the open below asks for an existing file.
        if (GetTempFileNameW(folder.c_str(), L"LHA", 0, name) == 0) return GetLastError();
        // Recorded before the open, so that the empty file is still deleted if opening it fails.
        path_ = name;
        file_.reset(CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
        const DWORD error = GetLastError();
        return file_ ? 0 : error;
    }

    // WriteFile may take fewer bytes than offered; the loop goes on with the rest until the span
    // is empty. An empty span succeeds without a call.
    bool Write(std::span<const std::uint8_t> bytes) override {
        while (!bytes.empty()) {
            DWORD put = 0;
            if (!WriteFile(file_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &put,
                           nullptr)) {
                return false;
            }
            bytes = bytes.subspan(put);
        }
        return true;
    }
    std::optional<std::uint64_t> Tell() override {
        LARGE_INTEGER zero{}, at{};
        // A move by zero from the current position changes nothing and reports where the file
        // pointer stands.
        if (!SetFilePointerEx(file_.get(), zero, &at, FILE_CURRENT)) return std::nullopt;
        return static_cast<std::uint64_t>(at.QuadPart);
    }
    bool Seek(std::uint64_t offset) override {
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(offset);
        return SetFilePointerEx(file_.get(), at, nullptr, FILE_BEGIN) != 0;
    }
    // The file is cut at the current file pointer, so a caller must Seek to the wanted length
    // first.
    bool TruncateHere() override { return SetEndOfFile(file_.get()) != 0; }
    // Read back before it replaces anything.
    std::optional<std::uint64_t> Size() override { return lha_win::FileSize(file_.get()); }
    bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
        return lha_win::ReadFileAt(file_.get(), offset, buffer);
    }

    // Moves the finished archive to its name; on failure the temporary file goes away.
    DWORD Commit(const std::wstring& target) {
        DWORD error = 0;
        if (!FlushFileBuffers(file_.get())) error = GetLastError();
        file_.reset();
        if (error == 0 && !MoveFileExW(path_.c_str(), target.c_str(),
                                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            error = GetLastError();
        }
        // Giving up the path tells the destructor to leave the renamed archive alone; after a
        // failure the path stays and the temporary file is deleted.
        if (error == 0) path_.clear();
        return error;
    }

  private:
    support::UniqueFile file_;
    std::wstring path_;
};

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The first call returns the room needed with the closing zero, the second the length without it:
// for "a.lzh" in C:\d that is 11, then 10, hence the final resize. A path Windows cannot resolve
// comes back empty, which Run checks for the archive name.
std::wstring FullPath(const std::wstring& path) {
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    full.resize(n);
    return full;
}

// Measures, then maps. The length is passed explicitly, so no closing zero is counted and no
// trimming is needed. Empty text returns early because LCMapStringEx rejects a length of zero. The
// invariant locale keeps the result the same under every user's language settings.
std::wstring Upper(std::wstring_view w) {
    if (w.empty()) return {};
    int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, w.data(),
                          static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr, 0);
    std::wstring u(static_cast<std::size_t>(n), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, w.data(), static_cast<int>(w.size()),
                  u.data(), n, nullptr, nullptr, 0);
    return u;
}

// Member names are the same when they are the same to Windows: compared after upper-casing.
std::string WindowsKey(std::string_view path) { return ToUtf8(Upper(ToWide(path))); }

// A mask must stay inside the current folder: the folder part is what the archive records.
bool ValidMask(std::wstring_view mask) {
    if (mask.empty() || IsSeparator(mask[0]) || mask.find(L':') != std::wstring_view::npos)
        return false;
    std::size_t start = 0;
    // Walks the parts between separators. "a\..\b" yields "a", then "..", and is refused, while
    // "a..b" is one part and passes. The <= lets the empty part after a trailing separator go
    // through harmlessly; the next start lies beyond the end and stops the loop.
    while (start <= mask.size()) {
        std::size_t end = start;
        while (end < mask.size() && !IsSeparator(mask[end])) ++end;
        if (mask.substr(start, end - start) == L"..") return false;
        start = end + 1;
    }
    return true;
}

// What all masks together have found. The openers made by FileEntry may hold the address of
// `files` and an index into it, so the object must stay where it is and its entries must keep
// their positions for as long as files are opened.
struct Listing {
    std::vector<lha::NewFile> files;
    // Set when something was passed over or could not be listed; the run goes on, but ends with
    // kExitPartly.
    bool problems = false;
};

std::int64_t UnixTime(const FILETIME& time) {
    ULARGE_INTEGER t{};
    t.LowPart = time.dwLowDateTime;
    t.HighPart = time.dwHighDateTime;
    return lha::UnixTimeFromWindows(t.QuadPart);
}

// Keeps the four classic bits, all in the low byte, and drops the rest: 0x2021 becomes 0x21. The
// folder bit 0x10 goes too, so ListMatches adds it again for folders.
std::uint16_t DosAttributes(DWORD attributes) {
    return static_cast<std::uint16_t>(attributes &
                                      (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                       FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE));
}

std::unique_ptr<lha::ByteSource> OpenPath(const std::wstring& path, std::string& error) {
    // Sharing reading, writing and deletion lets a file be added while another program has it
    // open, provided that program shares it for reading.
    support::UniqueFile file(CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    const DWORD code = GetLastError();
    if (!file) {
        error = SystemMessage(code);
        return nullptr;
    }
    return std::make_unique<FileSource>(std::move(file));
}

// Where the stored path spells the path as listed, the file is opened by it again: the opener
// holds only where the entry is, fits inside std::function without an allocation, and a run of
// many files keeps no second copy of every name.
lha::NewFile FileEntry(const std::wstring& path, const std::vector<lha::NewFile>& listed,
                       const std::vector<std::string>& folders, const WIN32_FIND_DATAW& data) {
    lha::NewFile f;
    f.info.folders = folders;
    f.info.name = ToUtf8(data.cFileName);
    f.info.unix_time = UnixTime(data.ftLastWriteTime);
    f.info.dos_attributes = DosAttributes(data.dwFileAttributes);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 5 give 4,294,967,301.
    f.info.expected_size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    if (ToWide(lha::StoredPath(f.info)) == path) {
        // The index is the place this entry is about to take: with three entries listed it is 3.
        // The caller must therefore append the result next, with no other entry in between.
        f.open = [all = &listed, index = listed.size()](std::string& error) {
            return OpenPath(ToWide(lha::StoredPath((*all)[index].info)), error);
        };
    } else {
        // A path spelled otherwise (".\\", "/") or one UTF-8 cannot spell (an unpaired
        // surrogate) is opened as listed.
        f.open = [path](std::string& error) { return OpenPath(path, error); };
    }
    return f;
}

// Lists what `mask` matches in `folder` (a relative path ending in a separator, or empty):
// files, and folders taken whole with everything below them. Links and junctions are not
// followed: a folder reached through one could hold the data folder itself.
void ListMatches(const std::wstring& folder, const std::wstring& mask,
                 const std::vector<std::string>& folders, const std::wstring& archive_full,
                 Listing& out) {
    const std::wstring pattern = folder + mask;
    WIN32_FIND_DATAW data{};
    const support::UniqueFind find(FindFirstFileW(pattern.c_str(), &data));
    const DWORD find_error = GetLastError();
    if (!find) {
        // A mask that matches nothing is no error and adds nothing; any other failure, such as a
        // folder that may not be read, is reported and counted as a problem.
        if (find_error != ERROR_FILE_NOT_FOUND && find_error != ERROR_PATH_NOT_FOUND &&
            find_error != ERROR_NO_MORE_FILES) {
            Report(ToUtf8(pattern) + ": " + SystemMessage(find_error));
            out.problems = true;
        }
        return;
    }
    do {
        const std::wstring_view name = data.cFileName;
        // The pattern "*" also returns these two; following them would list the same folder
        // without end or climb out of it.
        if (name == L"." || name == L"..") continue;
        const std::wstring path = folder + data.cFileName;
        // Tested before the folder bit, because a junction carries both and would otherwise be
        // entered below.
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            Report(ToUtf8(path) + ": a link or junction, not followed (skipped)");
            out.problems = true;
            continue;
        }
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            // Keeps the archive from being added to itself when a mask such as "*" matches it.
            // Both sides are full, upper-cased paths, so a different spelling of the same path is
            // still recognised. It is left out silently and is not a problem.
            if (Upper(FullPath(path)) != archive_full) {
                out.files.push_back(FileEntry(path, out.files, folders, data));
            }
            continue;
        }
        lha::NewFile entry;
        entry.folder = true;
        entry.info.folders = folders;
        entry.info.folders.push_back(ToUtf8(data.cFileName));
        entry.info.unix_time = UnixTime(data.ftLastWriteTime);
        entry.info.dos_attributes =
            static_cast<std::uint16_t>(DosAttributes(data.dwFileAttributes) | 0x10);
        // A separate copy, because the entry is moved away on the next line and the recursion may
        // make the vector reallocate, which would leave a reference into it dangling.
        const std::vector<std::string> inner = entry.info.folders;
        out.files.push_back(std::move(entry));
        // The mask selects on the first level alone: "s*" matches the folder "src", and from there
        // "src\*" takes everything. The folder's own entry is already listed, so it comes before
        // its contents.
        ListMatches(path + L"\\", L"*", inner, archive_full, out);
    } while (FindNextFileW(find.get(), &data));
}

// Splits a mask at its last separator: "docs\a\*.txt" searches "docs\a\" for "*.txt" and records
// the folders "docs" and "a". Empty parts and "." stay in the path used for searching but are left
// out of the recorded folders.
void ListMask(const std::wstring& mask, const std::wstring& archive_full, Listing& out) {
    std::size_t cut = mask.find_last_of(L"\\/");
    std::wstring folder = cut == std::wstring::npos ? L"" : mask.substr(0, cut + 1);
    std::vector<std::string> folders;
    for (std::size_t start = 0; start < folder.size();) {
        // Always finds a separator, because a folder that is not empty ends in one. For "docs\a\"
        // the parts end at 4 and 6, and start then reaches 7, the length.
        std::size_t end = folder.find_first_of(L"\\/", start);
        std::wstring part = folder.substr(start, end - start);
        if (!part.empty() && part != L".") folders.push_back(ToUtf8(part));
        start = end + 1;
    }
    ListMatches(folder, mask.substr(folder.size()), folders, archive_full, out);
}

bool EqualsIgnoringCase(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Builds the new archive beside the old one, reads it back, and replaces the old one as the last
// step, so a failure before Commit leaves the existing archive untouched.
int Run(const std::vector<std::wstring>& args) {
    if (args.size() >= 2 && lha_win::IsReadCommand(args[1])) return lha_win::RunReadCommand(args);
    // Five is the least that works: the program name, A, -X, the archive and one mask.
    if (args.size() < 5 || !EqualsIgnoringCase(args[1], L"A") ||
        !EqualsIgnoringCase(args[2], L"-X")) {
        Report(
            "usage: LHA A -X ARCHIVE MASK... (adds the files that match the masks, with their "
            "folders, to the archive), LHA x [-y] ARCHIVE [FOLDER\\] (restores), LHA t ARCHIVE "
            "(tests), LHA l ARCHIVE (lists)");
        return kExitFailed;
    }
    const std::wstring& archive = args[3];
    // All masks are checked before the disk is searched, so one bad mask stops the run before
    // anything is listed or created.
    for (std::size_t i = 4; i < args.size(); ++i) {
        if (!ValidMask(args[i])) {
            Report(ToUtf8(args[i]) +
                   ": a mask must be a path inside the current folder, without a drive or \"..\"");
            return kExitFailed;
        }
    }
    const std::wstring archive_full = FullPath(archive);
    // The full path supplies a folder even for a bare name such as "out.lzh". The temporary file
    // goes there, so that the final rename stays within one folder.
    const std::size_t cut = archive_full.find_last_of(L"\\/");
    if (archive_full.empty() || cut == std::wstring::npos) {
        Report(ToUtf8(archive) + ": not a valid archive name");
        return kExitFailed;
    }

    Listing listing;
    // Listing comes before the temporary file is created, so a mask like "*" cannot pick up this
    // run's own.
    for (std::size_t i = 4; i < args.size(); ++i) ListMask(args[i], Upper(archive_full), listing);

    std::unique_ptr<lha_win::FileInput> existing;
    // Declared after the file it reads from, and so destroyed before it. Both stay null when there
    // is no archive yet, and BuildArchive is then given a null pointer.
    std::unique_ptr<lha::CachedInput> existing_cached;
    {
        support::UniqueFile file(CreateFileW(archive.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                             nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                                             nullptr));
        const DWORD error = GetLastError();
        if (file) {
            existing = std::make_unique<lha_win::FileInput>(std::move(file));
            existing_cached = std::make_unique<lha::CachedInput>(*existing);
        } else if (error != ERROR_FILE_NOT_FOUND) {
            Report(ToUtf8(archive) + ": " + SystemMessage(error));
            return kExitFailed;
        }
    }

    TempArchive temp;
    if (const DWORD error = temp.Create(archive_full.substr(0, cut + 1)); error != 0) {
        Report(ToUtf8(archive) +
               ": cannot create a temporary file beside it: " + SystemMessage(error));
        return kExitFailed;
    }
    const lha_win::AnsiCodec codec;
    lha::BufferedOutput output(temp);
    lha::BuildReport result =
        lha::BuildArchive(existing_cached.get(), listing.files, WindowsKey, output, codec);
    for (const std::string& s : result.skipped) Report(s + " (skipped)");
    // The last bytes may still be in the buffer, so they must reach the file before it is read
    // back below. A failed flush is treated like a failed build.
    if (result.complete && !output.Flush()) {
        result.complete = false;
        result.fatal = "cannot write the archive";
    }
    if (!result.complete) {
        Report(ToUtf8(archive) + ": " + result.fatal + "; the archive is left as it was");
        return kExitFailed;
    }
    lha::CachedInput written(temp);
    if (const std::string wrong = lha::VerifyArchive(written, result.expected, codec);
        !wrong.empty()) {
        Report(ToUtf8(archive) + ": the new archive does not read back as written (" + wrong +
               "); the archive is left as it was");
        return kExitFailed;
    }
    // The old archive was opened without delete sharing, so the rename could not replace it while
    // this handle is open.
    if (existing) existing->Close();
    if (const DWORD error = temp.Commit(archive); error != 0) {
        Report(ToUtf8(archive) + ": cannot put the new archive in place: " + SystemMessage(error));
        return kExitFailed;
    }
    // Sizes above 4,294,967,295 no longer fit in 32 bits. The paths are gathered from the listing
    // and matched with the members written, so a huge file that was skipped gets no such warning.
    std::vector<std::string> huge;
    for (const lha::NewFile& f : listing.files) {
        if (f.info.expected_size > std::numeric_limits<std::uint32_t>::max()) {
            huge.push_back(lha::StoredPath(f.info));
        }
    }
    for (const lha::ExpectedMember& m : result.expected) {
        if (!huge.empty() && std::find(huge.begin(), huge.end(), m.path) != huge.end()) {
            Report(m.path + ": 4 GiB or more; restored by some readers only (see README)");
        }
    }
    return listing.problems || !result.skipped.empty() ? kExitPartly : kExitOk;
}

}  // namespace

int main() {
    int argc = 0;
    // The wide command line is parsed here because main's own arguments would arrive in the ANSI
    // code page and lose characters it lacks. The result is one block to be released with
    // LocalFree; the strings are copied out of it before Run.
    const support::UniqueLocal<LPWSTR> argv(CommandLineToArgvW(GetCommandLineW(), &argc));
    if (!argv) {
        Report("cannot read the command line");
        return kExitFailed;
    }
    std::vector<std::wstring> args(argv.get(), argv.get() + argc);
    return Run(args);
}
