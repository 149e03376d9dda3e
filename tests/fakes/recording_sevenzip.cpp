// A stand-in for the archiver library: records the call it receives (command bytes, owner window,
// output area, size) and whether it was unloaded while the owner window still existed, then makes
// the archive and writes its output text as BACKUPM_TEST_ARCHIVER asks.
#include <windows.h>

#include <cstring>
#include <string>

#include "record.hpp"
#include "window_text.hpp"

namespace {

using fakes::ClassOf;
using fakes::TextOf;

// The owner window of the latest call, kept so that DllMain can test at unload whether it still
// exists. Null until the entry has been called.
HWND g_owner = nullptr;

// The area is handed over as 32767 UTF-16 spaces and a zero character: 65536 bytes.
bool AreaAsHandedOver(const unsigned char* area) {
    // The last pass has i = 65532, so 32767 units are compared. The full 65536 bytes are read
    // whatever size the caller stated.
    for (size_t i = 0; i + 2 < 65536; i += 2) {
        if (area[i] != 0x20 || area[i + 1] != 0) return false;
    }
    return area[65534] == 0 && area[65535] == 0;
}

// Two digits make one byte, so "4F4B" gives "OK"; an odd last digit is ignored. As hex, the output
// text may hold a semicolon, which would otherwise end the option.
std::string BytesFromHex(const std::wstring& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::wcstol(hex.substr(i, 2).c_str(), nullptr, 16));
    }
    return bytes;
}

std::wstring ArchiveNameFrom(const char* command) {
    // "a NAME ...": the second token.
    const char* start = std::strchr(command, ' ');
    if (!start) return {};
    ++start;
    const char* end = std::strchr(start, ' ');
    // Without a second space the name runs to the end of the command. It is then widened character
    // by character, which suits ASCII names.
    const std::string name(start, end ? end : start + std::strlen(start));
    return std::wstring(name.begin(), name.end());
}

}  // namespace

extern "C" __declspec(dllexport) int WINAPI
    SevenZip(HWND owner, char* command, char* output, int output_size) {
    g_owner = owner;
    const std::wstring archive_name = ArchiveNameFrom(command);
    // Zeroed, so that a failed query records sizes of 0 rather than stray values.
    RECT client{}, frame{};
    ::GetClientRect(owner, &client);
    ::GetWindowRect(owner, &frame);
    DWORD window_thread = ::GetWindowThreadProcessId(owner, nullptr);

    // Must be written before the archive and the output text are made. Later, archive_existed
    // would report this call's own file, and the area would no longer be as the caller handed it
    // over.
    fakes::Record()
        .Text("who", L"7zip")
        .Bytes("command", reinterpret_cast<unsigned char*>(command), std::strlen(command))
        .Number("output_size", output_size)
        .Flag("area_as_handed_over", AreaAsHandedOver(reinterpret_cast<unsigned char*>(output)))
        .Text("current_folder", fakes::CurrentFolder())
        .Flag("archive_existed", fakes::FileExists(archive_name))
        .Flag("window_valid", ::IsWindow(owner) != FALSE)
        .Text("window_title", TextOf(owner))
        .Text("window_class", ClassOf(owner))
        .Number("window_style", static_cast<long long>(::GetWindowLongPtrW(owner, GWL_STYLE)))
        .Number("window_exstyle", static_cast<long long>(::GetWindowLongPtrW(owner, GWL_EXSTYLE)))
        .Flag("window_visible", ::IsWindowVisible(owner) != FALSE)
        .Flag("window_foreground", ::GetForegroundWindow() == owner)
        .Flag("window_has_parent", ::GetParent(owner) != nullptr)
        .Flag("window_has_owner", ::GetWindow(owner, GW_OWNER) != nullptr)
        .Flag("window_same_thread", window_thread == ::GetCurrentThreadId())
        .Number("client_width", client.right - client.left)
        .Number("client_height", client.bottom - client.top)
        .Number("window_x", frame.left)
        .Number("window_y", frame.top)
        .Number("window_width", frame.right - frame.left)
        .Number("window_height", frame.bottom - frame.top)
        .Number("screen_width", ::GetSystemMetrics(SM_CXSCREEN))
        .Number("screen_height", ::GetSystemMetrics(SM_CYSCREEN))
        .Write();

    fakes::MakeArchiveAsAsked(archive_name, L"the test archiver library");
    // Fills the area to its stated size without a closing zero, so the caller has to limit its own
    // reading.
    if (fakes::Option(L"fill") == L"1") {
        std::memset(output, 'F', static_cast<size_t>(output_size));
    } else {
        const std::wstring out = fakes::Option(L"out");
        if (!out.empty()) {
            // Environment returns at most 4095 characters, so the decoded text stays below 2048
            // bytes, well within the 65536 of the area.
            const std::string text = BytesFromHex(out);
            // The extra byte is the closing zero, which separates the text from the spaces left
            // behind it. Without an "out" order the area stays untouched.
            std::memcpy(output, text.c_str(), text.size() + 1);
        }
    }
    return static_cast<int>(fakes::OptionNumber(L"ret", 0));
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        fakes::Record().Text("who", L"7zip-load").Write();
    } else if (reason == DLL_PROCESS_DETACH) {
        // Shows the order of the caller's clean-up: true means the library was released before its
        // owner window was destroyed. If the entry was never called, the flag is false. Thread
        // notifications are not recorded.
        fakes::Record()
            .Text("who", L"7zip-unload")
            .Flag("window_alive", g_owner != nullptr && ::IsWindow(g_owner) != FALSE)
            .Write();
    }
    return TRUE;
}
