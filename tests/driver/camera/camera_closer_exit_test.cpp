// A process that ends while the closer closes one of its cameras: each way of
// ending runs in a child process, which must end with its own status and
// without a crash, a hang or a sanitizer's report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Ended {
    int status = 0;
    bool hung = false;
    std::string err;
};

// The environment with every sanitizer's report sent to standard error, where
// the test reads it, whatever the caller's options say.
std::vector<std::string> childEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const std::string prefix = std::string(name) + "=";
        auto it = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
        if (it == env.end()) {
            env.push_back(prefix + "log_path=stderr");
        } else {
            *it += ":log_path=stderr";
        }
    }
    return env;
}

// Runs the program with its two arguments; its standard error is collected.
Ended runProgram(const std::string& mode, const std::string& point) {
    Ended ended;
    int err[2];
    if (pipe(err) != 0) {
        ADD_FAILURE() << "pipe";
        return ended;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::string program = QUORVIX_CLOSER_EXIT_PROGRAM;
    std::string argument = mode;
    std::string where = point;
    char* argv[] = {program.data(), argument.data(), where.data(), nullptr};
    std::vector<std::string> env = childEnvironment();
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    if (spawned != 0) {
        close(err[0]);
        ADD_FAILURE() << "posix_spawn failed";
        return ended;
    }
    // Hang guard only: the child ends within seconds, a sanitizer's tree included.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    pollfd fd{err[0], POLLIN, 0};
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            ended.hung = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(&fd, 1, 1000) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(err[0], buffer, sizeof buffer);
        if (n <= 0) break;
        ended.err.append(buffer, static_cast<size_t>(n));
    }
    close(err[0]);
    waitpid(pid, &ended.status, 0);
    return ended;
}

TEST(CameraCloserExitTest, TheProcessEndsWhileTheCloserClosesACamera) {
    for (const char* point : {"callback", "report"}) {
        for (const char* mode : {"return", "exit", "static"}) {
            SCOPED_TRACE(std::string(mode) + " during a " + point);
            const Ended ended = runProgram(mode, point);
            EXPECT_FALSE(ended.hung) << ended.err;
            EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 3) << "status " << ended.status << "\n"
                                                                                   << ended.err;
            // Any sanitizer's report fails it, also one that left the status alone.
            for (const char* report : {"Sanitizer", "runtime error", "==ERROR", "WARNING: "}) {
                EXPECT_EQ(ended.err.find(report), std::string::npos) << ended.err;
            }
        }
    }
}

}  // namespace
