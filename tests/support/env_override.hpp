#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#ifdef _WIN32
#include "platform/windows/text.hpp"
#endif

namespace vaelora::test {

// Sets (or, with nullopt, removes) environment variables of this process for one test and puts the old
// values back afterwards. Names and values are UTF-8 on every system.
class EnvOverride {
  public:
    explicit EnvOverride(const std::map<std::string, std::optional<std::string>>& changes) {
        for (const auto& [name, value] : changes) {
            m_saved.emplace(name, current(name));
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
#ifdef _WIN32
    // The system's environment block (what the launcher reads) and the C runtime's copy (getenv) both
    // change, in UTF-16 so that text beyond the ANSI code page survives.
    static std::optional<std::string> current(const std::string& name) {
        const std::wstring wide = platform::windows::widen(name).value();
        const DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
        if (size == 0) {
            return std::nullopt;
        }
        std::wstring value(size, L'\0');
        value.resize(::GetEnvironmentVariableW(wide.c_str(), value.data(), size));
        return platform::windows::narrow(value);
    }
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        const std::wstring wide = platform::windows::widen(name).value();
        if (value) {
            const std::wstring wide_value = platform::windows::widen(*value).value();
            // The C runtime removes a variable given an empty value; only the system's block can hold an
            // empty one, so it is written last.
            ::_wputenv_s(wide.c_str(), wide_value.c_str());
            ::SetEnvironmentVariableW(wide.c_str(), wide_value.c_str());
        } else {
            ::_wputenv_s(wide.c_str(), L"");
            ::SetEnvironmentVariableW(wide.c_str(), nullptr);
        }
    }
#else
    static std::optional<std::string> current(const std::string& name) {
        const char* old = std::getenv(name.c_str());
        return old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
#endif

    std::map<std::string, std::optional<std::string>> m_saved;
};

}  // namespace vaelora::test
