// The commands that read an archive (x, t, l) and the proof of a freshly written archive.
#pragma once

#include <windows.h>

#include <span>
#include <string>
#include <vector>

#include "archive.hpp"
#include "command.hpp"
#include "extract.hpp"
#include "names.hpp"
#include "verify.hpp"

namespace sz_win {

enum class Status : int {
    Ok = 0,
    BadCommand = 1,
    SomeSkipped = 2,           // a: files left out; x: entries refused or existing files kept
    ArchiveNotUnderstood = 3,  // not a ZIP or 7z archive this library can read
    Failed = 4,
    NotAsWritten = 5,  // a: the new archive did not read back as meant; nothing replaced
    Damaged = 6,       // x, t: damaged or undecodable entries; the others were done
};

// Runs x, t or l. The text is made to fit `output_size` bytes of ANSI text.
Status Restore(const sz::Command& command, std::wstring& message, size_t output_size);

// Reads the temporary archive at `path` back and compares it with `expected`; "" when it holds
// exactly that. `read_back`: its streams read back while it was written (sz::ReadBack).
std::string VerifyWritten(const std::wstring& path, const std::vector<sz::ExpectedEntry>& expected,
                          std::span<const sz::StreamRead> read_back);

}  // namespace sz_win
