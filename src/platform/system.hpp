#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Operating-system services, one implementation per platform (posix/, windows/), chosen by the build.
namespace vaelora::platform {

// The variable's value; nothing when it is unset or its value is not valid Unicode (UTF-8 here).
[[nodiscard]] std::optional<std::string> env_var(const char* name);

// The program's arguments after its name, as UTF-8. On Windows they come from the wide command line: `argv`
// holds them in the narrow code page, which cannot carry every name.
[[nodiscard]] std::vector<std::string> program_arguments(int argc, char** argv);

// The running executable's full path.
[[nodiscard]] std::optional<std::filesystem::path> executable_path();

// The user's local application-data folder; nothing when it cannot be obtained.
[[nodiscard]] std::optional<std::filesystem::path> local_data_dir();
// The user's roaming application-data folder; nothing when it cannot be obtained.
[[nodiscard]] std::optional<std::filesystem::path> roaming_data_dir();

// The user's temporary folder.
[[nodiscard]] std::filesystem::path temp_dir();

// The user's preferred interface languages, most preferred first, as "language-REGION" names.
[[nodiscard]] std::vector<std::string> preferred_ui_languages();

// Asks the system to open `url` with the user's default handler, without a shell and without waiting for
// the handler. The error text when the system refuses.
[[nodiscard]] std::expected<void, std::string> open_url(const std::string& url);

}  // namespace vaelora::platform
