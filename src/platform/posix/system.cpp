#include "platform/system.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/utf8.hpp"

extern char** environ;

namespace vaelora::platform {

namespace {

// A variable that is set and not empty; empty ones count as unset for the folder and language rules.
std::optional<std::string> non_empty_var(const char* name) {
    auto value = env_var(name);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    return value;
}

// An absolute folder from an XDG variable, else `fallback` below the home folder.
std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* fallback) {
    if (auto value = non_empty_var(variable)) {
        std::filesystem::path folder(*value);
        // Relative values are invalid by the XDG rules and are ignored.
        if (folder.is_absolute()) {
            return folder;
        }
    }
    auto home = non_empty_var("HOME");
    if (!home) {
        return std::nullopt;
    }
    return std::filesystem::path(*home) / fallback;
}

// "de_AT.UTF-8@euro" -> "de-AT"; "C" and "POSIX" name no language.
std::optional<std::string> language_name(std::string_view locale) {
    if (auto cut = locale.find_first_of(".@"); cut != std::string_view::npos) {
        locale = locale.substr(0, cut);
    }
    if (locale.empty() || locale == "C" || locale == "POSIX") {
        return std::nullopt;
    }
    std::string name(locale);
    for (char& c : name) {
        if (c == '_') {
            c = '-';
        }
    }
    return name;
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) {
        return std::nullopt;
    }
    return std::string(value);
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    return {argv + std::min(argc, 1), argv + argc};
}

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) {
        return std::nullopt;
    }
    return path;
}

std::optional<std::filesystem::path> local_data_dir() {
    return xdg_folder("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> roaming_data_dir() {
    return xdg_folder("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path temp_dir() {
    if (auto value = non_empty_var("TMPDIR")) {
        return *value;
    }
    return "/tmp";
}

std::vector<std::string> preferred_ui_languages() {
    std::vector<std::string> languages;
    auto add = [&languages](std::string_view locale) {
        auto name = language_name(locale);
        if (name && std::find(languages.begin(), languages.end(), *name) == languages.end()) {
            languages.push_back(std::move(*name));
        }
    };
    if (auto list = non_empty_var("LANGUAGE")) {
        std::string_view rest = *list;
        while (!rest.empty()) {
            auto colon = rest.find(':');
            add(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
    }
    // The first of these that is set is the locale in effect for messages.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto locale = non_empty_var(variable)) {
            add(*locale);
            break;
        }
    }
    return languages;
}

std::expected<void, std::string> open_url(const std::string& url) {
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};

    // The opener and the browser it starts get no standard streams of ours (the headless host speaks its
    // protocol on them), a session of their own, and a clean signal state.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // Started directly, never through a shell: the URL is one argument and nothing in it is interpreted.
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return std::unexpected("cannot start xdg-open: " + std::string(std::strerror(rc)));
    }
    // The opener may run as long as it likes; a thread of its own collects its exit so no zombie stays.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace vaelora::platform
