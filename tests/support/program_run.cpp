/*
 * Runs a program to its end in one blocking call, with standard output and error joined in a
 * single pipe. The pipe is read to its end before waitpid(), since a child blocked on a full pipe
 * would never exit. Failures to create the pipe or start the program are recorded as test failures
 * and leave exit_code at -1.
 */
#include "support/program_run.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include <gtest/gtest.h>

namespace vaelora::test {

namespace {

// The pointers posix_spawn wants: each entry's text, then a null.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    ProgramRun run;
    // Copied because the argument and environment lists need pointers to writable text.
    std::vector<std::string> arg_text = argv;
    std::vector<std::string> env_text = env;
    auto args = c_strings(arg_text);
    auto envp = c_strings(env_text);
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, arg_text.at(0).c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char buffer[4096];
    ssize_t n = 0;
    // Ends when no process holds the write end any more, so a grandchild that keeps it open
    // prolongs the loop. After a failed start there is no writer and it ends at once.
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << arg_text.at(0);
        return run;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace vaelora::test
