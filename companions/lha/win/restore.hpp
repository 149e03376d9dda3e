// LHA.exe's reading commands: x (restore), t (test) and l (list).
#pragma once

#include <string>
#include <vector>

namespace lha_win {

bool IsReadCommand(const std::wstring& verb);

// `args` is the whole command line, the program first. Returns the exit status.
int RunReadCommand(const std::vector<std::wstring>& args);

}  // namespace lha_win
