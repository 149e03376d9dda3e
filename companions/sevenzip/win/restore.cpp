/*
 * Carries out the reading commands on an archive and proves a freshly written one. Restore opens
 * and indexes the archive once, then hands the handle, size and index to List, Test or Extract.
 * The last two wrap the handle in a FileReader and let sz::DecodeItems drive a visitor, which
 * takes the items' bytes and the verdict on them. Extractor depends on an order: Plan, the
 * decoding, then FinishFolders. Its state is kept by item number, apart from the one file being
 * written. The outcome is a Status and a message, whose lines Fit chooses by the caller's output
 * size.
 */
#include "restore.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "file_reader.hpp"
#include "restore_plan.hpp"
#include "support/unique_win32.hpp"

namespace sz_win {
namespace {

std::wstring Wide(std::u16string_view s) { return std::wstring(s.begin(), s.end()); }
std::wstring WidenBytes(std::string_view text) { return std::wstring(text.begin(), text.end()); }

// The stored name as the output text shows it: '\' between parts.
std::wstring Shown(const sz::Item& item) {
    std::wstring name = Wide(item.name);
    std::replace(name.begin(), name.end(), L'/', L'\\');
    return name;
}

// The first call gives the size with the terminating NUL, the second the length without it: for
// C:\ab, n is 6 and got is 5, which trims the NUL. A path the system cannot resolve is returned as
// it came.
std::wstring FullPath(const std::wstring& path) {
    const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring out(n, L'\0');
    const DWORD got = GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
    out.resize(got < n ? got : 0);
    return out;
}

// Counts bytes of the ANSI code page, because the output area is measured in them. The explicit
// length keeps the NUL out; if the conversion gives nothing, the number of characters stands in.
size_t AnsiLength(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    return n > 0 ? static_cast<size_t>(n) : text.size();
}

// The summary, then as many lines as fit in the output area, then how many did not.
std::wstring Fit(std::wstring text, const std::vector<std::wstring>& lines, size_t output_size) {
    constexpr size_t kTail = 40;  // room for the "... N more" line
    size_t used = AnsiLength(text);
    // With output_size 1000 the limit is 1000 - 1 - 40 = 959, one byte being for the NUL. The
    // comparison comes first because the unsigned subtraction would wrap for a tiny area.
    const size_t limit = output_size > kTail + 1 ? output_size - 1 - kTail : 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t length = AnsiLength(lines[i]) + 2;
        // The last line may use the room kept for the tail, as no tail follows it. With 1000 bytes
        // and 930 used, a line costing 50 makes 980: over 959, so it is accepted if it is the last
        // and otherwise starts the "more" count, which includes line i itself.
        if (used + length > limit && !(i + 1 == lines.size() && used + length < output_size)) {
            text += L"\r\n... " + std::to_wstring(lines.size() - i) + L" more";
            return text;
        }
        text += L"\r\n" + lines[i];
        used += length;
    }
    return text;
}

struct OpenedArchive {
    support::UniqueFile file;
    LARGE_INTEGER size{};
    sz::ArchiveIndex index;
};

// Opens and indexes the archive; on failure sets the message and the status.
bool OpenArchive(const std::wstring& name, OpenedArchive& archive, std::wstring& message,
                 Status& status) {
    // Sharing for reading alone keeps other programs from writing to or deleting the archive
    // between the indexing and the last read. An archive that is open for writing elsewhere
    // therefore fails here.
    archive.file.reset(CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!archive.file) {
        const DWORD error = GetLastError();
        message = L"Error: cannot open " + name + L" (error " + std::to_wstring(error) + L")";
        status = Status::Failed;
        return false;
    }
    if (!GetFileSizeEx(archive.file.get(), &archive.size)) {
        message = L"Error: cannot read " + name;
        status = Status::Failed;
        return false;
    }
    FileReader reader(archive.file.get(), static_cast<uint64_t>(archive.size.QuadPart));
    if (const std::string why = sz::ReadIndex(reader, archive.index); !why.empty()) {
        message = L"Error: cannot read " + name + L": " + WidenBytes(why);
        status = Status::ArchiveNotUnderstood;
        return false;
    }
    return true;
}

const wchar_t* CheckText(sz::ItemCheck check) {
    switch (check) {
        case sz::ItemCheck::Ok:
            return L"OK";
        case sz::ItemCheck::CrcMismatch:
            return L"damaged (CRC mismatch)";
        case sz::ItemCheck::DataError:
            return L"damaged (data error)";
        case sz::ItemCheck::Unsupported:
            return L"cannot be decoded: ";
    }
    return L"";
}

std::wstring Problem(const sz::Item& item, sz::ItemCheck check) {
    std::wstring text = Shown(item) + L": " + CheckText(check);
    if (check == sz::ItemCheck::Unsupported) text += WidenBytes(item.unsupported);
    return text;
}

std::wstring Counts(const sz::ArchiveIndex& index) {
    size_t folders = 0;
    for (const auto& item : index.items) folders += item.kind == sz::ItemKind::Folder;
    return std::to_wstring(index.items.size() - folders) + L" files and " +
           std::to_wstring(folders) + L" folders";
}

// Builds a line for each item even if the area is small, because Fit needs to know how many are
// left out. The total covers those too, and the status is Ok all the same.
Status List(const std::wstring& name, const OpenedArchive& archive, std::wstring& message,
            size_t output_size) {
    uint64_t total = 0;
    std::vector<std::wstring> lines;
    for (const auto& item : archive.index.items) {
        total += item.size;
        lines.push_back(Wide(sz::ListLine(item)));
    }
    const wchar_t* kind = archive.index.format == sz::ArchiveFormat::Zip ? L"ZIP" : L"7z";
    message = Fit(name + L": " + kind + L" archive, " + Counts(archive.index) + L", " +
                      std::to_wstring(total) + L" bytes",
                  lines, output_size);
    return Status::Ok;
}

// Accepts every item and throws the bytes away: the decoding is done for the verdict that Done
// receives. It holds a reference, so the index must outlive it.
class Tester final : public sz::ItemVisitor {
  public:
    explicit Tester(const sz::ArchiveIndex& index) : index_(index) {}
    bool Wanted(size_t /*item*/) override { return true; }
    bool Data(size_t /*item*/, std::span<const uint8_t> /*bytes*/) override { return true; }
    void Done(size_t item, sz::ItemCheck check) override {
        if (check != sz::ItemCheck::Ok) problems.push_back(Problem(index_.items[item], check));
    }
    std::vector<std::wstring> problems;

