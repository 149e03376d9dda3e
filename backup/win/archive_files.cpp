#include "backup/archive_files.hpp"

#include <windows.h>

#include <vector>

#include "backup/naming.hpp"
#include "support/unique_win32.hpp"
#include "support/wide_text.hpp"

namespace backup {

namespace {

bool IsFile(const std::u16string& name) {
    const DWORD attributes = ::GetFileAttributesW(support::AsWide(name));
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool Exists(const std::u16string& name) {
    return ::GetFileAttributesW(support::AsWide(name)) != INVALID_FILE_ATTRIBUTES;
}

// Names in `folder` matching `pattern` that are exactly one of `wanted`.
template <typename Names>
std::vector<std::u16string> FindOurFiles(const std::u16string& folder, const wchar_t* pattern,
                                         const Names& wanted) {
    std::vector<std::u16string> found;
    const std::u16string search = folder + support::FromWide(pattern);
    WIN32_FIND_DATAW entry{};
    const support::UniqueFind find(::FindFirstFileW(support::AsWide(search), &entry));
    if (!find) return found;
    do {
        const std::u16string name = support::FromWide(entry.cFileName);
        for (const auto& candidate : wanted) {
            if (name == candidate) found.push_back(name);
        }
    } while (::FindNextFileW(find.get(), &entry));
    return found;
}

template <typename MakeName>
std::vector<std::u16string> SideNames(MakeName make_name) {
    std::vector<std::u16string> names;
    for (const auto& archive : AllArchiveNames()) names.push_back(make_name(archive));
    return names;
}

unsigned long long Combine(DWORD high, DWORD low) noexcept {
    return (static_cast<unsigned long long>(high) << 32) | low;
}

PreviousArchive::FileStamp StampOf(const WIN32_FILE_ATTRIBUTE_DATA& data) noexcept {
    return {Combine(data.nFileSizeHigh, data.nFileSizeLow),
            Combine(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime)};
}

}  // namespace

void RecoverKeptAsideArchives() {
    const auto kept_names = SideNames(KeptAsideName);
    for (const auto& kept : FindOurFiles(u"", L"BACKUPM*.previous", kept_names)) {
        const std::u16string archive = kept.substr(0, kept.size() - KeptAsideName(u"").size());
        if (Exists(archive)) {
            ::DeleteFileW(support::AsWide(kept));
        } else {
            ::MoveFileExW(support::AsWide(kept), support::AsWide(archive), MOVEFILE_WRITE_THROUGH);
        }
    }
}

void RemovePartialCopies(const std::u16string& destination_folder) {
    const auto partial_names = SideNames(PartialCopyName);
    for (const auto& partial :
         FindOurFiles(destination_folder, L"BACKUPM*.partial", partial_names)) {
        ::DeleteFileW(support::AsWide(destination_folder + partial));
    }
}

PreviousArchive::PreviousArchive(std::u16string archive_name)
    : archive_name_(std::move(archive_name)), kept_name_(KeptAsideName(archive_name_)) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(support::AsWide(archive_name_), GetFileExInfoStandard, &data))
        return;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return;
    kept_aside_ = ::MoveFileExW(support::AsWide(archive_name_), support::AsWide(kept_name_),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!kept_aside_) {
        stayed_ = true;
        stayed_stamp_ = StampOf(data);
    }
}

PreviousArchive::~PreviousArchive() {
    if (!settled_) PutBack();
}

void PreviousArchive::PutBack() {
    if (kept_aside_ && !Exists(archive_name_)) {
        // Should this fail, the kept-aside file stays and the next run puts it back.
        ::MoveFileExW(support::AsWide(kept_name_), support::AsWide(archive_name_),
                      MOVEFILE_WRITE_THROUGH);
    }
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
    const std::u16string target = destination_folder + archive_name;
    const std::u16string partial = destination_folder + PartialCopyName(archive_name);
    if (::CopyFileW(support::AsWide(archive_name), support::AsWide(partial), FALSE) &&
        ::MoveFileExW(support::AsWide(partial), support::AsWide(target),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return;
    }
    ::DeleteFileW(support::AsWide(partial));
}

}  // namespace backup
