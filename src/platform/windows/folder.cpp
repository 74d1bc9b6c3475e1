#include "platform/folder.hpp"

#include "core/text.hpp"
#include "platform/windows/text.hpp"

#include <string>
#include <system_error>
#include <utility>

// Windows has no folder descriptors for its Win32 calls: each name is resolved below the folder's path,
// and links and other reparse points are recognised by their attribute and never opened through.
namespace vaelora::platform {

namespace {

LauncherError last_error(const std::string& context) {
    return LauncherError::from_io(std::error_code(static_cast<int>(::GetLastError()), std::system_category()),
                                  context);
}

HANDLE handle(std::intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

bool is_link(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Opens with the reparse point itself rather than what it names, so the type check sees a link as one.
HANDLE open_handle(const std::filesystem::path& path, DWORD access, DWORD disposition,
                   DWORD extra_flags = 0) {
    return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | extra_flags, nullptr);
}

bool remove_entry(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        // A folder link goes as a folder entry; a real folder only when empty.
        return ::RemoveDirectoryW(path.c_str()) != 0;
    }
    if (::DeleteFileW(path.c_str())) {
        return true;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
        return ::DeleteFileW(path.c_str()) != 0;
    }
    return false;
}

}  // namespace

std::expected<File, LauncherError> File::open_reading(const std::filesystem::path& name, bool follow_links,
                                                      const Folder* from) {
    // No folder handle is held here to open from: the folder's path is taken again.
    const std::filesystem::path path = from != nullptr ? from->m_path / name : name;
    File file;
    file.m_where = path_text(path);
    HANDLE h = ::CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return std::unexpected(last_error("cannot open " + file.m_where));
    }
    file.m_native = reinterpret_cast<std::intptr_t>(h);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool plain =
        follow_links ||
        (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
         (tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0);
    LARGE_INTEGER size{};
    if (!plain || ::GetFileType(h) != FILE_TYPE_DISK || !::GetFileSizeEx(h, &size)) {
        return std::unexpected(LauncherError::io(file.m_where + " is not a regular file"));
    }
    file.m_size = static_cast<std::uint64_t>(size.QuadPart);
    return file;
}

void File::release(std::intptr_t native) noexcept {
    if (native != -1) {
        ::CloseHandle(handle(native));
    }
}

std::expected<std::size_t, LauncherError> File::read(std::span<std::byte> buffer) {
    DWORD got = 0;
    const DWORD want = buffer.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buffer.size());
    if (!::ReadFile(handle(m_native), buffer.data(), want, &got, nullptr)) {
        return std::unexpected(last_error("cannot read " + m_where));
    }
    return got;
}

std::size_t File::direct_alignment() const {
    // A handle writes past the cache only when it was opened so; files are flushed whole instead.
    return 0;
}

std::expected<void, LauncherError> File::write_direct(std::span<const std::byte> data) {
    return write(data);
}

std::expected<void, LauncherError> File::write(std::span<const std::byte> data) {
    while (!data.empty()) {
        const DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
        DWORD written = 0;
        if (!::WriteFile(handle(m_native), data.data(), chunk, &written, nullptr) || written == 0) {
            const DWORD code = ::GetLastError();
            m_disk_full = code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
            return std::unexpected(last_error("cannot write " + m_where));
        }
        data = data.subspan(written);
    }
    return {};
}

std::expected<void, LauncherError> File::truncate() {
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(handle(m_native), zero, nullptr, FILE_BEGIN) ||
        !::SetEndOfFile(handle(m_native))) {
        return std::unexpected(last_error("cannot empty " + m_where));
    }
    m_size = 0;
    return {};
}

std::expected<std::size_t, LauncherError> File::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
    // An offset in the OVERLAPPED structure reads a synchronous handle at that place, but leaves the
    // handle's position after the bytes read: the position is put back, so later writes land where they did.
    LARGE_INTEGER position{};
    if (!::SetFilePointerEx(handle(m_native), LARGE_INTEGER{}, &position, FILE_CURRENT)) {
        return std::unexpected(last_error("cannot read " + m_where));
    }
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffU);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD want = buffer.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buffer.size());
    const bool read = ::ReadFile(handle(m_native), buffer.data(), want, &got, &at) != 0;
    const DWORD code = read ? ERROR_SUCCESS : ::GetLastError();
    if (!::SetFilePointerEx(handle(m_native), position, nullptr, FILE_BEGIN)) {
        return std::unexpected(last_error("cannot read " + m_where));
    }
    if (!read) {
        if (code == ERROR_HANDLE_EOF) {
            return 0;
        }
        ::SetLastError(code);
        return std::unexpected(last_error("cannot read " + m_where));
    }
    return got;
}

