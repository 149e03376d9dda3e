/*
 * Works on path text alone and never asks the file system, so two spellings match only as far as
 * these rules bring them together. Folder texts keep a closing backslash, because ShouldCopyTo
 * compares them unit by unit. The lock name goes the other way and drops closing separators before
 * it hashes.
 */
#include "backup/folders.hpp"

#include <cstdint>

namespace backup {

std::u16string WithoutLongPathPrefix(std::u16string_view program_file) {
    constexpr std::u16string_view kPrefix = u"\\\\?\\";
    if (program_file.substr(0, kPrefix.size()) == kPrefix)
        program_file.remove_prefix(kPrefix.size());
    return std::u16string(program_file);
}

std::u16string ProgramFolderOf(std::u16string_view program_file) {
    const size_t last = program_file.find_last_of(u"\\/");
    if (last == std::u16string_view::npos) return {};
    return std::u16string(program_file.substr(0, last + 1));
}

bool HasStayMarker(std::u16string_view program_file) noexcept {
    return program_file.find(kStayMarker) != std::u16string_view::npos;
}

std::u16string AsFolderText(std::u16string_view current_folder) {
    std::u16string folder(current_folder);
    if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
    return folder;
}

bool ShouldCopyTo(std::u16string_view destination_folder,
                  std::u16string_view working_folder) noexcept {
    return !destination_folder.empty() && destination_folder != working_folder;
}

std::u16string DataFolderLockName(std::u16string_view upper_cased_folder) {
    // The prefix goes first, so \\?\C:\DATA and C:\DATA hash alike.
    std::u16string folder = WithoutLongPathPrefix(upper_cased_folder);
    while (!folder.empty() && (folder.back() == u'\\' || folder.back() == u'/')) folder.pop_back();
    // 64-bit FNV-1a over the UTF-16 units.
    uint64_t hash = 0xcbf29ce484222325u;
    for (char16_t unit : folder) {
        if (unit == u'/') unit = u'\\';
        for (const unsigned byte : {unit & 0xFFu, static_cast<unsigned>(unit) >> 8}) {
            hash = (hash ^ byte) * 0x100000001b3u;
        }
    }
    // The Global namespace makes the name count across all sessions of the machine.
    std::u16string name = u"Global\\backupm-data-folder-";
    // Highest four bits first, leading zeros kept: always 16 digits.
    for (int shift = 60; shift >= 0; shift -= 4)
        name += u"0123456789abcdef"[(hash >> shift) & 0xFu];
    return name;
}

}  // namespace backup
