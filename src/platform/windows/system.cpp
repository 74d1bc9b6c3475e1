/*
 * Answers questions about the user's system: arguments, environment variables, folders, languages
 * and the program's own path, and hands links to the shell. The functions keep no shared state and
 * can be called in any order. They use the wide Win32 calls and pass text through widen and
 * narrow, so strings are UTF-8 for the caller. Failure shows as an empty optional, an empty list,
 * a fallback value or an error text.
 */
#include "platform/system.hpp"

#include "platform/windows/text.hpp"

#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <system_error>

namespace vaelora::platform {

namespace {

using windows::narrow;
using windows::widen;

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
    PWSTR raw = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(id, 0, nullptr, &raw);
    std::optional<std::filesystem::path> folder;
    if (SUCCEEDED(hr) && raw != nullptr) {
        folder = std::filesystem::path(raw);
    }
    // The buffer is freed whether or not the call succeeded.
    ::CoTaskMemFree(raw);
    return folder;
}

}  // namespace

// Reads the wide command line instead of argv, whose narrow text may have lost characters. It is
// all or nothing: one argument that narrow rejects discards those already collected, and argv is
// used instead, so the two readings are never mixed. The program name is left out in both cases;
// std::min keeps the argv range valid when argc is 0.
std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    bool whole = wide != nullptr;
    for (int i = 1; whole && i < count; ++i) {
        auto text = narrow(wide[i]);
        whole = text.has_value();
        if (whole) {
            arguments.push_back(std::move(*text));
        }
    }
    ::LocalFree(wide);
    if (whole) {
        return arguments;
    }
    // Without the wide form (or with text that is no Unicode) the runtime's own reading is all there is.
    return {argv + std::min(argc, 1), argv + argc};
}

// Tells an unset variable (nullopt) from an empty one (empty string). A name or value that cannot
// be converted also gives nullopt.
std::optional<std::string> env_var(const char* name) {
    auto wide_name = widen(name);
    if (!wide_name) {
        return std::nullopt;
    }
    std::wstring value(64, L'\0');
    // The last error is cleared each round because an empty value also returns 0, and a stale
    // ERROR_ENVVAR_NOT_FOUND would make it look unset. A 100-character value makes the first call
    // return 101; the second, with 101 places, returns 100 and ends the loop. Looping also copes
    // with a value that grows between two calls.
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD got =
            ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (got == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::string();
        }
        // On success the count leaves out the terminating zero, so it is strictly below the buffer
        // size.
        if (got < value.size()) {
            value.resize(got);
            return narrow(value);
        }
        // Too small: `got` is the size needed, terminating zero included.
        value.assign(got, L'\0');
    }
}

std::optional<std::filesystem::path> executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    // Long paths can exceed MAX_PATH; the call truncates then, so grow until the path fits.
    while (buffer.size() <= 65536) {
        const DWORD got = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (got == 0) {
            return std::nullopt;
        }
        // A truncated path returns the full buffer size, so only a smaller count proves that the
        // path is whole. Doubling from 260, the last size tried is 33280; the next, 66560, ends
        // the loop.
        if (got < buffer.size()) {
            buffer.resize(got);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> local_data_dir() {
    return known_folder(FOLDERID_LocalAppData);
}

std::optional<std::filesystem::path> roaming_data_dir() {
    return known_folder(FOLDERID_RoamingAppData);
}

std::filesystem::path temp_dir() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD got = ::GetTempPathW(MAX_PATH + 1, buffer);
    // A count above MAX_PATH is the size that would be needed, not a length written, so the buffer
    // must not be read then. The current directory stands in.
    if (got == 0 || got > MAX_PATH) {
        return std::filesystem::path(L".");
    }
    return std::filesystem::path(std::wstring(buffer, got));
}

std::vector<std::string> preferred_ui_languages() {
    ULONG count = 0;
    ULONG size = 0;
    // The first call only asks for the size, in wide characters with the terminators included.
    if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0) {
        return {};
    }
    std::wstring buffer(size, L'\0');
    if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &size)) {
        return {};
    }
    // A list of zero-terminated names, ended by an empty one.
    std::vector<std::string> languages;
    std::size_t at = 0;
    // For "de-DE", "en-US" the buffer holds 13 characters: names start at 0 and 6, and the zero at
    // 12 ends the loop. The order of preference is kept, and a name that cannot be converted is
    // skipped.
    while (at < buffer.size() && buffer[at] != L'\0') {
        const std::size_t end = buffer.find(L'\0', at);
        const std::size_t stop = end == std::wstring::npos ? buffer.size() : end;
        if (auto name = narrow(std::wstring_view(buffer).substr(at, stop - at))) {
            languages.push_back(std::move(*name));
        }
        at = stop + 1;
    }
    return languages;
}

std::expected<void, std::string> open_url(const std::string& url) {
    auto wide = widen(url);
    if (!wide) {
        return std::unexpected(std::string("the link is not valid UTF-8"));
    }
    // The default handler opens the link; ShellExecuteW returns a value above 32 when it was handed over.
    const HINSTANCE result =
        ::ShellExecuteW(nullptr, L"open", wide->c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // The HINSTANCE is not a real module handle here, just a number to compare with 32.
    const auto code = reinterpret_cast<INT_PTR>(result);
    if (code > 32) {
        return {};
    }
    const DWORD error = ::GetLastError();
    return std::unexpected(
        "cannot open the link: " + std::system_category().message(static_cast<int>(error)) + " (code " +
        std::to_string(code) + ")");
}

}  // namespace vaelora::platform
