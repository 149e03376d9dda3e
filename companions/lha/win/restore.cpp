/*
 * Runs the x, t and l commands: it parses the arguments, opens the archive once and walks the
 * members from offset 0, each header's length leading to the next. Each member is listed, tested
 * or restored as it is met. Restoring goes through one Restorer, which checks the path, makes the
 * folders, writes to a temporary file beside the target and renames it into place. Folder times
 * are gathered during the walk and must be set after it. A member that fails is reported and
 * counted while the walk goes on; a bad header ends it.
 */
#include "restore.hpp"

#include <windows.h>

#include <functional>
#include <utility>

#include "lha/buffered_io.hpp"
#include "lha/commands.hpp"
#include "lha/reader.hpp"
#include "shell.hpp"

namespace lha_win {
namespace {

// Splits a 64-bit time into the two 32-bit halves of a FILETIME: 0x0000000500000007 gives high 5
// and low 7.
FILETIME ToFileTime(std::uint64_t t) {
    FILETIME f{};
    f.dwLowDateTime = static_cast<DWORD>(t);
    f.dwHighDateTime = static_cast<DWORD>(t >> 32);
    return f;
}

// The member's modification time in UTC; MS-DOS times are local times.
std::optional<FILETIME> MemberFileTime(const lha::MemberHeader& m) {
    switch (m.time_kind) {
        case lha::TimeKind::Windows:
            return ToFileTime(static_cast<std::uint64_t>(m.time));
        case lha::TimeKind::Unix:
            return ToFileTime(lha::WindowsTimeFromUnix(m.time));
        case lha::TimeKind::Dos: {
            FILETIME local{}, utc{};
            const auto dos = static_cast<std::uint32_t>(m.time);
            // The date is the high word and the time the low one. An impossible date, such as
            // month 0, fails here; the caller then goes without a time and the member is still
            // restored.
            if (!DosDateTimeToFileTime(static_cast<WORD>(dos >> 16), static_cast<WORD>(dos),
                                       &local) ||
                !LocalFileTimeToFileTime(&local, &utc)) {
                return std::nullopt;
            }
            return utc;
        }
    }
    return std::nullopt;
}

// Gives local time for the listing. MS-DOS times are local already, so their fields are unpacked
// directly; the other kinds go through UTC, and a failed conversion leaves the default CivilTime.
lha::CivilTime ListingTime(const lha::MemberHeader& m) {
    lha::CivilTime c;
    if (m.time_kind == lha::TimeKind::Dos) {
        const auto d = static_cast<std::uint32_t>(m.time);
        // Seconds are stored halved, so they come out even. 0x586F6DAA unpacks to 2024-03-15
        // 13:45:20: year 44 + 1980, and 10 * 2 seconds.
        c = {static_cast<int>(1980 + (d >> 25)), static_cast<int>((d >> 21) & 15),
             static_cast<int>((d >> 16) & 31),   static_cast<int>((d >> 11) & 31),
             static_cast<int>((d >> 5) & 63),    static_cast<int>((d & 31) * 2)};
        return c;
    }
    const std::optional<FILETIME> utc = MemberFileTime(m);
    FILETIME local{};
    SYSTEMTIME s{};
    if (utc && FileTimeToLocalFileTime(&*utc, &local) && FileTimeToSystemTime(&local, &s)) {
        c = {s.wYear, s.wMonth, s.wDay, s.wHour, s.wMinute, s.wSecond};
    }
    return c;
}

class FileSink final : public lha::ByteSink {
  public:
    explicit FileSink(HANDLE file) : file_(file) {}
    bool Write(std::span<const std::uint8_t> bytes) override {
        while (!bytes.empty()) {
            DWORD put = 0;
            if (!WriteFile(file_, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr)) {
                return false;
            }
            bytes = bytes.subspan(put);
        }
        return true;
    }

