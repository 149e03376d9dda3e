/*
 * Starts a program without a shell, with no input, and gathers its standard output through a pipe
 * into a byte vector with a success flag. Callers first store the archive with WriteScratchFile,
 * then pass the path it returns to RunTool as an argument. Both use one folder per process, made
 * on first use and removed at normal exit. A failure to set up the folder, file, pipe or process
 * aborts, while a tool that runs and fails only leaves the flag false.
 */
#pragma once
// Runs an outside reader (lhasa, 7zz) on an archive written to a private temporary folder and
// collects what it prints, for the round-trip targets.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace fuzz {

struct ToolResult {
    bool exited_zero = false;
    std::vector<uint8_t> output;
};

// The tool's path from the environment (as ctest passes it), else found on PATH by name.
inline std::string ToolPath(const char* variable, const char* name) {
    const char* set = std::getenv(variable);
    // A variable that is set but empty counts as unset.
    return set != nullptr && *set != '\0' ? std::string(set) : std::string(name);
}

inline const std::string& ScratchFolder() {
    static const std::string kFolder = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/backupm-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        // atexit takes a plain function, which can't capture, so the path goes through a static.
        // It is constructed before the handler is registered and therefore destroyed after the
        // handler has run.
        static std::string removed_at_exit;
        removed_at_exit = pattern;
        std::atexit([] {
            // rmdir removes only an empty folder, so a scratch file with a new name must be listed
            // here or the folder stays behind.
            for (const char* name :
                 {"roundtrip.lzh", "roundtrip.7z", "roundtrip.zip", "tool-errors.txt"}) {
                ::unlink((removed_at_exit + "/" + name).c_str());
            }
            ::rmdir(removed_at_exit.c_str());
        });
        return pattern;
    }();
    return kFolder;
}

inline std::string WriteScratchFile(const char* name, const std::vector<uint8_t>& bytes) {
    std::string path = ScratchFolder() + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    // Buffered bytes may fail to reach the disk only at fclose, so its result counts too.
    if (file == nullptr ||
        (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) ||
        std::fclose(file) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
    return path;
}

inline ToolResult RunTool(const std::vector<std::string>& arguments) {
    ToolResult result;
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    const std::string errors = ScratchFolder() + "/tool-errors.txt";
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent's own write end must be closed as well, or the read loop would never see end of
    // file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    if (spawned != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        std::abort();
    }
    uint8_t buffer[65536];
    // libFuzzer's timer interrupts system calls now and then: retry them.
    for (;;) {
        const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        result.output.insert(result.output.end(), buffer, buffer + got);
    }
    ::close(pipe_ends[0]);
    // Waiting comes after the pipe is drained: a child blocked on a full pipe would never exit.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) std::abort();
    }
    // Death by a signal counts as failure, like a nonzero exit status.
    result.exited_zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!result.exited_zero) {
        std::fprintf(stderr, "%s: %s %d\n", argv[0], WIFEXITED(status) ? "exit status" : "signal",
                     WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    }
    return result;
}

}  // namespace fuzz
