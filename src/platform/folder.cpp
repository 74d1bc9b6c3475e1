#include "platform/folder.hpp"

#include <utility>

// What the systems' folder and file handles share; the calls on them are in posix/ and windows/.
namespace vaelora::platform {

std::expected<File, LauncherError> File::open_for_reading(const std::filesystem::path& path) {
    return open_reading(path, true);
}

std::expected<File, LauncherError> File::open_regular_for_reading(const std::filesystem::path& path) {
    return open_reading(path, false);
}

File::~File() {
    release(m_native);
}

File::File(File&& other) noexcept
    : m_where(std::move(other.m_where)),
      m_size(other.m_size),
      m_disk_full(other.m_disk_full),
      m_direct(other.m_direct),
      m_direct_refused(other.m_direct_refused),
      m_native(std::exchange(other.m_native, -1)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        release(m_native);
        m_where = std::move(other.m_where);
        m_size = other.m_size;
        m_disk_full = other.m_disk_full;
        m_direct = other.m_direct;
        m_direct_refused = other.m_direct_refused;
        m_native = std::exchange(other.m_native, -1);
    }
    return *this;
}

Folder::~Folder() {
    release(m_fd);
}

Folder::Folder(Folder&& other) noexcept
    : m_path(std::move(other.m_path)), m_fd(std::exchange(other.m_fd, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        release(m_fd);
        m_path = std::move(other.m_path);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

std::expected<File, LauncherError> Folder::open_file_for_reading(std::string_view name) const {
    // The name's bytes are read as UTF-8. Passing this folder makes the open relative to the
    // handle held, so m_path serves only the messages.
    return File::open_reading(std::filesystem::path(std::u8string(name.begin(), name.end())), true, this);
}

std::filesystem::path Folder::child(std::string_view name) const {
    return m_path / std::filesystem::path(std::u8string(name.begin(), name.end()));
}

}  // namespace vaelora::platform