  private:
    // Borrowed: the PartialFile that opened the handle also closes it, so nothing may be written
    // here after Finish.
    HANDLE file_;
};

// A file being restored: it takes its name only when complete, so a damaged member never leaves
// part of itself behind nor spoils the file it would replace.
class PartialFile {
  public:
    PartialFile() = default;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile() {
        file_.reset();  // closed first: an open file cannot be deleted
        // A path still set means Finish did not succeed, so the temporary file goes on every early
        // return.
        if (!path_.empty()) DeleteFileW(path_.c_str());
    }
    DWORD Create(const std::wstring& folder) {
        WCHAR name[MAX_PATH + 1] = {};
        if (GetTempFileNameW(folder.c_str(), L"LHA", 0, name) == 0) return GetLastError();
        // GetTempFileNameW has already created an empty file under this name. Keeping the path
        // before the open lets the destructor delete it even if the open fails, and is why
        // TRUNCATE_EXISTING finds a file.
        path_ = name;
        file_.reset(CreateFileW(name, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
        const DWORD error = GetLastError();
        return file_ ? 0 : error;
    }
    HANDLE Handle() const { return file_.get(); }
    DWORD Finish(const std::wstring& target, bool replace) {
        // The handle shares nothing, so the file cannot be renamed until it is closed.
        file_.reset();
        if (!MoveFileExW(path_.c_str(), target.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
            return GetLastError();
        }
        // Tells the destructor that there is no temporary file left to delete.
        path_.clear();
        return 0;
    }

  private:
    support::UniqueFile file_;
    std::wstring path_;
};

class Restorer {
  public:
    Restorer(lha::RandomAccessInput& archive, std::wstring root, bool overwrite)
        : archive_(archive), root_(std::move(root)), overwrite_(overwrite) {}

    // Returns true only when the member is in place; each failure is reported here, so the caller
    // just counts it.
    bool Restore(const lha::MemberHeader& m) {
        const lha::SafePath safe = lha::SafeRelativePath(m.path);
        if (!safe.ok) {
            Report(m.path + ": refused, " + safe.why);
            return false;
        }
        std::wstring folder = root_;
        const std::size_t folders = m.folder ? safe.parts.size() : safe.parts.size() - 1;
        for (std::size_t i = 0; i < folders; ++i) {
            folder += L'\\';
            folder += ToWide(safe.parts[i]);
            // Checked level by level from the root down, so a link is refused before anything is
            // made beneath it.
            if (!MakeFolder(folder, m.path)) return false;
        }
        if (m.folder) {
            if (const auto t = MemberFileTime(m)) folder_times_.emplace_back(folder, *t);
            return true;
        }
        const std::wstring target = folder + L'\\' + ToWide(safe.parts.back());
        const DWORD existing = GetFileAttributesW(target.c_str());
        if (existing != INVALID_FILE_ATTRIBUTES) {
            // Tested before the overwrite setting, so -y does not replace a folder or a link.
            if ((existing & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
                Report(m.path + ": not restored, a folder or link has its name");
                return false;
            }
            if (!overwrite_) {
                Report(m.path + ": not restored, the file exists (-y replaces it)");
                return false;
            }
        }
        // Made in the target's own folder, so that Finish is a rename within one volume;
        // MoveFileExW is not given the flag that allows a copy to another.
        PartialFile part;
        if (const DWORD e = part.Create(folder); e != 0) {
            Report(m.path + ": not restored: " + SystemMessage(e));
            return false;
        }
        FileSink sink(part.Handle());
        if (const lha::DataStatus s = lha::ReadMemberData(archive_, m, &sink);
            s != lha::DataStatus::Good) {
            Report(m.path + ": not restored, " + lha::DataStatusText(s));
            return false;
        }
        // Needs the open handle, so it comes before Finish; the rename keeps the time.
        if (const auto t = MemberFileTime(m)) SetFileTime(part.Handle(), nullptr, nullptr, &*t);
        // A read-only file cannot be replaced by the move, so its attributes are cleared first.
        if (existing != INVALID_FILE_ATTRIBUTES)
            SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
        // Replacing is allowed only if a file was seen above. One that appeared since then makes
        // the move fail and is reported, not overwritten.
        if (const DWORD e = part.Finish(target, existing != INVALID_FILE_ATTRIBUTES); e != 0) {
            Report(m.path + ": not restored: " + SystemMessage(e));
            return false;
        }
        // Only these four bits are taken from the archive; others, such as the directory bit, are
        // dropped.
        const DWORD kept = m.attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                           FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
        if (kept != 0) SetFileAttributesW(target.c_str(), kept);
        return true;
    }

    // Folder times last: restoring files into a folder changes its time.
    void SetFolderTimes() {
        for (const auto& [path, time] : folder_times_) {
            // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. A folder that
            // cannot be opened is passed over and does not change the counts.
            const support::UniqueFile f(
                CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
            if (f) SetFileTime(f.get(), nullptr, nullptr, &time);
        }
    }

  private:
    // A folder on the way to a member: made when missing, refused when it is a link or a file.
    static bool MakeFolder(const std::wstring& path, const std::string& shown) {
        const DWORD a = GetFileAttributesW(path.c_str());
        if (a == INVALID_FILE_ATTRIBUTES) {
            if (CreateDirectoryW(path.c_str(), nullptr)) return true;
            const DWORD e = GetLastError();
            Report(shown + ": not restored, cannot make its folder: " + SystemMessage(e));
            return false;
        }
        // Comes before the directory test because a link to a folder carries both bits and would
        // pass as a plain folder.
        if ((a & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            Report(shown + ": refused, its folder is a link");
            return false;
        }
        if ((a & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            Report(shown + ": not restored, a file is in the way of its folder");
            return false;
        }
        return true;
    }

    lha::RandomAccessInput& archive_;
    std::wstring root_;
    bool overwrite_;
    std::vector<std::pair<std::wstring, FILETIME>> folder_times_;
};

std::wstring FullPath(const std::wstring& path) {
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    full.resize(n);
    while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
    return full;
}

}  // namespace

bool IsReadCommand(const std::wstring& verb) {
    return verb == L"x" || verb == L"X" || verb == L"t" || verb == L"T" || verb == L"l" ||
           verb == L"L";
}

int RunReadCommand(const std::vector<std::wstring>& args) {
    std::vector<std::string> utf8;
    utf8.reserve(args.size());
    for (const std::wstring& a : args) utf8.push_back(ToUtf8(a));
    const lha::ReadCommand c = lha::ParseReadCommand(utf8);
    if (!c.ok) {
        Report(c.error + "; usage: LHA x [-y] ARCHIVE [FOLDER\\], LHA t ARCHIVE, LHA l ARCHIVE");
        return kExitFailed;
    }
    const std::wstring archive_name = ToWide(c.archive);
    // Other programs may read the archive but not write to it while it is open, so the size taken
    // once below holds for the whole walk.
    support::UniqueFile file(CreateFileW(archive_name.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                         nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                                         nullptr));
    const DWORD open_error = GetLastError();
    if (!file) {
        Report(c.archive + ": " + SystemMessage(open_error));
        return kExitFailed;
    }
    FileInput archive_file(std::move(file));
    lha::CachedInput archive(archive_file);
    const auto size = archive.Size();
    if (!size) {
        Report(c.archive + ": cannot read the archive");
        return kExitFailed;
    }

    std::unique_ptr<Restorer> restorer;
    if (c.kind == lha::CommandKind::Extract) {
        std::wstring root = FullPath(c.folder.empty() ? L"." : ToWide(c.folder));
        // An existing root is used as it is. CreateDirectoryW makes one level only, so the parent
        // of a new root must exist.
        if (GetFileAttributesW(root.c_str()) == INVALID_FILE_ATTRIBUTES &&
            !CreateDirectoryW(root.c_str(), nullptr)) {
            const DWORD e = GetLastError();
            Report(c.folder + ": cannot make the folder: " + SystemMessage(e));
            return kExitFailed;
        }
        restorer = std::make_unique<Restorer>(archive, std::move(root), c.overwrite);
    } else if (c.kind == lha::CommandKind::List) {
        Print(lha::ListingHeading());
    }

    const AnsiCodec codec;
    std::size_t good = 0;
    std::size_t bad = 0;
    std::uint64_t original = 0;
    std::uint64_t packed = 0;
    std::uint64_t offset = 0;
    while (true) {
        const lha::HeaderResult r = lha::ReadMemberHeader(archive, offset, *size, codec);
        if (r.status == lha::HeaderStatus::End) break;
        if (r.status != lha::HeaderStatus::Member) {
            Report(c.archive + ": " + r.error +
                   (good + bad == 0 ? std::string() : "; the members after it cannot be read"));
            // A bad first header means nothing was done, hence the failed status. After three good
            // members it counts as one bad: the totals are still printed, folder times are still
            // set, and the status is kExitPartly.
            if (good + bad == 0) return kExitFailed;
            ++bad;
            break;
        }
        const lha::MemberHeader& m = r.header;
        // Moved on before the member is handled, so a failure there does not stop the walk. The
        // length has to span both header and data, since the next header is read at the sum.
        offset += m.length;
        bool ok = true;
        switch (c.kind) {
            case lha::CommandKind::List:
                Print(lha::ListingLine(m, ListingTime(m)));
                original += m.original_size;
                packed += m.packed_size;
                break;
            case lha::CommandKind::Test:
                // With no sink nothing is written; only the status matters.
                if (const lha::DataStatus s = lha::ReadMemberData(archive, m, nullptr);
                    s != lha::DataStatus::Good) {
                    Report(m.path + ": " + lha::DataStatusText(s));
                    ok = false;
                } else {
                    Print("OK " + m.path);
                }
                break;
            case lha::CommandKind::Extract:
                ok = restorer->Restore(m);
                break;
        }
        ++(ok ? good : bad);
    }
    switch (c.kind) {
        case lha::CommandKind::List:
            Print(lha::ListingTotal(good, original, packed));
            break;
        case lha::CommandKind::Test:
            Print(std::to_string(good) + " good, " + std::to_string(bad) + " damaged");
            break;
        case lha::CommandKind::Extract:
            restorer->SetFolderTimes();
            Print(std::to_string(good) + " restored, " + std::to_string(bad) + " not restored");
            break;
    }
    // An archive that ends at once has no bad members and so counts as success.
    return bad == 0 ? kExitOk : kExitPartly;
}

}  // namespace lha_win
