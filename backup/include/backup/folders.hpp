#pragma once
// The text rules for the program's folder, the working folder and the destination.
#include <string>
#include <string_view>

namespace backup {

// A program file whose full path holds this word (exact case) keeps the folder it was started in.
inline constexpr std::u16string_view kStayMarker = u"Quillmark";

// The program file as Windows reports it, without a leading "\\?\".
std::u16string WithoutLongPathPrefix(std::u16string_view program_file);

// The program file up to and including its last "\" or "/"; empty when it has neither.
std::u16string ProgramFolderOf(std::u16string_view program_file);

bool HasStayMarker(std::u16string_view program_file) noexcept;

// A current folder as the run compares it: one "\" appended unless it already ends with one;
// an empty text (the folder could not be read) stays empty.
std::u16string AsFolderText(std::u16string_view current_folder);

// The copy is skipped without a destination, and when it names the working folder in exactly
// the same spelling.
bool ShouldCopyTo(std::u16string_view destination_folder,
                  std::u16string_view working_folder) noexcept;

// The name of the kernel object that keeps two runs out of one data folder, from the folder's
// full path already upper-cased: "/" and "\\" count alike and trailing ones are ignored, so that
// every spelling of one folder gives one name. Kernel object names allow no "\\" after their
// namespace, so the path is reduced to a hash.
std::u16string DataFolderLockName(std::u16string_view upper_cased_folder);

}  // namespace backup
