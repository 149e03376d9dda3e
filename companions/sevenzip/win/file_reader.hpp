// An archive file on disk as the core reads it: at any offset, through the handle it is given.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstdint>
#include <span>

#include "archive.hpp"

// Not declared by the SDK's user-mode headers; exported by ntdll.dll on every version.
extern "C" NTSTATUS NTAPI NtReadFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc,
                                     PVOID apc_context, PIO_STATUS_BLOCK io, PVOID buffer,
                                     ULONG length, PLARGE_INTEGER offset, PULONG key);

namespace sz_win {

class FileReader final : public sz::ByteReader {
  public:
    FileReader(HANDLE file, uint64_t size) : file_(file), size_(size) {}
    uint64_t Size() const override { return size_; }
    // A read at an offset, safe from two threads at once. ReadFile with an OVERLAPPED names it
    // as the context of a completion, which Wine posts through its server after every read; the
    // system call itself takes the offset without one.
    bool ReadAt(uint64_t offset, std::span<uint8_t> buffer) override {
        while (!buffer.empty()) {
            LARGE_INTEGER at;
            at.QuadPart = static_cast<LONGLONG>(offset);
            IO_STATUS_BLOCK io{};
            const auto want = static_cast<ULONG>(std::min<size_t>(buffer.size(), 1u << 30));
            const NTSTATUS status = NtReadFile(file_, nullptr, nullptr, nullptr, &io, buffer.data(),
                                               want, &at, nullptr);
            if (status < 0 || io.Information == 0) return false;
            offset += io.Information;
            buffer = buffer.subspan(io.Information);
        }
        return true;
    }

  private:
    HANDLE file_;
    uint64_t size_;
};

}  // namespace sz_win
