// What extraction and listing decide before touching any file: where a stored name may go
// below the target folder, and how an item is shown in a listing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "extract.hpp"

namespace sz {

enum class Refusal : uint8_t {
    None,
    EmptyName,     // nothing left once "." parts and slashes are taken away
    AbsoluteName,  // begins with a slash: the root of a drive or a network share
    DriveLetter,   // "C:..." names a drive
    ParentFolder,  // a ".." part (or one Windows reads as "..") would climb out
    BadName,       // characters or device names a Windows file name cannot hold
    Link,          // a symbolic link or reparse point entry
};

// The path below the target folder that a stored name is extracted to, its parts joined by '\'.
// Any refusal leaves `path` empty.
Refusal SafeRelativePath(std::u16string_view stored, std::u16string& path);

// The path of an item, or why it is not extracted (links are always refused).
Refusal PlanItem(const Item& item, std::u16string& path);

// A short phrase for the output text, e.g. "absolute name".
const char* RefusalText(Refusal refusal);

// "YYYY-MM-DD HH:MM:SS DRHSA        SIZE NAME": the time in UTC (the archive's local DOS time
// when it stores no other), the attribute letters or '.', the size, the stored name with '\'.
std::u16string ListLine(const Item& item);

// The date and time of a FILETIME value (100 ns units since 1601-01-01 UTC), as in ListLine.
std::string FormatFileTime(uint64_t file_time);

}  // namespace sz
