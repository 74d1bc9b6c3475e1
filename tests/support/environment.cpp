/*
 * Copies this process's environment into a map, applies the changes there and writes it out as
 * entries sorted by name.
 */
#include "support/environment.hpp"

extern char** environ;

namespace vaelora::test {

std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        // Only the first '=' splits: "A=b=c" gives A the value "b=c". An entry without one is
        // dropped.
        if (eq != std::string::npos) {
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& [key, value] : changes) {
        if (value) {
            env[key] = *value;
        } else {
            env.erase(key);
        }
    }
    std::vector<std::string> out;
    for (const auto& [key, value] : env) {
        out.push_back(key + "=" + value);
    }
    return out;
}

}  // namespace vaelora::test
