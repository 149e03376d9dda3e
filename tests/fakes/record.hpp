/*
 * Gives the test archivers their orders from the environment and a way to report what they
 * observed. Option and OptionNumber pick single orders out of one variable. A Record gathers
 * fields through chained calls, with Key placing the commas, until Write closes the object and
 * appends it to the record file. MakeArchiveAsAsked turns the orders into a file of chosen
 * content, size and timing.
 */
#pragma once
// What the test archivers saw, appended as one JSON object per line to the file named by
// BACKUPM_TEST_RECORD. Only kernel32 is used, so it is safe inside DllMain too.
#include <windows.h>

#include <cstdio>
#include <string>

#include "support/unique_win32.hpp"

namespace fakes {

inline std::wstring Environment(const wchar_t* name) {
    wchar_t buffer[4096];
    const DWORD length = ::GetEnvironmentVariableW(name, buffer, 4096);
    // The length is 0 for a missing variable and the needed size for one that does not fit; both
    // give the empty text.
    return length > 0 && length < 4096 ? std::wstring(buffer, length) : std::wstring();
}

// The behaviour asked for: "key=value;key=value", e.g. "make=1;exit=3;sleep=500".
inline std::wstring Option(const wchar_t* key) {
    // The added semicolons let the first and last entries match like the others, and keep "exit"
    // from matching inside "preexit=1". If a key occurs twice, the first one counts.
    const std::wstring options = L";" + Environment(L"BACKUPM_TEST_ARCHIVER") + L";";
    const std::wstring wanted = L";" + std::wstring(key) + L"=";
    const size_t at = options.find(wanted);
    if (at == std::wstring::npos) return {};
    const size_t start = at + wanted.size();
    return options.substr(start, options.find(L';', start) - start);
}

inline long OptionNumber(const wchar_t* key, long fallback) {
    const std::wstring value = Option(key);
    // Base 0 also accepts "0x1F" and reads a leading zero as octal. The fallback serves only an
    // absent or empty value; text without digits gives 0.
    return value.empty() ? fallback : std::wcstol(value.c_str(), nullptr, 0);
}

// One JSON object under construction. Write closes the text, so it must come last and be called
// once per Record.
class Record {
  public:
    Record& Text(const char* key, const std::wstring& value) {
        Key(key);
        line_ += '"';
        for (const wchar_t c : value) {
            if (c == L'"' || c == L'\\') {
                line_ += '\\';
                line_ += static_cast<char>(c);
            } else if (c < 0x20 || c >= 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                line_ += escaped;
            } else {
                line_ += static_cast<char>(c);
            }
        }
        line_ += '"';
        return *this;
    }
    Record& Bytes(const char* key, const unsigned char* bytes, size_t count) {
        Key(key);
        line_ += '"';
        for (size_t i = 0; i < count; ++i) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
            line_ += hex;
        }
        line_ += '"';
        return *this;
    }
    Record& Number(const char* key, long long value) {
        Key(key);
        line_ += std::to_string(value);
        return *this;
    }
    Record& Flag(const char* key, bool value) {
        Key(key);
        line_ += value ? "true" : "false";
        return *this;
    }
    void Write() {
        line_ += "}\n";
        const std::wstring path = Environment(L"BACKUPM_TEST_RECORD");
        if (path.empty()) return;
        // Append access alone puts the write at the current end of the file, and write sharing
        // lets several processes record into it. The first record creates the file.
        const support::UniqueFile file(::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return;
        DWORD written = 0;
        ::WriteFile(file.get(), line_.data(), static_cast<DWORD>(line_.size()), &written, nullptr);
    }

  private:
    void Key(const char* key) {
        // The text starts as "{", so a length of 1 means that no field precedes this one. Keys are
        // not escaped and must be plain.
        line_ += line_.size() > 1 ? ",\"" : "\"";
        line_ += key;
        line_ += "\":";
    }
    std::string line_ = "{";
};

inline std::wstring CurrentFolder() {
    wchar_t buffer[32768];
    const DWORD length = ::GetCurrentDirectoryW(32768, buffer);
    // A length of 32768 or more is the size needed, not text in the buffer, so it gives the empty
    // text.
    return std::wstring(buffer, length < 32768 ? length : 0);
}

inline bool FileExists(const std::wstring& name) {
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Writes the archive as asked: "make=1" a whole small archive, "make=half" a part of one.
inline void MakeArchiveAsAsked(const std::wstring& archive_name, const std::wstring& maker) {
    const std::wstring make = Option(L"make");
    if (make.empty() || make == L"0") return;
    const support::UniqueFile file(::CreateFileW(archive_name.c_str(), GENERIC_WRITE, 0, nullptr,
                                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return;
    std::string content = "archive made by " + std::string(maker.begin(), maker.end()) + "\n";
    if (make == L"half") content = "half an arch";
    const long size = OptionNumber(L"size", 0);  // pad to a given size, for copies that must fail
    // Only ever lengthens: a size below the content's own length changes nothing. The "half"
    // content is padded too.
    if (size > static_cast<long>(content.size())) content.resize(static_cast<size_t>(size), 'x');
    // "pause=N": write the first half, then wait N ms before the rest, as an archiver that
    // writes the archive in place does for a while.
    const DWORD pause = static_cast<DWORD>(OptionNumber(L"pause", 0));
    // Without a pause this is 0 and the last write carries everything. With one, the 12 bytes of
    // "half an arch" go out as 6 and 6.
    const DWORD half = pause > 0 ? static_cast<DWORD>(content.size() / 2) : 0;
    DWORD written = 0;
    if (half > 0) {
        ::WriteFile(file.get(), content.data(), half, &written, nullptr);
        ::FlushFileBuffers(file.get());
        ::Sleep(pause);
    }
    ::WriteFile(file.get(), content.data() + half, static_cast<DWORD>(content.size()) - half,
                &written, nullptr);
}

}  // namespace fakes
