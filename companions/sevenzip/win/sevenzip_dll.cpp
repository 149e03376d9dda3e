// The Windows face of the archiver: the exported entry, file masks, files and the atomic
// replacement of the archive. Everything else is in the portable core.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive.hpp"
#include "command.hpp"
#include "file_reader.hpp"
#include "folder_walk.hpp"
#include "names.hpp"
#include "restore.hpp"
#include "sevenzip_update.hpp"
#include "support/unique_win32.hpp"
#include "verify.hpp"
#include "zip_writer.hpp"

namespace {

using sz_win::FileReader;
using sz_win::Status;

std::wstring Wide(std::u16string_view s) { return std::wstring(s.begin(), s.end()); }
std::u16string Utf16(std::wstring_view s) { return std::u16string(s.begin(), s.end()); }

// The length includes the NUL, so "abc" gives n = 4 and the text is cut to 3. Text that cannot be
// converted comes back empty. Run stops a null pointer before it gets here.
std::wstring FromAnsi(const char* text) {
    const int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), n);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

// Converts the whole text first and then copies what fits: an area of 10 bytes gets at most 9 and
// the NUL. After a failed conversion ansi is one zero byte, so the caller still finds an ended,
// empty string.
void PutOutput(const std::wstring& text, char* output, DWORD size) {
    if (output == nullptr || size == 0) return;
    const int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string ansi(n > 0 ? static_cast<size_t>(n) : 1u, '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, ansi.data(), n, nullptr, nullptr);
    }
    const size_t len = std::min<size_t>(std::char_traits<char>::length(ansi.c_str()), size - 1);
    std::copy_n(ansi.data(), len, output);
    output[len] = '\0';
}

std::wstring FullPath(const std::wstring& path) {
    const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring out(n, L'\0');
    const DWORD got = GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
    out.resize(got < n ? got : 0);
    return out;
}

// Keeps the separator: C:\a.7z gives C:\, still the root, where C: alone would mean the drive's
// current folder. Without a separator the result is empty, which Run treats as a failure.
std::wstring FolderOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// A file read from front to back. One Read may give less than was asked; at the end of the file it
// succeeds with got at 0, while false means an error and leaves got alone. The source owns the
// handle, so dropping it closes the file.
class FileSource final : public sz::ByteSource {
  public:
    explicit FileSource(support::UniqueFile file) : file_(std::move(file)) {}
    bool Read(std::span<uint8_t> buffer, size_t& got) override {
        DWORD n = 0;
        const auto want = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1u << 30));
        if (!ReadFile(file_.get(), buffer.data(), want, &n, nullptr)) return false;
        got = n;
        return true;
    }
    bool Rewind() {
        const LARGE_INTEGER start{};
        return SetFilePointerEx(file_.get(), start, nullptr, FILE_BEGIN) != 0;
    }

  private:
    support::UniqueFile file_;
};

// Gathers small writes into blocks of up to 1 MiB. written_ is how much has reached the file,
// buffer_ what comes after it. The handle is borrowed and nothing is flushed on destruction, so
// the owner has to call Flush before closing the file.
class FileSink final : public sz::ByteSink {
  public:
    FileSink(HANDLE file, std::optional<uint64_t> damage_at) : file_(file), damageAt_(damage_at) {
        buffer_.reserve(kBuffer);
    }

    bool Write(std::span<const uint8_t> bytes) override {
        // With 700,000 bytes waiting, 400,000 more would pass 1,048,576, so the waiting ones go
        // first. A block as large as the buffer is then written directly, and the order holds
        // because the buffer is empty by that time.
        if (buffer_.size() + bytes.size() > kBuffer && !Flush()) return false;
        if (bytes.size() >= kBuffer) return Put(bytes, written_);
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return true;
    }