  private:
    const sz::ArchiveIndex& index_;
};

// An item that cannot be decoded for lack of support is a problem like a damaged one: it is part
// of the number before "damaged" and makes the status Damaged.
Status Test(const std::wstring& name, OpenedArchive& archive, std::wstring& message,
            size_t output_size) {
    FileReader reader(archive.file.get(), static_cast<uint64_t>(archive.size.QuadPart));
    Tester tester(archive.index);
    sz::DecodeItems(reader, archive.index, tester);
    std::wstring summary = L"Tested " + Counts(archive.index) + L" in " + name;
    if (tester.problems.empty()) {
        message = summary + L": everything is OK";
        return Status::Ok;
    }
    message = Fit(summary + L": " + std::to_wstring(tester.problems.size()) + L" damaged",
                  tester.problems, output_size);
    return Status::Damaged;
}

// Prefers mtime, whose 64 bits are split into the two halves of a FILETIME. Otherwise dos_time has
// the date in its high word and the time in its low one, as local time, which is converted to UTC:
// 0x00210000 is date word 33, midnight on 1980-01-01. On false the callers set no time.
bool ItemTime(const sz::Item& item, FILETIME& time) {
    if (item.mtime) {
        time.dwLowDateTime = static_cast<DWORD>(*item.mtime);
        time.dwHighDateTime = static_cast<DWORD>(*item.mtime >> 32);
        return true;
    }
    FILETIME local;
    return item.dos_time &&
           DosDateTimeToFileTime(static_cast<WORD>(*item.dos_time >> 16),
                                 static_cast<WORD>(*item.dos_time), &local) &&
           LocalFileTimeToFileTime(&local, &time);
}

// Extraction into one target folder. Folders are made part by part, each one checked: an
// existing part that is a link or a file stops the entry, so nothing is written outside.
class Extractor final : public sz::ItemVisitor {
  public:
    // paths_ and wanted_ get their full size here because they are indexed by item number. All
    // items start as not wanted, so one that Plan refuses stays that way.
    Extractor(const sz::ArchiveIndex& index, std::wstring target, bool overwrite)
        : index_(index),
          target_(std::move(target)),
          overwrite_(overwrite),
          paths_(index.items.size()),
          wanted_(index.items.size(), false) {}

