#pragma once
// The one family of owners for the Win32 resources the programs hold, their companions and their
// test tools. Each is a std::unique_ptr with a deleter, so that release happens on every path and
// `if (!owner)` means "nothing owned" for every kind:
//   UniqueFile    CreateFileW                      empty: INVALID_HANDLE_VALUE
//   UniqueHandle  processes, threads, events...    empty: null
//   UniqueFind    FindFirstFileW                   empty: INVALID_HANDLE_VALUE
//   UniqueModule  LoadLibraryW                     empty: null
//   UniqueWindow  CreateWindowExW                  empty: null
//   UniqueLocal   blocks that LocalFree releases   empty: null
//   UniqueHeapBlock  blocks from the process heap  empty: null
// A failing call's GetLastError is read right after the call, before the owner is tested or
// anything else runs: the owner's constructor calls nothing.
#include <windows.h>

#include <cstddef>
#include <memory>

namespace support {

// A handle value for kinds whose failure value is INVALID_HANDLE_VALUE rather than null. It is
// what unique_ptr stores, so that an owner made from a failed call is empty without a check at
// the call site.
class InvalidIsEmptyHandle {
  public:
    InvalidIsEmptyHandle() noexcept = default;
    InvalidIsEmptyHandle(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)
    InvalidIsEmptyHandle(HANDLE handle) noexcept      // NOLINT(google-explicit-constructor)
        : handle_(handle == nullptr ? INVALID_HANDLE_VALUE : handle) {}
    operator HANDLE() const noexcept { return handle_; }  // NOLINT(google-explicit-constructor)
    friend bool operator==(InvalidIsEmptyHandle, InvalidIsEmptyHandle) noexcept = default;
    // Spelled out so that `owner != nullptr` inside unique_ptr is not ambiguous with the
    // built-in comparison of the converted HANDLE.
    friend bool operator==(InvalidIsEmptyHandle value, std::nullptr_t) noexcept {
        return value == InvalidIsEmptyHandle();
    }

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

struct FileCloser {
    using pointer = InvalidIsEmptyHandle;
    void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
using UniqueFile = std::unique_ptr<void, FileCloser>;

struct HandleCloser {
    using pointer = HANDLE;
    void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

struct FindCloser {
    using pointer = InvalidIsEmptyHandle;
    void operator()(HANDLE handle) const noexcept { ::FindClose(handle); }
};
using UniqueFind = std::unique_ptr<void, FindCloser>;

struct ModuleFreer {
    using pointer = HMODULE;
    void operator()(HMODULE module) const noexcept { ::FreeLibrary(module); }
};
using UniqueModule = std::unique_ptr<HINSTANCE__, ModuleFreer>;

struct WindowDestroyer {
    using pointer = HWND;
    void operator()(HWND window) const noexcept { ::DestroyWindow(window); }
};
using UniqueWindow = std::unique_ptr<HWND__, WindowDestroyer>;

// Blocks the system allocates for the caller (FormatMessageW, CommandLineToArgvW).
struct LocalFreer {
    void operator()(void* block) const noexcept { ::LocalFree(block); }
};
template <typename T>
using UniqueLocal = std::unique_ptr<T, LocalFreer>;

// Heap blocks, so that an allocation failure is a null result rather than an abort.
struct HeapFreer {
    void operator()(void* block) const noexcept { ::HeapFree(::GetProcessHeap(), 0, block); }
};
template <typename T>
using UniqueHeapBlock = std::unique_ptr<T, HeapFreer>;

template <typename T>
UniqueHeapBlock<T> AllocateZeroed(size_t bytes) noexcept {
    return UniqueHeapBlock<T>(
        static_cast<T*>(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, bytes)));
}

// GetProcAddress returns a generic FARPROC; one typed cast keeps -Wcast-function-type quiet.
template <typename Function>
Function ProcAddress(HMODULE module, const char* name) noexcept {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

}  // namespace support
