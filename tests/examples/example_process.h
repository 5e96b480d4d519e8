#pragma once

// Runs an example as a user does, in a shell of its own, and collects what it printed.

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace quorvix::test {

struct ExampleOutput {
    int status;  // exit code, -1 when it did not exit normally
    std::string out;
};

// stdout, and stderr too unless only_stdout (the library may log there).
inline ExampleOutput runExample(const std::string& command, bool only_stdout = false) {
    ExampleOutput result{-1, {}};
    FILE* pipe = popen((command + (only_stdout ? "" : " 2>&1")).c_str(), "r");
    if (pipe == nullptr) return result;
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) result.out.append(chunk, n);
    const int raw = pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

}  // namespace quorvix::test
