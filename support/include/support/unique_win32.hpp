#pragma once
// Owners for the few Win32 resources the programs hold. Each is a unique_ptr with a deleter whose
// `pointer` is the raw handle type, so a null handle means "nothing owned".
#include <windows.h>

#include <memory>

namespace support {

struct HandleCloser {
    using pointer = HANDLE;
    void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
// Kernel objects whose failure value is null (processes, threads).
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// CreateFileW reports failure as INVALID_HANDLE_VALUE; the one call site turns that into null.
inline UniqueHandle AdoptFileHandle(HANDLE handle) noexcept {
    return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

struct FindCloser {
    using pointer = HANDLE;
    void operator()(HANDLE handle) const noexcept { ::FindClose(handle); }
};
using UniqueFind = std::unique_ptr<void, FindCloser>;

inline UniqueFind AdoptFindHandle(HANDLE handle) noexcept {
    return UniqueFind(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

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
