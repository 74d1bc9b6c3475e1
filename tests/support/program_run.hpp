#pragma once

#include <string>
#include <vector>

namespace vaelora::test {

// A child process run to its end.
struct ProgramRun {
    int exit_code = -1;  // -1 when it could not start or did not exit normally
    std::string output;  // standard output and error together
};

// Runs `argv` (argv[0] looked up in PATH when it holds no "/") with `env` ("KEY=value" entries) as its
// whole environment, collecting everything it writes. A child that cannot be started is a test failure.
ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env);

}  // namespace vaelora::test
