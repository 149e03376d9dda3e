#pragma once
// What another window says about itself: its text and its class name.
#include <windows.h>

#include <string>

namespace fakes {

inline std::wstring TextOf(HWND window) {
    wchar_t text[512] = {};
    ::GetWindowTextW(window, text, 512);
    return text;
}

inline std::wstring ClassOf(HWND window) {
    wchar_t name[256] = {};
    ::GetClassNameW(window, name, 256);
    return name;
}

}  // namespace fakes