    // Has to run before sz::DecodeItems asks Wanted. Folder items are finished here, empty folders
    // included, and are not marked as wanted; files are just marked, and the folders they need are
    // made in Begin.
    void Plan() {
        for (size_t i = 0; i < index_.items.size(); ++i) {
            const sz::Item& item = index_.items[i];
            const sz::Refusal refusal = sz::PlanItem(item, paths_[i]);
            if (refusal != sz::Refusal::None) {
                Note(Status::SomeSkipped,
                     Shown(item) + L": refused, " + WidenBytes(sz::RefusalText(refusal)));
                continue;
            }
            if (item.kind == sz::ItemKind::Folder) {
                std::wstring why;
                Status failure = Status::Failed;
                if (MakeFolders(paths_[i], paths_[i].size(), why, failure)) {
                    folders_.emplace_back(i);
                } else {
                    Note(failure, Shown(item) + L": " + why);
                }
                continue;
            }
            wanted_[i] = true;
        }
    }

    bool Wanted(size_t item) override { return wanted_[item]; }

    // Prepares what Data and Done use: temp_, final_, file_ and write_error_. There is one set of
    // these, so an item must be done before the next begins. Where it returns false, it has left
    // no temporary file to clean up.
    bool Begin(size_t item) override {
        const sz::Item& entry = index_.items[item];
        const std::u16string& path = paths_[item];
        const size_t slash = path.rfind(u'\\');
        std::wstring why;
        Status failure = Status::Failed;
        // For a\b\c.txt the last separator is at 3, so a and a\b are made. A name without a
        // separator goes straight into the target, which Extract has made.
        if (slash != std::u16string::npos && !MakeFolders(path, slash, why, failure)) {
            Note(failure, Shown(entry) + L": " + why);
            return false;
        }
        final_ = target_ + L"\\" + Wide(path);
        const DWORD existing = GetFileAttributesW(final_.c_str());
        if (existing != INVALID_FILE_ATTRIBUTES) {
            // The order matters: a link to a folder carries the directory bit as well. Links and
            // folders are turned away before overwrite_ is looked at, so -y does not replace them.
            if ((existing & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                Note(Status::SomeSkipped, Shown(entry) + L": refused, it would replace a link");
                return false;
            }
            if ((existing & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                Note(Status::Failed, Shown(entry) + L": a folder of that name is in the way");
                return false;
            }
            if (!overwrite_) {
                Note(Status::SomeSkipped, Shown(entry) + L": exists, not replaced (use -y)");
                return false;
            }
        }
        // The temporary file lies beside the final one so that the move in Done stays on one
        // volume; MoveFileExW is not given leave to copy there.
        const std::wstring folder = final_.substr(0, final_.rfind(L'\\'));
        std::wstring temp(MAX_PATH + 1, L'\0');
        // With 0 as the number, the system picks a free name and creates an empty file under it.
        // That is why the opening below uses CREATE_ALWAYS, and deletes the file if it fails.
        if (GetTempFileNameW(folder.c_str(), L"7zx", 0, temp.data()) == 0) {
            const DWORD error = GetLastError();
            Note(Status::Failed,
                 Shown(entry) + L": cannot write (error " + std::to_wstring(error) + L")");
            return false;
        }
        temp_ = temp.substr(0, temp.find(L'\0'));
        file_.reset(CreateFileW(temp_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file_) {
            const DWORD error = GetLastError();
            DeleteFileW(temp_.c_str());
            Note(Status::Failed,
                 Shown(entry) + L": cannot write (error " + std::to_wstring(error) + L")");
            return false;
        }
        // Data and Done report through this field, so an error of the item before must not remain.
        write_error_ = 0;
        return true;
    }

    bool Data(size_t /*item*/, std::span<const uint8_t> bytes) override {
        while (!bytes.empty()) {
            DWORD n = 0;
            const auto want = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
            if (!WriteFile(file_.get(), bytes.data(), want, &n, nullptr) || n == 0) {
                write_error_ = GetLastError();
                return false;
            }
            bytes = bytes.subspan(n);
        }
        return true;
    }

    void Done(size_t item, sz::ItemCheck check) override {
        const sz::Item& entry = index_.items[item];
        FILETIME time;
        // The time is set after the last write, which would otherwise change it again, and needs
        // the handle still open. A failure counts as a write error, so the file is discarded.
        if (check == sz::ItemCheck::Ok && write_error_ == 0 && ItemTime(entry, time) &&
            !SetFileTime(file_.get(), nullptr, nullptr, &time)) {
            write_error_ = GetLastError();
        }
        // Closed first: the file was opened without sharing, so neither the deletion nor the move
        // below would succeed while the handle is open.
        file_.reset();
        if (check != sz::ItemCheck::Ok || write_error_ != 0) {
            DeleteFileW(temp_.c_str());
            if (check != sz::ItemCheck::Ok) {
                Note(Status::Damaged, Problem(entry, check) + L", not extracted");
            } else {
                Note(Status::Failed, Shown(entry) + L": cannot write (error " +
                                         std::to_wstring(write_error_) + L")");
            }
            return;
        }
        // Replacing is asked for (-y) when the file exists; a read-only one has to allow it.
        SetFileAttributesW(final_.c_str(), FILE_ATTRIBUTE_NORMAL);
        // The content of an existing file stays in place until this step, so a damaged item or a
        // full disk does not cost the user what was there.
        if (!MoveFileExW(temp_.c_str(), final_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            const DWORD error = GetLastError();
            DeleteFileW(temp_.c_str());
            Note(Status::Failed,
                 Shown(entry) + L": cannot write (error " + std::to_wstring(error) + L")");
            return;
        }
        if (entry.attributes != 0) SetFileAttributesW(final_.c_str(), entry.attributes);
        ++files_;
    }

    // Folder times last: files made inside a folder change its time.
    void FinishFolders() {
        // Longest path first puts a subfolder before the folder that holds it: a\b (3) comes
        // before a (1).
        std::sort(folders_.begin(), folders_.end(),
                  [this](size_t a, size_t b) { return paths_[a].size() > paths_[b].size(); });
        for (size_t i : folders_) {
            FILETIME time;
            if (!ItemTime(index_.items[i], time)) continue;
            const std::wstring path = target_ + L"\\" + Wide(paths_[i]);
            // Opening a folder needs FILE_FLAG_BACKUP_SEMANTICS. If it fails, the folder keeps its
            // present time and no problem is noted.
            const support::UniqueFile folder(
                CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
            if (folder) SetFileTime(folder.get(), nullptr, nullptr, &time);
        }
    }

    size_t Files() const { return files_; }
    size_t Folders() const { return folders_.size(); }
    Status Worst() const { return worst_; }
    const std::vector<std::wstring>& Problems() const { return problems_; }

  private:
    // A ranking of its own, because the numbers of Status do not follow it: Damaged is 6 and
    // Failed 4, yet Failed ranks higher. The last comparison yields 1 or 0.
    static int Severity(Status s) {
        return s == Status::Failed ? 3 : s == Status::Damaged ? 2 : s == Status::SomeSkipped;
    }

    void Note(Status status, std::wstring text) {
        if (Severity(status) > Severity(worst_)) worst_ = status;
        problems_.push_back(std::move(text));
    }

    // Makes the folders of path[0, end) below the target, part by part; a part that is a link
    // is a refusal (SomeSkipped), anything else that stops it a failure.
    bool MakeFolders(const std::u16string& path, size_t end, std::wstring& why, Status& failure) {
        std::wstring full = target_;
        size_t start = 0;
        while (start < end) {
            size_t stop = path.find(u'\\', start);
            // For a\b\c.txt with end 3 the parts stop at 1 and 3. With end at the full length, the
            // last part has no separator after it and stops at end.
            if (stop == std::u16string::npos || stop > end) stop = end;
            full += L"\\" + Wide(std::u16string_view(path).substr(start, stop - start));
            // Moved on before the continue below, or a folder already checked would be looked at
            // forever.
            start = stop + 1;
            // A folder checked or made earlier in this run is not asked for again. The text is
            // compared exactly, so another spelling just costs one more check.
            if (checked_.count(full) != 0) continue;
            const DWORD attributes = GetFileAttributesW(full.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES) {
                if (!CreateDirectoryW(full.c_str(), nullptr)) {
                    const DWORD error = GetLastError();
                    why = L"cannot make its folder (error " + std::to_wstring(error) + L")";
                    return false;
                }
            } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                why = L"refused, its folder is a link";
                failure = Status::SomeSkipped;
                return false;
            } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                why = L"a file is in the way of its folder";
                return false;
            }
            checked_.insert(full);
        }
        return true;
    }

    const sz::ArchiveIndex& index_;
    const std::wstring target_;
    const bool overwrite_;
    std::vector<std::u16string> paths_;
    std::vector<bool> wanted_;
    std::vector<size_t> folders_;
    std::set<std::wstring> checked_;
    std::vector<std::wstring> problems_;
    Status worst_ = Status::Ok;
    size_t files_ = 0;
    // The file being written: its temporary name, its final name, the first write error.
    support::UniqueFile file_;
    std::wstring temp_;
    std::wstring final_;
    DWORD write_error_ = 0;
};

Status Extract(const std::wstring& name, const sz::Command& command, OpenedArchive& archive,
               std::wstring& message, size_t output_size) {
    const std::wstring asked = command.output_folder.empty() ? L"." : Wide(command.output_folder);
    std::wstring target = FullPath(asked);
    while (target.size() > 3 && (target.back() == L'\\' || target.back() == L'/')) {
        target.pop_back();
    }
    // The target folder itself, and any folder above it that is missing, is made as asked;
    // only whether the target is a folder in the end counts.
    for (size_t at = target.find(L'\\', 3); at != std::wstring::npos;
         at = target.find(L'\\', at + 1)) {
        // The result is ignored because the call also fails for a folder that exists. For
        // C:\out\new\x this tries C:\out and then C:\out\new.
        CreateDirectoryW(target.substr(0, at).c_str(), nullptr);
    }
    if (!CreateDirectoryW(target.c_str(), nullptr)) {
        // Failing is normal for a folder that exists, so the attributes decide. The error is saved
        // first because GetFileAttributesW can replace it.
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(target.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            message = L"Error: cannot make the folder " + asked + L" (error " +
                      std::to_wstring(error) + L")";
            return Status::Failed;
        }
    }
    if (target.size() == 3 && target[1] == L':') target.pop_back();  // "C:" + "\name"

    FileReader reader(archive.file.get(), static_cast<uint64_t>(archive.size.QuadPart));
    Extractor extractor(archive.index, target, command.overwrite);
    extractor.Plan();
    sz::DecodeItems(reader, archive.index, extractor);
    extractor.FinishFolders();
    std::wstring summary = L"Extracted " + std::to_wstring(extractor.Files()) + L" files and " +
                           std::to_wstring(extractor.Folders()) + L" folders from " + name +
                           L" to " + asked;
    if (extractor.Problems().empty()) {
        message = summary;
        return Status::Ok;
    }
    summary += L"; " + std::to_wstring(extractor.Problems().size()) + L" not extracted:";
    message = Fit(summary, extractor.Problems(), output_size);
    return extractor.Worst();
}

}  // namespace

Status Restore(const sz::Command& command, std::wstring& message, size_t output_size) {
    const std::wstring name = Wide(command.archive);
    OpenedArchive archive;
    Status status = Status::Ok;
    if (!OpenArchive(name, archive, message, status)) return status;
    switch (command.action) {
        case sz::Action::List:
            return List(name, archive, message, output_size);
        case sz::Action::Test:
            return Test(name, archive, message, output_size);
        case sz::Action::Extract:
            return Extract(name, command, archive, message, output_size);
        case sz::Action::Add:
            break;
    }
    message = L"Error: not a reading command";
    return Status::BadCommand;
}

std::string VerifyWritten(const std::wstring& path, const std::vector<sz::ExpectedEntry>& expected,
                          std::span<const sz::StreamRead> read_back) {
    // Opened anew with sharing for reading alone, so the handle that wrote the file must be closed
    // by then. The size comes from the file itself, not from the writer.
    const support::UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    LARGE_INTEGER size{};
    if (!file || !GetFileSizeEx(file.get(), &size)) return "it cannot be opened again";
    FileReader reader(file.get(), static_cast<uint64_t>(size.QuadPart));
    return sz::VerifyArchive(reader, expected, read_back);
}

}  // namespace sz_win
