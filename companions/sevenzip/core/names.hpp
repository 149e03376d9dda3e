// Member names: the key under which two names count as the same, and the UTF-8 form.
#pragma once

#include <string>
#include <string_view>

#include "support/utf.hpp"

namespace sz {

// The key under which two stored names count as the same member: both slashes made "/" and
// letter case folded as the file system folds it. The portable default folds ASCII only; the
// DLL passes the system's own upper-casing.
using NameKey = std::u16string (*)(std::u16string_view name);
std::u16string AsciiNameKey(std::u16string_view name);

using support::Utf16ToUtf8;
using support::Utf8ToUtf16;

}  // namespace sz
