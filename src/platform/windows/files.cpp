#include "platform/files.hpp"

#include "platform/windows/text.hpp"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace vaelora::platform {

namespace {

LauncherError last_error(const std::string& context) {
    return LauncherError::from_io(std::error_code(static_cast<int>(::GetLastError()), std::system_category()),
                                  context);
}

}  // namespace

std::expected<void, LauncherError> create_file_durably(const std::filesystem::path& path,
                                                       std::string_view content,
                                                       const std::filesystem::path& /*permissions_of*/) {
    // The new file inherits the folder's access rules, as the old one did; copying the read-only attribute
    // would only make the replacement fail.
    const std::string where = path_text(path);
    HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::unexpected(last_error("cannot create " + where));
    }
    std::expected<void, LauncherError> result;
    const char* data = content.data();
    std::size_t left = content.size();
    while (result && left > 0) {
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteFile(file, data, chunk, &written, nullptr)) {
            result = std::unexpected(last_error("cannot write " + where));
            break;
        }
        data += written;
        left -= written;
    }
    if (result && !::FlushFileBuffers(file)) {
        result = std::unexpected(last_error("cannot flush " + where));
    }
    if (!::CloseHandle(file) && result) {
        result = std::unexpected(last_error("cannot close " + where));
    }
    if (!result) {
        ::DeleteFileW(path.c_str());
    }
    return result;
}

void sync_folder(const std::filesystem::path& /*folder*/) {
    // NTFS journals the rename itself; there is no folder handle to flush.
}

std::expected<void, LauncherError> flush_folder(const std::filesystem::path& /*folder*/) {
    // replace_file wrote its rename through; Windows has no separate flush of a folder's entries.
    return {};
}

std::expected<void, LauncherError> replace_file(const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return std::unexpected(last_error("cannot rename " + path_text(from) + " to " + path_text(to)));
    }
    return {};
}

std::optional<FolderLookup> FolderLookup::open(const std::filesystem::path& folder) {
    // No descriptor-relative lookups here: the folder's path is kept and each name resolved below it.
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        return std::nullopt;
    }
    FolderLookup lookup;
    lookup.m_folder = folder;
    return lookup;
}

FolderLookup::~FolderLookup() = default;

FolderLookup::FolderLookup(FolderLookup&& other) noexcept
    : m_folder(std::move(other.m_folder)), m_fd(std::exchange(other.m_fd, -1)) {}

FolderLookup& FolderLookup::operator=(FolderLookup&& other) noexcept {
    m_folder = std::move(other.m_folder);
    m_fd = std::exchange(other.m_fd, -1);
    return *this;
}

std::optional<std::uintmax_t> FolderLookup::regular_file_size(const std::string& name) const {
    if (name.empty() || name.find_first_of("/\\") != std::string::npos) {
        return std::nullopt;
    }
    const std::filesystem::path file =
        m_folder / std::filesystem::path(std::u8string(name.begin(), name.end()));
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(file, ec);
    if (ec || status.type() != std::filesystem::file_type::regular) {
        return std::nullopt;
    }
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec) {
        return std::nullopt;
    }
    return size;
}

// The C runtime the build links has no exclusive mode for streams ("x"), so the file is created exclusively
// first and the stream then opens the file this call made.
void open_new_file(std::ofstream& out, const std::filesystem::path& path) {
    HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        switch (::GetLastError()) {
            case ERROR_FILE_EXISTS:
            case ERROR_ALREADY_EXISTS:
                errno = EEXIST;
                break;
            case ERROR_ACCESS_DENIED:
                errno = EACCES;
                break;
            case ERROR_PATH_NOT_FOUND:
            case ERROR_FILE_NOT_FOUND:
                errno = ENOENT;
                break;
            case ERROR_INVALID_NAME:
                errno = EINVAL;
                break;
            default:
                errno = EIO;
        }
        return;
    }
    ::CloseHandle(file);
    out.open(path, std::ios::binary | std::ios::out | std::ios::trunc);
}

}  // namespace vaelora::platform
