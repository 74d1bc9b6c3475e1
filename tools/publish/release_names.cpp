/*
 * Decides which platform names, file paths and version texts may be published, so that a release
 * the launcher could not install is refused up front. path_problem splits a path at "/" and hands
 * each piece to name_problem, which applies the launcher's own rules first and the Windows rules
 * only where PlatformRules asks for them. Checks return a sentence with the reason, or nothing
 * when the text is fine. Names quoted in those sentences pass through printable, so a bad name
 * cannot garble the message.
 */
#include "release_names.hpp"

#include <array>
#include <cstdint>

#include "catalogue/data_path.hpp"
#include "catalogue/remote.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "download/transfer_paths.hpp"

namespace vaelora::publish {

namespace {

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
// count as below 0x20.
bool is_control(char c) {
    const auto b = static_cast<std::uint8_t>(c);
    return b < 0x20 || b == 0x7F;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

// A name the launcher gives its own partial downloads (any name with the temporary extension, in any letter
// case, as file systems that ignore case see it).
bool is_partial_download_name(std::string_view name) {
    // One more than the extension for its dot. A name that is only the dot and the extension is
    // also caught.
    const std::size_t suffix = TEMPORARY_EXTENSION.size() + 1;
    return name.size() >= suffix && name[name.size() - suffix] == '.' &&
           iequals(name.substr(name.size() - TEMPORARY_EXTENSION.size()), TEMPORARY_EXTENSION);
}

// Device names that Windows reserves in every folder, also with an extension ("con.txt").
bool is_windows_device_name(std::string_view name) {
    // Cut at the first dot, not the last: "nul.tar.gz" has the stem "nul" and is reserved.
    const std::string_view stem = name.substr(0, name.find('.'));
    static constexpr std::array<std::string_view, 4> FIXED = {"con", "prn", "aux", "nul"};
    for (auto device : FIXED) {
        if (iequals(stem, device)) {
            return true;
        }
    }
    // "com1" to "com9" and "lpt1" to "lpt9"; "com0" and "com10" pass.
    if (stem.size() == 4 && (iequals(stem.substr(0, 3), "com") || iequals(stem.substr(0, 3), "lpt"))) {
        return stem[3] >= '1' && stem[3] <= '9';
    }
    return false;
}

std::string quoted(std::string_view name) {
    return "\"" + printable(name) + "\"";
}

}  // namespace

std::expected<PlatformRules, LauncherError> platform_rules(std::string_view name) {
    if (name == "linux") {
        return PlatformRules{"linux", "Vaelora", false};
    }
    if (name == "windows") {
        return PlatformRules{"windows", "Vaelora.exe", true};
    }
    return std::unexpected(
        LauncherError::other("unknown platform " + quoted(name) + " (expected \"linux\" or \"windows\")"));
}

std::string printable(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    while (!text.empty()) {
        const Utf8Sequence sequence = decode_utf8(text);
        // Bad input is consumed one byte at a time and decoding starts again at the next, so a
        // broken sequence does not swallow the readable text behind it. The byte 0x07 becomes
        // \x07.
        if (!sequence.valid || (sequence.length == 1 && is_control(text[0]))) {
            const auto b = static_cast<std::uint8_t>(text[0]);
            out += "\\x";
            out.push_back(HEX[b >> 4]);
            out.push_back(HEX[b & 0x0F]);
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, sequence.length));
            text.remove_prefix(sequence.length);
        }
    }
    return out;
}

std::optional<std::string> name_problem(std::string_view name, const PlatformRules& rules) {
    // Comes first because the launcher's rule holds on every platform, and because name.back()
    // below needs a name that is not empty.
    if (!is_usable_component(name)) {
        const char* why = name.find('\\') != std::string_view::npos   ? "contains \"\\\""
                          : name.find(':') != std::string_view::npos  ? "contains \":\""
                          : name.find('\0') != std::string_view::npos ? "contains a NUL byte"
                                                                      : "is empty, \".\" or \"..\"";
        return "name " + quoted(name) + " " + why + ": the launcher drops such path components";
    }
    if (!is_valid_utf8(name)) {
        return "name " + quoted(name) + " is not valid UTF-8";
    }
    for (char c : name) {
        if (is_control(c)) {
            return "name " + quoted(name) + " contains a control character";
        }
    }
    if (is_partial_download_name(name)) {
        return "name " + quoted(name) + " ends in \"." + std::string(TEMPORARY_EXTENSION) +
               "\", the launcher's name for partial downloads";
    }
    if (rules.windows_names) {
        for (char c : name) {
            if (std::string_view("<>\"|?*").find(c) != std::string_view::npos) {
                return "name " + quoted(name) + " contains '" + std::string(1, c) +
                       "', which Windows does not allow in file names";
            }
        }
        if (name.back() == '.' || name.back() == ' ') {
            return "name " + quoted(name) + " ends in a dot or a space, which Windows removes";
        }
        if (is_windows_device_name(name)) {
            return "name " + quoted(name) + " is a device name reserved by Windows";
        }
    }
    return std::nullopt;
}

std::optional<std::string> path_problem(std::string_view path, const PlatformRules& rules) {
    // Every piece is checked, also an empty one: "a//b", "/a" and "a/" are all refused, and so is
    // an empty path, which counts as one empty name.
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view name =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (auto problem = name_problem(name, rules)) {
            return problem;
        }
        if (slash == std::string_view::npos) {
            return std::nullopt;
        }
        start = slash + 1;
    }
}

std::optional<std::string> version_problem(std::string_view version) {
    if (version.empty()) {
        return "the version text is empty";
    }
    if (!is_valid_utf8(version)) {
        return "the version text " + quoted(version) + " is not valid UTF-8";
    }
    for (char c : version) {
        if (is_control(c)) {
            return "the version text " + quoted(version) + " contains a control character";
        }
    }
    // White space inside the text is fine ("1.2 beta"). A trailing newline never gets here, since
    // it was refused as a control character.
    if (trim_white_space(version) != version) {
        return "the version text " + quoted(version) + " has white space around it";
    }
    return std::nullopt;
}

}  // namespace vaelora::publish
