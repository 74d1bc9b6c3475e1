#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vaelora::test {

// This process's environment as "KEY=value" entries, with `changes` applied on top: a value sets the
// variable, nullopt removes it. For starting child processes with posix_spawn.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes);

}  // namespace vaelora::test