std::expected<void, LauncherError> File::truncate_to(std::uint64_t length) {
    if (length > m_size) {
        return std::unexpected(LauncherError::io("cannot cut " + m_where + " beyond its length"));
    }
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(length);
    if (!::SetFilePointerEx(handle(m_native), at, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle(m_native))) {
        return std::unexpected(last_error("cannot cut " + m_where));
    }
    m_size = length;
    return {};
}

void File::start_write_back(std::uint64_t /*offset*/) {
    // Windows flushes each file when it is complete (flush_per_file); nothing to start early.
}

std::expected<void, LauncherError> File::flush_per_file() {
    if (m_native != -1 && !::FlushFileBuffers(handle(m_native))) {
        const DWORD code = ::GetLastError();
        m_disk_full = code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
        return std::unexpected(last_error("cannot flush " + m_where));
    }
    return {};
}

std::expected<void, LauncherError> File::flush() {
    return flush_per_file();
}

std::expected<void, LauncherError> File::close() {
    const std::intptr_t native = std::exchange(m_native, -1);
    if (native != -1 && !::CloseHandle(handle(native))) {
        return std::unexpected(last_error("cannot close " + m_where));
    }
    return {};
}

std::expected<Folder, LauncherError> Folder::open(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return std::unexpected(last_error("cannot open " + path_text(path)));
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return std::unexpected(LauncherError::io(path_text(path) + " is not a folder"));
    }
    Folder folder;
    folder.m_path = path;
    return folder;
}

void Folder::release(int /*fd*/) noexcept {
    // Folders are reached by path here; nothing is held open.
}

std::optional<FolderIdentity> Folder::identity() const {
    // Nothing is held open: the folder is what its path names.
    return identity_at(m_path);
}

std::optional<FolderIdentity> Folder::identity_at(const std::filesystem::path& path) {
    // Opened for its attributes only (a folder needs backup semantics to be opened at all); links followed.
    HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(h, &info) != 0;
    ::CloseHandle(h);
    if (!known || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return std::nullopt;
    }
    return FolderIdentity{info.dwVolumeSerialNumber,
                          (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::expected<std::optional<Folder>, LauncherError> Folder::open_folder(std::string_view name,
                                                                        FolderLinks links) const {
    const std::filesystem::path path = child(name);
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            return std::nullopt;
        }
        return std::unexpected(last_error("cannot open " + path_text(path)));
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (is_link(attributes) && links == FolderLinks::refuse)) {
        return std::nullopt;
    }
    // A followed link is entered by the system itself whenever a name below it is resolved.
    Folder folder;
    folder.m_path = path;
    return folder;
}

std::expected<Folder, LauncherError> Folder::make_folder(std::string_view name) const {
    const std::filesystem::path path = child(name);
    if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return std::unexpected(last_error("cannot create " + path_text(path)));
    }
    auto folder = open_folder(name, FolderLinks::follow);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    if (!*folder) {
        return std::unexpected(LauncherError::io(path_text(path) + " is not a folder"));
    }
    return std::move(**folder);
}

