// What the 7z/ZIP benches share: CPU clocks for our side and the peer's, running the peer, and a
// stdio source.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>
#include <span>
#include <string>

#include "byte_io.hpp"

extern char** environ;

namespace sz::bench {

// Runs a shell command line, the peer's; true when it exits 0.
inline bool Spawn(const std::string& script) {
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid = 0;
    int status = 0;
    return posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) == 0 &&
           waitpid(pid, &status, 0) == pid && status == 0;
}

// This process's CPU time: our side runs in-process.
inline double ProcessCpu() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The CPU time of the children waited for so far: the peer runs as a child.
inline double ChildrenCpu() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    auto sec = [](const timeval& v) {
        return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) * 1e-6;
    };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

class StdioSource final : public ByteSource {
  public:
    explicit StdioSource(std::FILE* f) : f_(f) {}
    ~StdioSource() override { std::fclose(f_); }
    StdioSource(const StdioSource&) = delete;
    StdioSource& operator=(const StdioSource&) = delete;
    bool Read(std::span<uint8_t> buffer, size_t& got) override {
        got = std::fread(buffer.data(), 1, buffer.size(), f_);
        return got != 0 || std::feof(f_) != 0;
    }

  private:
    std::FILE* f_;
};

}  // namespace sz::bench
