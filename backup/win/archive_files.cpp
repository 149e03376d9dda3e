#include "backup/archive_files.hpp"

#include <windows.h>

#include <vector>

#include "backup/folders.hpp"
#include "backup/naming.hpp"
#include "support/wide_text.hpp"

namespace backup {

namespace {

bool IsFile(const std::u16string& name) {
    const DWORD attributes = ::GetFileAttributesW(support::AsWide(name));
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Only a name that the system reports missing is free; any doubt counts as taken.
bool NothingStandsOn(const std::u16string& name) {
    if (::GetFileAttributesW(support::AsWide(name)) != INVALID_FILE_ATTRIBUTES) return false;
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

struct SpareFile {
    std::u16string name;
    std::u16string archive_name;
};

// Every spare name that `make_name` gives, with the archive it belongs to.
template <typename MakeName>
std::vector<SpareFile> AllSpareNames(MakeName make_name) {
    std::vector<SpareFile> names;
    for (const auto& archive : AllArchiveNames()) {
        for (int spare = 0; spare < kSpareNameCount; ++spare) {
            names.push_back({make_name(archive, spare), archive});
        }
    }
    return names;
}

// The files (never folders) in `folder` matching `pattern` whose names are exactly spare names.
std::vector<SpareFile> FindSpareFiles(const std::u16string& folder, const wchar_t* pattern,
                                      const std::vector<SpareFile>& spare_names) {
    std::vector<SpareFile> found;
    const std::u16string search = folder + support::FromWide(pattern);
    WIN32_FIND_DATAW entry{};
    const support::UniqueFind find(::FindFirstFileW(support::AsWide(search), &entry));
    if (!find) return found;
    do {
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        const std::u16string name = support::FromWide(entry.cFileName);
        for (const auto& spare : spare_names) {
            if (name == spare.name) found.push_back(spare);
        }
    } while (::FindNextFileW(find.get(), &entry));
    return found;
}

// The first of the archive's spare names in `folder` on which nothing stands; empty when a
// folder or a file that could not be cleared stands on each.
template <typename MakeName>
std::u16string FreeSpareName(const std::u16string& folder, const std::u16string& archive_name,
                             MakeName make_name) {
    for (int spare = 0; spare < kSpareNameCount; ++spare) {
        std::u16string name = folder + make_name(archive_name, spare);
        if (NothingStandsOn(name)) return name;
    }
    return {};
}

// A partial copy is ours alone: a read-only mark on it does not keep it.
void RemovePartialFile(const std::u16string& name) {
    if (::DeleteFileW(support::AsWide(name))) return;
    ::SetFileAttributesW(support::AsWide(name), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(support::AsWide(name));
}

unsigned long long Combine(DWORD high, DWORD low) noexcept {
    return (static_cast<unsigned long long>(high) << 32) | low;
}

PreviousArchive::FileStamp StampOf(const WIN32_FILE_ATTRIBUTE_DATA& data) noexcept {
    return {Combine(data.nFileSizeHigh, data.nFileSizeLow),
            Combine(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime)};
}

std::u16string UpperCased(const std::u16string& text) {
    if (text.empty()) return text;
    const int length = static_cast<int>(text.size());
    std::wstring upper(text.size(), L'\0');
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, support::AsWide(text), length,
                        upper.data(), length, nullptr, nullptr, 0) != length) {
        return text;
    }
    return support::FromWide(upper.data(), upper.size());
}

// Wine turns each read and write into one system call of that size. A block that stays in the
// processor's cache between the read and the write copies faster than a larger one (measured:
// 256 KiB 0.88-0.94 x cp + sync for 1 GiB, 4 MiB 1.03-1.06 x).
constexpr DWORD kCopyBlock = 256u << 10;

// Writes the whole of `source` into `partial`, keeps the source's last-write time as a copy
// does, and flushes the data to the disk before anyone may rely on it.
bool WriteWholeCopy(HANDLE source, HANDLE partial) {
    const auto block = support::AllocateZeroed<char>(kCopyBlock);
    if (!block) return false;
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(source, block.get(), kCopyBlock, &read, nullptr)) return false;
        if (read == 0) break;
        DWORD written = 0;
        if (!::WriteFile(partial, block.get(), read, &written, nullptr) || written != read) {
            return false;
        }
    }
    FILETIME last_write{};
    if (::GetFileTime(source, nullptr, nullptr, &last_write)) {
        ::SetFileTime(partial, nullptr, nullptr, &last_write);
    }
    return ::FlushFileBuffers(partial) != 0;
}

// Makes `partial_name` (a new file) a durable copy of `source_name`. On failure, a partial file
// this call made is removed again.
bool CopyDurably(const std::u16string& source_name, const std::u16string& partial_name) {
    const support::UniqueFile source(::CreateFileW(support::AsWide(source_name), GENERIC_READ,
                                                   FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                   FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!source) return false;
    support::UniqueFile partial(
        ::CreateFileW(support::AsWide(partial_name), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!partial) return false;
    if (WriteWholeCopy(source.get(), partial.get())) return true;
    partial.reset();
    RemovePartialFile(partial_name);
    return false;
}

}  // namespace

support::UniqueHandle LockDataFolder(const std::u16string& folder) {
    const std::u16string name = DataFolderLockName(UpperCased(folder));
    support::UniqueHandle lock(::CreateMutexW(nullptr, FALSE, support::AsWide(name)));
    const DWORD error = ::GetLastError();
    // An object that exists, or that another account's run made and we may not open, is held.
    if (error == ERROR_ALREADY_EXISTS) lock.reset();
    return lock;
}

void RecoverKeptAsideArchives() {
    const auto kept_names = AllSpareNames(KeptAsideName);
    for (const auto& kept : FindSpareFiles(u"", L"BACKUPM*.previous", kept_names)) {
        const auto put_back = [&kept] {
            return ::MoveFileExW(support::AsWide(kept.name), support::AsWide(kept.archive_name),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        };
        if (put_back() || !IsFile(kept.archive_name)) continue;
        // A read-only mark on what the unfinished run left does not keep it either. Should this
        // fail too, the kept-aside file stays and no run for its archive goes on.
        ::SetFileAttributesW(support::AsWide(kept.archive_name), FILE_ATTRIBUTE_NORMAL);
        put_back();
    }
}

void RemovePartialCopies(const std::u16string& destination_folder) {
    const auto partial_names = AllSpareNames(PartialCopyName);
    for (const auto& partial :
         FindSpareFiles(destination_folder, L"BACKUPM*.partial", partial_names)) {
        RemovePartialFile(destination_folder + partial.name);
    }
}

PreviousArchive::PreviousArchive(std::u16string archive_name)
    : archive_name_(std::move(archive_name)) {
    for (int spare = 0; spare < kSpareNameCount; ++spare) {
        if (IsFile(KeptAsideName(archive_name_, spare))) kept_file_left_ = true;
    }
    if (kept_file_left_) return;

    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(support::AsWide(archive_name_), GetFileExInfoStandard, &data))
        return;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return;
    // A read-only file can be renamed but not deleted: moved aside, it could never be dropped,
    // so it is treated as one that cannot be moved.
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) {
        kept_name_ = FreeSpareName(u"", archive_name_, KeptAsideName);
        kept_aside_ = !kept_name_.empty() &&
                      ::MoveFileExW(support::AsWide(archive_name_), support::AsWide(kept_name_),
                                    MOVEFILE_WRITE_THROUGH) != 0;
    }
    if (!kept_aside_) {
        stayed_ = true;
        stayed_stamp_ = StampOf(data);
    }
}

PreviousArchive::~PreviousArchive() {
    if (!settled_) PutBack();
}

void PreviousArchive::PutBack() {
    if (!kept_aside_) return;
    // Should this fail, the kept-aside file stays and the next run puts it back.
    ::MoveFileExW(support::AsWide(kept_name_), support::AsWide(archive_name_),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

bool PreviousArchive::Settle() {
    settled_ = true;
    if (!IsFile(archive_name_)) {
        PutBack();
        return false;
    }
    if (kept_aside_) {
        ::DeleteFileW(support::AsWide(kept_name_));
        return true;
    }
    if (!stayed_) return true;
    // The archiver had to work on the previous archive in place: it counts as made by this
    // run only when the archiver changed it.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(support::AsWide(archive_name_), GetFileExInfoStandard, &data))
        return false;
    return !(StampOf(data) == stayed_stamp_);
}

void ReplaceCopy(const std::u16string& archive_name, const std::u16string& destination_folder) {
    const std::u16string partial = FreeSpareName(destination_folder, archive_name, PartialCopyName);
    if (partial.empty() || !CopyDurably(archive_name, partial)) return;
    const std::u16string target = destination_folder + archive_name;
    if (!::MoveFileExW(support::AsWide(partial), support::AsWide(target),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        RemovePartialFile(partial);
    }
}

}  // namespace backup