std::expected<std::vector<FolderEntry>, LauncherError> Folder::list() const {
    std::vector<FolderEntry> entries;
    WIN32_FIND_DATAW found{};
    const std::filesystem::path pattern = m_path / L"*";
    HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                       nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        if (::GetLastError() == ERROR_FILE_NOT_FOUND) {
            return entries;
        }
        return std::unexpected(last_error("cannot list " + path_text(m_path)));
    }
    do {
        const std::wstring_view wide(found.cFileName);
        if (wide == L"." || wide == L"..") {
            continue;
        }
        auto name = windows::narrow(wide);
        if (!name) {
            continue;  // not representable as UTF-8, so no manifest path names it and it cannot be reached
        }
        const DWORD attributes = found.dwFileAttributes;
        const FolderEntry::Kind kind = is_link(attributes) ? FolderEntry::Kind::other
                                       : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                                           ? FolderEntry::Kind::folder
                                           : FolderEntry::Kind::regular_file;
        entries.push_back(FolderEntry{std::move(*name), kind});
    } while (::FindNextFileW(search, &found));
    const DWORD code = ::GetLastError();
    ::FindClose(search);
    if (code != ERROR_NO_MORE_FILES) {
        return std::unexpected(
            LauncherError::from_io(std::error_code(static_cast<int>(code), std::system_category()),
                                   "cannot list " + path_text(m_path)));
    }
    return entries;
}

bool Folder::remove_file(std::string_view name) const {
    const std::filesystem::path path = child(name);
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !is_link(attributes))) {
        return false;
    }
    return remove_entry(path);
}

std::expected<void, LauncherError> Folder::rename(std::string_view from, std::string_view to) const {
    // MoveFileEx replaces a link at the target name itself, never what it points to.
    if (!::MoveFileExW(child(from).c_str(), child(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return std::unexpected(
            last_error("cannot move " + path_text(child(from)) + " to " + path_text(child(to))));
    }
    return {};
}

std::expected<std::optional<File>, LauncherError> Folder::open_existing_file(std::string_view name) const {
    const std::filesystem::path path = child(name);
    File file;
    file.m_where = path_text(path);
    HANDLE h = open_handle(path, GENERIC_READ | FILE_APPEND_DATA, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            return std::nullopt;
        }
        if (code != ERROR_ACCESS_DENIED) {
            return std::unexpected(last_error("cannot open " + file.m_where));
        }
        // A folder there cannot be opened as a file: remove it if it is empty or a link.
        remove_entry(path);
        return std::nullopt;
    }
    file.m_native = reinterpret_cast<std::intptr_t>(h);
    FILE_ATTRIBUTE_TAG_INFO info{};
    BY_HANDLE_FILE_INFORMATION names{};
    LARGE_INTEGER size{};
    // A second name (a hard link) would see every appended or emptied byte: such a file is not reused.
    if (::GetFileType(h) == FILE_TYPE_DISK &&
        ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info) &&
        !is_link(info.FileAttributes) && (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        ::GetFileInformationByHandle(h, &names) && names.nNumberOfLinks == 1 && ::GetFileSizeEx(h, &size)) {
        file.m_size = static_cast<std::uint64_t>(size.QuadPart);
        return file;
    }
    (void)file.close();
    remove_entry(path);
    return std::nullopt;
}

std::expected<File, LauncherError> Folder::create_file(std::string_view name) const {
    const std::filesystem::path path = child(name);
    File file;
    file.m_where = path_text(path);
    for (int attempt = 0; attempt < 3; ++attempt) {
        // CREATE_NEW never opens what is there; whatever it is goes first.
        HANDLE h = open_handle(path, GENERIC_READ | FILE_APPEND_DATA, CREATE_NEW);
        if (h != INVALID_HANDLE_VALUE) {
            file.m_native = reinterpret_cast<std::intptr_t>(h);
            return file;
        }
        if (::GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
        remove_entry(path);
    }
    return std::unexpected(last_error("cannot create " + file.m_where));
}

std::expected<void, FlushFailure> flush_to_disk(const std::vector<std::filesystem::path>& /*folders*/) {
    // A whole volume cannot be flushed without administrator rights, and reopening each file by name
    // collides with whoever holds it open: every file was flushed through its own handle when it was
    // complete (File::flush_per_file), and NTFS journals the renames.
    return {};
}

std::string name_key(std::string_view name) {
    // Windows compares names without regard to letter case, by its own upper-case table.
    auto wide = windows::widen(name);
    if (!wide || wide->empty()) {
        return std::string(name);
    }
    ::CharUpperBuffW(wide->data(), static_cast<DWORD>(wide->size()));
    auto folded = windows::narrow(*wide);
    return folded ? *folded : std::string(name);
}

}  // namespace vaelora::platform