    // Replaces bytes already written, then returns to the end. The flush brings the file's pointer
    // and written_ into step. Put counts the patch as new bytes, so that is taken back: with 1,000
    // written, 4 bytes at 14 make 1,004 and then 1,000 again. The range must lie within what was
    // written, or the end would be wrong.
    bool WriteAt(uint64_t offset, std::span<const uint8_t> bytes) override {
        if (!Flush()) return false;
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        if (!SetFilePointerEx(file_, at, nullptr, FILE_BEGIN)) return false;
        const bool ok = Put(bytes, offset);
        written_ -= bytes.size();
        at.QuadPart = static_cast<LONGLONG>(written_);
        return SetFilePointerEx(file_, at, nullptr, FILE_BEGIN) && ok;
    }

    uint64_t Position() const override { return written_ + buffer_.size(); }

    bool Flush() override {
        const bool ok = Put(buffer_, written_);
        // Emptied after a failure too: the bytes are not tried again, so a false result has to end
        // the writing.
        buffer_.clear();
        return ok;
    }

  private:
    static constexpr size_t kBuffer = 1u << 20;

    // `bytes` go to the file at `offset`, where its pointer stands.
    bool Put(std::span<const uint8_t> bytes, uint64_t offset) {
        std::vector<uint8_t> damaged;
        // The subtraction follows the comparison so that it cannot wrap. For byte 1,005 and a
        // block of 10 at 1,000 the index is 5. The change is made in a copy, which has to live
        // until the loop below has written it.
        if (damageAt_ && *damageAt_ >= offset && *damageAt_ - offset < bytes.size()) {
            damaged.assign(bytes.begin(), bytes.end());
            damaged[static_cast<size_t>(*damageAt_ - offset)] ^= 0xFF;
            bytes = damaged;
        }
        while (!bytes.empty()) {
            DWORD n = 0;
            const auto want = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
            if (!WriteFile(file_, bytes.data(), want, &n, nullptr) || n == 0) return false;
            written_ += n;
            bytes = bytes.subspan(n);
        }
        return true;
    }

    HANDLE file_;
    std::optional<uint64_t> damageAt_;  // a byte the tests have inverted on its way out
    std::vector<uint8_t> buffer_;
    uint64_t written_ = 0;
};

// The test hook: the environment variable SZ_TEST_DAMAGE_AT (a byte offset), set only by the
// tests, inverts that byte of the new archive as it is written, so that the proof meets a real
// fault in the file it reads back.
std::optional<uint64_t> TestDamage() {
    const char* at = std::getenv("SZ_TEST_DAMAGE_AT");
    if (at == nullptr) return std::nullopt;
    return std::strtoull(at, nullptr, 10);
}

// The invariant locale keeps the keys the same under any regional setting. Empty text is passed by
// because the call does not accept a length of 0.
std::wstring UpperCase(std::wstring text) {
    if (!text.empty()) {
        const int n = static_cast<int>(text.size());
        LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.c_str(), n, text.data(), n,
                      nullptr, nullptr, 0);
    }
    return text;
}

