#pragma once
// The two ways a run hands its command to an outside archiver (Windows). Both work in the
// current folder and hold nothing once they return.
#include <string>
#include <string_view>

namespace archivers {

// Starts "LHA.exe" with the parameters and waits, without a time limit, until it has ended.
// False, at once and silently, when it cannot be started in either way.
bool RunArchiverProgram(std::u16string_view parameters);

// Loads "7-zip64.dll", calls its "SevenZip" entry with a hidden owner window and the command in
// the ANSI code page, and returns the text the library left in its output area. When the library
// cannot be loaded it says so in a message box and returns an empty text.
std::u16string CallArchiverLibrary(std::u16string_view command);

}  // namespace archivers
