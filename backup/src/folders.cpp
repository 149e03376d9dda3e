#include "backup/folders.hpp"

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

}  // namespace backup