// The form of a full path that is not held to MAX_PATH, for folders nested deeply.
std::wstring LongPath(const std::wstring& full) {
    // Expects a full path with backslashes: behind this prefix the system no longer resolves "."
    // or "/". A path on a share changes shape, so \\srv\d\f becomes \\?\UNC\srv\d\f.
    if (full.starts_with(L"\\\\?\\")) return full;
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// Each member's path is made when it is opened, not kept for the whole run: the current folder
// does not change meanwhile, and a hundred thousand full paths would cost megabytes.
class FileOpener final : public sz::MemberOpener {
  public:
    explicit FileOpener(const std::vector<sz::Member>& members) : members_(members) {}
    std::unique_ptr<sz::ByteSource> Open(size_t index) override {
        // A kept source leaves the map before it is used, so it is given out once. If it cannot be
        // rewound, it is closed at the end of this block and the file is opened afresh below.
        if (const auto kept = kept_.find(index); kept != kept_.end()) {
            std::unique_ptr<FileSource> source = std::move(kept->second);
            kept_.erase(kept);
            if (source->Rewind()) return source;
        }
        support::UniqueFile file(
            CreateFileW(LongPath(FullPath(Wide(members_[index].name))).c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!file) {
            const DWORD error = GetLastError();
            // Sized at the first failure, so a run without one needs no memory for it; Error
            // answers 0 while it is empty.
            errors_.resize(members_.size());
            errors_[index] = error;
            return nullptr;
        }
        return std::make_unique<FileSource>(std::move(file));
    }
    // A file whose head was read to tell its kind stays open for the read that stores it: under
    // Wine every opening is three requests to its server (open, the file's descriptor, close).
    // A few hundred are kept at most, whatever the number of files.
    void HandBack(size_t index, std::unique_ptr<sz::ByteSource> source) override {
        // A source that is not kept is closed as the parameter is destroyed, and a later Open
        // simply opens the file again.
        if (!source || kept_.size() >= kMostKept) return;
        // Every source handed back is one this opener gave out.
        kept_.emplace(index, static_cast<FileSource*>(source.release()));
    }
    DWORD Error(size_t index) const { return index < errors_.size() ? errors_[index] : 0; }

  private:
    static constexpr size_t kMostKept = 256;

    const std::vector<sz::Member>& members_;
    std::vector<DWORD> errors_;
    std::unordered_map<size_t, std::unique_ptr<FileSource>> kept_;
};

uint64_t Ticks(const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

// The folders of the current folder as the walk in the core sees them.
class SystemLister final : public sz::FolderLister {
  public:
    // Adds the entries of one folder that match the pattern to found. No match gives 0 and adds
    // nothing; another result is the system's error. FullPath is applied to the folder alone, so
    // the wildcards stay as they are.
    uint32_t List(std::u16string_view folder, std::u16string_view pattern,
                  std::vector<sz::Found>& found) override {
        std::wstring path = FullPath(folder.empty() ? L"." : Wide(folder));
        if (!path.empty() && path.back() != L'\\') path += L'\\';
        path += Wide(pattern);
        WIN32_FIND_DATAW data;
        const support::UniqueFind find(FindFirstFileW(LongPath(path).c_str(), &data));
        if (!find) {
            const DWORD error = GetLastError();
            const bool none = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                              error == ERROR_NO_MORE_FILES;
            return none ? 0 : error;
        }
        do {
            const std::wstring_view leaf = data.cFileName;
            // The continue goes to the loop's condition, so the next entry is still fetched.
            if (leaf == L"." || leaf == L"..") continue;
            sz::Found f;
            f.member.name = Utf16(leaf);
            f.member.attributes = data.dwFileAttributes;
            f.member.mtime = Ticks(data.ftLastWriteTime);
            f.member.atime = Ticks(data.ftLastAccessTime);
            f.member.ctime = Ticks(data.ftCreationTime);
            FILETIME local;
            WORD date = 0;
            WORD time = 0;
            // DOS time is local, unlike the three times above, and cannot express years before
            // 1980. The date goes in the high word and the time in the low one, the layout that
            // ItemTime reads when extracting.
            if (FileTimeToLocalFileTime(&data.ftLastWriteTime, &local) &&
                FileTimeToDosDateTime(&local, &date, &time)) {
                f.member.dos_time = (uint32_t{date} << 16) | time;
            } else {
                f.member.dos_time = (1u << 21) | (1u << 16);  // 1980-01-01, the earliest DOS time
            }
            f.member.size_hint = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
            f.reparse_tag = data.dwReserved0;
            found.push_back(std::move(f));
        } while (FindNextFileW(find.get(), &data));
        return 0;
    }

    // Gives one key for different spellings of a path: docs\..\a.txt and A.TXT in the same current
    // folder become the same text. Links are not resolved here.
    std::u16string Key(std::u16string_view path) override {
        return Utf16(UpperCase(FullPath(Wide(path))));
    }

    // The volume's serial number and the file index name a folder whatever path led to it. The
    // opening follows links, so a link and its target give the same identity. Without an answer
    // from the system there is none.
    std::optional<sz::FolderId> Identify(std::u16string_view folder) override {
        const support::UniqueFile file(CreateFileW(
            LongPath(FullPath(folder.empty() ? L"." : Wide(folder))).c_str(), FILE_READ_ATTRIBUTES,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        BY_HANDLE_FILE_INFORMATION info;
        if (!file || !GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
        return sz::FolderId{info.dwVolumeSerialNumber,
                            (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    }
};

sz::Listing ListMembers(const sz::Command& command, const std::wstring& archive) {
    SystemLister lister;
    return sz::ListMembers(command.masks, Utf16(UpperCase(archive)), lister);
}

std::u16string SystemNameKey(std::u16string_view name) {
    std::wstring key(name.begin(), name.end());
    std::replace(key.begin(), key.end(), L'\\', L'/');
    return Utf16(UpperCase(std::move(key)));
}

// Deletes the temporary file unless it became the archive.
struct TempFile {
    // Stays empty until a file has been created. Copying is ruled out because two owners would
    // delete the same path.
    std::wstring path;
    bool kept = false;
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!kept && !path.empty()) DeleteFileW(path.c_str());
    }
};

// The core's own texts are ASCII; a name inside one is UTF-8, its bytes widened one by one.
std::wstring WidenBytes(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// What went wrong, as the output text says it after "Error: ".
std::wstring FailureText(const sz::Failure& failure, const std::vector<sz::Member>& members) {
    switch (failure.kind) {
        case sz::FailureKind::MemberUnreadable:
            return L"cannot read " + Wide(members[failure.member].name);
        case sz::FailureKind::MemberGrew:
            return WidenBytes(sz::Utf16ToUtf8(members[failure.member].name)) +
                   L" grew while it was being archived";
        case sz::FailureKind::ArchiveUnwritable:
            return L"cannot write the archive";
        case sz::FailureKind::ExistingUnreadable:
            return L"cannot read the existing archive";
        case sz::FailureKind::ExistingUncopyable:
            return L"cannot copy the existing archive";
        case sz::FailureKind::OutOfMemory:
            return L"out of memory";
        case sz::FailureKind::CompressionFailed:
            return L"compression failed";
        case sz::FailureKind::ArchiveNotUnderstood:
            return WidenBytes(failure.reason);
    }
    return {};
}

// The text of a written archive: what it took, and what it left out.
Status Written(const std::wstring& archive_name, bool update, const sz::WriteResult& result,
               const sz::Listing& listing, const FileOpener& opener, std::wstring& message) {
    // result.stored counts folders as well: 12 stored with 2 folders among the members reads as 10
    // files and 2 folders.
    const auto folders =
        static_cast<size_t>(std::count_if(listing.members.begin(), listing.members.end(),
                                          [](const sz::Member& m) { return m.IsFolder(); }));
    message = L"Added " + std::to_wstring(result.stored - folders) + L" files";
    if (folders != 0) message += L" and " + std::to_wstring(folders) + L" folders";
    message += L" to " + archive_name;
    if (update) message += L", kept " + std::to_wstring(result.kept) + L" from before";
    // Links left out are named but do not change the status; unreadable files or folders make it
    // SomeSkipped.
    if (!listing.links.empty()) {
        message += L"; links not followed, left out:";
        for (const auto& name : listing.links) message += L" " + Wide(name);
    }
    if (result.skipped.empty() && listing.unlisted.empty()) return Status::Ok;
    message += L"; not readable, left out:";
    for (size_t index : result.skipped) {
        message += L" " + Wide(listing.members[index].name) + L" (error " +
                   std::to_wstring(opener.Error(index)) + L")";
    }
    for (const auto& [folder, error] : listing.unlisted) {
        message += L" " + Wide(folder) + L" (error " + std::to_wstring(error) + L")";
    }
    return Status::SomeSkipped;
}

// Creates or updates an archive without touching the old one until the end: it lists the members,
// writes a new archive to a temporary file beside the old one, proves that file and renames it
// into place. An early return leaves it to temp to delete the file. The reading commands branch
// off right after parsing.
Status Run(const char* command_text, std::wstring& message, size_t output_size) {
    if (command_text == nullptr) {
        message = L"Error: no command";
        return Status::BadCommand;
    }
    sz::Command command;
    const std::string error = sz::ParseCommand(Utf16(FromAnsi(command_text)), command);
    if (!error.empty()) {
        message = L"Error: " + WidenBytes(error);
        return Status::BadCommand;
    }
    if (command.action != sz::Action::Add) return sz_win::Restore(command, message, output_size);
    const std::wstring archive_name = Wide(command.archive);
    const std::wstring archive = FullPath(archive_name);
    // Held open until the proof is over, without sharing for writing or deletion, so the old
    // archive cannot change while it is copied and compared. For the same reason it has to be
    // closed before the rename.
    support::UniqueFile existing(CreateFileW(archive.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                             nullptr, OPEN_EXISTING, FILE_FLAG_RANDOM_ACCESS,
                                             nullptr));
    LARGE_INTEGER existing_size{};
    if (!existing) {
        const DWORD open_error = GetLastError();
        // A missing archive means a new one. Other errors end the command, since going on would
        // take an archive that exists for absent and replace it.
        if (open_error != ERROR_FILE_NOT_FOUND && open_error != ERROR_PATH_NOT_FOUND) {
            message = L"Error: cannot open " + archive_name + L" (error " +
                      std::to_wstring(open_error) + L"); it was left unchanged";
            return Status::Failed;
        }
    } else if (!GetFileSizeEx(existing.get(), &existing_size)) {
        message = L"Error: cannot read " + archive_name + L"; it was left unchanged";
        return Status::Failed;
    }
    // Remembered here because existing is closed before the last messages are made, and they still
    // depend on it.
    const bool update = static_cast<bool>(existing);
    // Done before the temporary file exists, so the masks cannot pick that file up.
    const sz::Listing listing = ListMembers(command, archive);
    const std::vector<sz::Member>& members = listing.members;

    TempFile temp;
    {
        std::wstring folder = FolderOf(archive);
        std::wstring path(MAX_PATH + 1, L'\0');
        // In the archive's own folder, so that the rename stays on one volume. The call also
        // creates the file, empty, which is why it is then opened with CREATE_ALWAYS.
        if (folder.empty() || GetTempFileNameW(folder.c_str(), L"7zt", 0, path.data()) == 0) {
            message = L"Error: cannot create a temporary file beside " + archive_name;
            return Status::Failed;
        }
        temp.path = path.substr(0, path.find(L'\0'));  // the name, up to its terminating NUL
    }
    sz::WriteResult result;
    std::vector<sz::StreamRead> read_back_streams;
    FileOpener files(members);
    // The writers open members through this wrapper, and its records go to the proof. The
    // FileOpener inside keeps the error codes that Written reports.
    sz::RecordingOpener opener(files, members.size());
    {
        // This handle has to be closed before the proof, as VerifyWritten does not share for
        // writing; the block sees to that. Sharing for reading lets the second handle below in.
        const support::UniqueFile file(CreateFileW(temp.path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                                   FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                                   FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            message = L"Error: cannot create a temporary file beside " + archive_name;
            return Status::Failed;
        }
        FileSink sink(file.get(), TestDamage());
        const bool zip = command.format == sz::ArchiveFormat::Zip;
        // The 7z folders are read back from the file while later ones are still being written,
        // by a second processor; without a second handle the whole proof waits for the end. On
        // one processor the reader and the writer only take turns, which cost 3-5 % more work
        // than reading everything back at the end.
        const bool follow = !zip && std::thread::hardware_concurrency() > 1;
        // Has to share for writing, because the first handle is open for it. If it is not wanted
        // or cannot be opened, read_back is not handed to the writer and the streams are read in
        // the proof.
        const support::UniqueFile back(
            follow
                ? CreateFileW(temp.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr)
                : INVALID_HANDLE_VALUE);
        // The size is given as 0 because the file is still growing; ReadAt does not look at it.
        FileReader back_reader(back.get(), 0);
        sz::ReadBack read_back(back_reader);
        sz::SevenZipOptions options;
        if (back) options.read_back = &read_back;
        if (update) {
            FileReader reader(existing.get(), static_cast<uint64_t>(existing_size.QuadPart));
            result =
                zip ? sz::UpdateZip(reader, members, opener, sink, SystemNameKey)
                    : sz::UpdateSevenZip(reader, members, opener, sink, SystemNameKey, options);
        } else {
            result = zip ? sz::WriteZip(members, opener, sink)
                         : sz::WriteSevenZip(members, opener, sink, options);
        }
        // Up to 1 MiB can still be waiting in the sink, and the proof reads the file. If this last
        // write fails, the success so far turns into ArchiveUnwritable.
        if (result.Ok() && !sink.Flush()) result = sz::Failed({sz::FailureKind::ArchiveUnwritable});
        read_back_streams = read_back.Finish();
    }
    std::string not_as_written;
    if (result.Ok()) {
        // Proven before it replaces anything: read back whole, against what was read and kept.
        sz::ArchiveIndex old;
        if (update) {
            FileReader reader(existing.get(), static_cast<uint64_t>(existing_size.QuadPart));
            // The proof needs the old entries as well. If their index cannot be read now, the
            // reason takes the place of the proof's result and the new archive is not put in
            // place.
            not_as_written = sz::ReadIndex(reader, old);
        }
        if (not_as_written.empty()) {
            not_as_written =
                sz_win::VerifyWritten(temp.path,
                                      sz::ExpectedEntries(update ? &old : nullptr, members,
                                                          opener.Records(), result, SystemNameKey),
                                      read_back_streams);
        }
    }
    existing.reset();  // the archive is about to be replaced
    if (result.ArchiveNotUnderstood()) {
        message = L"Error: cannot add to " + archive_name + L": " +
                  FailureText(*result.failure, members) + L"; it was left unchanged";
        return Status::ArchiveNotUnderstood;
    }
    if (!result.Ok()) {
        message = L"Error: " + FailureText(*result.failure, members) + L"; " + archive_name +
                  (update ? L" was left unchanged" : L" was not written");
        return Status::Failed;
    }
    if (!not_as_written.empty()) {
        message = L"Error: the new archive did not read back as meant: " +
                  WidenBytes(not_as_written) + L"; " + archive_name +
                  (update ? L" was left unchanged" : L" was not written");
        return Status::NotAsWritten;
    }
    // Waits until the move has reached the disk. If it fails, temp still owns the new file and
    // deletes it on return.
    if (!MoveFileExW(temp.path.c_str(), archive.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        message = L"Error: cannot rename the temporary file to " + archive_name;
        return Status::Failed;
    }
    temp.kept = true;
    return Written(archive_name, update, result, listing, files, message);
}

}  // namespace

// The message goes out after failures as well as successes. output_size serves twice: Run chooses
// how many lines to give by it, and PutOutput cuts the text to it. The number returned is the
// value of the Status.
extern "C" int SevenZip(HWND /*owner*/, const char* command, char* output, DWORD output_size) {
    std::wstring message;
    const Status status = Run(command, message, output_size);
    PutOutput(message, output, output_size);
    return static_cast<int>(status);
}
