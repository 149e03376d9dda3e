#include <windows.h>

#include <cstring>

#include "archivers/archiver_calls.hpp"
#include "archivers/backends.hpp"
#include "support/unique_win32.hpp"
#include "support/wide_text.hpp"

namespace archivers {

namespace {

using SevenZipEntry = int(WINAPI*)(HWND owner, char* command, char* output, int output_size);

void ShowLoadFailure() {
    // The box gets an owner only when the foreground window is one of this process's own.
    HWND owner = ::GetForegroundWindow();
    DWORD owner_process = 0;
    if (owner) ::GetWindowThreadProcessId(owner, &owner_process);
    if (owner_process != ::GetCurrentProcessId()) owner = nullptr;
    const std::u16string text(kLoadFailureText);
    const std::u16string caption(kLoadFailureCaption);
    ::MessageBoxW(owner, support::AsWide(text), support::AsWide(caption), kLoadFailureBoxType);
}

// A hidden top-level window whose client area is 320x200, centred on the primary screen.
support::UniqueWindow CreateOwnerWindow() {
    RECT frame{0, 0, kOwnerClientWidth, kOwnerClientHeight};
    ::AdjustWindowRectEx(&frame, WS_CAPTION, FALSE, 0);
    const std::u16string title(kOwnerWindowTitle);
    support::UniqueWindow window(
        ::CreateWindowExW(0, L"STATIC", support::AsWide(title), WS_CAPTION, kOwnerInitialX,
                          kOwnerInitialY, frame.right - frame.left, frame.bottom - frame.top,
                          nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr));
    if (!window) return window;
    RECT placed{};
    ::GetWindowRect(window.get(), &placed);
    const Point centre =
        CentredPosition(placed.right - placed.left, placed.bottom - placed.top,
                        ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN));
    ::SetWindowPos(window.get(), nullptr, centre.x, centre.y, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    return window;
}

support::UniqueHeapBlock<char> ToAnsi(const std::u16string& text) {
    const int size =
        ::WideCharToMultiByte(CP_ACP, 0, support::AsWide(text), -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return nullptr;
    auto block = support::AllocateZeroed<char>(static_cast<size_t>(size));
    if (block) {
        ::WideCharToMultiByte(CP_ACP, 0, support::AsWide(text), -1, block.get(), size, nullptr,
                              nullptr);
    }
    return block;
}

std::u16string DecodeOutputText(const uint8_t* area) {
    const int length = static_cast<int>(OutputTextLength(area));
    if (length == 0) return {};
    const char* bytes = reinterpret_cast<const char*>(area);
    const int needed = ::MultiByteToWideChar(CP_ACP, 0, bytes, length, nullptr, 0);
    if (needed <= 0) return {};
    std::u16string text(static_cast<size_t>(needed), u'\0');
    ::MultiByteToWideChar(CP_ACP, 0, bytes, length, reinterpret_cast<wchar_t*>(text.data()),
                          needed);
    return text;
}

}  // namespace

std::u16string CallArchiverLibrary(std::u16string_view command) {
    // Declared so that leaving this function releases in the order the library relies on: the
    // 8-bit command first, then the library while its owner window still exists, then the
    // window, then the output area. They are acquired in another order below.
    support::UniqueHeapBlock<uint8_t> output_area;
    support::UniqueWindow owner;
    support::UniqueModule library;
    support::UniqueHeapBlock<char> ansi_command;

    const std::u16string library_name(kArchiverLibraryName);
    library.reset(::LoadLibraryW(support::AsWide(library_name)));
    if (!library) {
        ShowLoadFailure();
        return {};
    }
    owner = CreateOwnerWindow();
    if (!owner) return {};

    output_area = support::AllocateZeroed<uint8_t>(kOutputAreaBytes);
    ansi_command = ToAnsi(std::u16string(command));
    if (!output_area || !ansi_command) return {};  // never call the entry without them
    FillOutputArea(output_area.get());

    const std::u16string entry_name_wide(kArchiverEntryName,
                                         kArchiverEntryName + std::strlen(kArchiverEntryName));
    const auto entry_name = ToAnsi(entry_name_wide);
    const auto entry =
        entry_name ? support::ProcAddress<SevenZipEntry>(library.get(), entry_name.get()) : nullptr;
    if (entry) {
        entry(owner.get(), ansi_command.get(), reinterpret_cast<char*>(output_area.get()),
              kArchiverOutputSize);
    }
    return DecodeOutputText(output_area.get());
}

}  // namespace archivers
