#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace vaelora::test {

// Sets (or, with nullopt, removes) environment variables of this process for one test and puts the old
// values back afterwards.
class EnvOverride {
  public:
    explicit EnvOverride(const std::map<std::string, std::optional<std::string>>& changes) {
        for (const auto& [name, value] : changes) {
            const char* old = std::getenv(name.c_str());
            m_saved.emplace(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            apply(name, value);
        }
    }
    EnvOverride(const std::string& name, const std::optional<std::string>& value)
        : EnvOverride(std::map<std::string, std::optional<std::string>>{{name, value}}) {}
    ~EnvOverride() {
        for (const auto& [name, value] : m_saved) {
            apply(name, value);
        }
    }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

  private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

    std::map<std::string, std::optional<std::string>> m_saved;
};

}  // namespace vaelora::test
