/*
 * Reads, copies, writes, renames and locks the publisher's files through the Win32 API. Content
 * passes through a short chain: a regular file is opened or a new one created, bytes move through
 * read_some and write_all, and finish_new flushes and closes before the file counts as written.
 * Replacing a file adds a rename after that, so the content is flushed before the name changes
 * hands. When a read or write fails, the error is built first and the unfinished file deleted
 * afterwards, because cleanup calls can overwrite the thread's last error code.
 */
#include "file_io.hpp"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/sha256.hpp"
#include "core/text.hpp"

// The publisher's file operations on Windows: wide paths throughout, files opened without following
// reparse points, flushed with FlushFileBuffers and renamed with MoveFileExW.
namespace vaelora::publish {

namespace {

// 1 MiB per read. The buffers of this size live in vectors on the heap, since a default Windows
// thread stack is no larger than that.
constexpr std::size_t BUFFER_SIZE = 1 << 20;

// Has to run straight after the call that failed: GetLastError holds one code per thread, and a
// later Win32 call may replace it.
LauncherError last_error(const std::string& context) {
    return LauncherError::from_io(std::error_code(static_cast<int>(GetLastError()), std::system_category()),
                                  context);
}

// Closes a handle on every way out.
class Handle {
  public:
    explicit Handle(HANDLE handle) : m_handle(handle) {}
    // The source is left with INVALID_HANDLE_VALUE, so its destructor closes nothing and the
    // handle has one owner at a time.
    Handle(Handle&& other) noexcept : m_handle(std::exchange(other.m_handle, INVALID_HANDLE_VALUE)) {}
    Handle& operator=(Handle&&) = delete;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (valid()) {
            CloseHandle(m_handle);
        }
    }
    // Both values count as invalid because Win32 is not uniform: CreateFileW reports failure with
    // INVALID_HANDLE_VALUE, other functions with null.
    [[nodiscard]] bool valid() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
    [[nodiscard]] HANDLE get() const { return m_handle; }
    // Gives up the handle before knowing whether the close worked, so the destructor cannot close
    // it twice. Unlike the destructor, it lets the caller see a failed close.
    [[nodiscard]] bool close() { return CloseHandle(std::exchange(m_handle, INVALID_HANDLE_VALUE)) != 0; }

  private:
    HANDLE m_handle;
};

// The reparse flag opens a link itself instead of its destination, and the type is then checked on
// the open handle, so what was examined is what gets read. Sharing only for reading keeps others
// from opening the file for writing, or deleting it, while the handle is open.
std::expected<Handle, LauncherError> open_regular_for_reading(const std::filesystem::path& path) {
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.valid()) {
        return std::unexpected(last_error("cannot open " + path_text(path)));
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
        return std::unexpected(last_error("cannot examine " + path_text(path)));
    }
    // A symbolic link shows up here as a reparse point. The disk check turns away devices and
    // pipes, which can also be opened by path.
    if ((tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        GetFileType(file.get()) != FILE_TYPE_DISK) {
        return std::unexpected(LauncherError::io(path_text(path) + " is not a regular file"));
    }
    return file;
}

// The count read, 0 at the end, or -1.
long long read_some(HANDLE file, char* buffer, std::size_t size) {
    // The cast is lossless for the 1 MiB buffers passed in. The wider signed return type leaves
    // room for -1 beside the whole range of DWORD counts.
    DWORD got = 0;
    if (!ReadFile(file, buffer, static_cast<DWORD>(size), &got, nullptr)) {
        return -1;
    }
    return got;
}

// Repeats until all bytes are taken, since one WriteFile call may accept fewer than asked. Empty
// input succeeds without a call.
bool write_all(HANDLE file, const char* data, std::size_t size) {
    while (size > 0) {
        // WriteFile takes a 32-bit count, so large content is cut into pieces of at most 1 GiB:
        // 2.5 GiB goes out as 1, 1 and 0.5 GiB if each piece is written in full.
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30));
        DWORD written = 0;
        if (!WriteFile(file, data, piece, &written, nullptr)) {
            return false;
        }
        // A successful write of zero bytes would make this loop run forever. Setting an error code
        // gives the caller's last_error something to report.
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

// A security descriptor that lets only the current user (and the system) at the file, for a signing key.
class OwnerOnly {
  public:
    // The constructor cannot return an error, so a failed step leaves m_descriptor null. Callers
    // must test get() before using it, because create_new takes null to mean default access, not
    // restricted access.
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return;
        }
        DWORD size = 0;
        // Called without a buffer, this fails on purpose and only stores the needed size. The
        // second call fills the buffer, and the SID it yields points into that buffer, so the
        // vector must outlive the conversion to text.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> user(size);
        LPWSTR sid_text = nullptr;
        if (size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid_text)) {
            // Protected (nothing inherited from the folder): full access for the user and the system only.
            const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid_text) + L")(A;;FA;;;SY)";
            ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &m_descriptor,
                                                                 nullptr);
            LocalFree(sid_text);
        }
        CloseHandle(token);
    }
    // The conversion function allocates the descriptor with LocalAlloc, hence LocalFree, which
    // accepts null.
    ~OwnerOnly() { LocalFree(m_descriptor); }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    [[nodiscard]] PSECURITY_DESCRIPTOR get() const { return m_descriptor; }

  private:
    PSECURITY_DESCRIPTOR m_descriptor = nullptr;
};

// CREATE_NEW makes the existence check and the creation one step, failing if the name is taken.
// Share mode 0 keeps everyone else out until the handle is closed, which also means the file
// cannot be deleted by name before then. With a null descriptor the file gets the default access,
// normally inherited from its folder.
std::expected<Handle, LauncherError> create_new(const std::filesystem::path& path,
                                                PSECURITY_DESCRIPTOR descriptor = nullptr) {
    SECURITY_ATTRIBUTES security{};
    security.nLength = sizeof security;
    security.lpSecurityDescriptor = descriptor;
    Handle file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return std::unexpected(last_error("cannot create " + path_text(path)));
    }
    return file;
}

// The flush must come before the close, as it needs the open handle. After a failed flush the
// handle is still open, after a failed close it is already given up, so callers check valid()
// before closing again.
std::expected<void, LauncherError> finish_new(Handle& file, const std::filesystem::path& path) {
    if (!FlushFileBuffers(file.get())) {
        return std::unexpected(last_error("cannot flush " + path_text(path)));
    }
    if (!file.close()) {
        return std::unexpected(last_error("cannot close " + path_text(path)));
    }
    return {};
}

void remove_quietly(const std::filesystem::path& path) {
    DeleteFileW(path.c_str());
}

}  // namespace

// In process 4242, latest.json becomes latest.json.publish-4242.tmp in the same folder. The
// process id keeps concurrent processes from using the same temporary name, but two calls for one
// target within a process do share it.
std::filesystem::path temporary_path(const std::filesystem::path& target) {
    auto name = target.filename();
    name += ".publish-" + std::to_string(GetCurrentProcessId()) + ".tmp";
    return target.parent_path() / name;
}

// The observer gets a view into a buffer that the next read overwrites, so it must copy what it
// wants to keep. An empty file yields size 0 and the digest of no bytes, without a call to the
// observer.
std::expected<FileDigest, LauncherError> hash_file(const std::filesystem::path& path,
                                                   const ByteObserver& observe) {
    auto file = open_regular_for_reading(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    std::vector<char> buffer(BUFFER_SIZE);
    Sha256 digest;
    FileDigest out;
    while (true) {
        const long long n = read_some(file->get(), buffer.data(), buffer.size());
        if (n < 0) {
            return std::unexpected(last_error("cannot read " + path_text(path)));
        }
        if (n == 0) {
            break;
        }
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        if (observe) {
            observe(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        }
        out.size += static_cast<std::uint64_t>(n);
    }
    out.sha256 = digest.hex_final();
    return out;
}

std::expected<FileDigest, LauncherError> copy_and_hash(const std::filesystem::path& source,
                                                       const std::filesystem::path& target,
                                                       const ByteObserver& observe) {
    auto in = open_regular_for_reading(source);
    if (!in) {
        return std::unexpected(in.error());
    }
    auto out = create_new(target);
    // Returning here skips the cleanup below, so a target that already existed is not deleted.
    if (!out) {
        return std::unexpected(out.error());
    }
    // The lambda funnels each failure after creation to one cleanup point. The observer sees a
    // block before it is written, so when the copy fails it may have seen bytes that never reached
    // the target.
    auto copied = [&]() -> std::expected<FileDigest, LauncherError> {
        std::vector<char> buffer(BUFFER_SIZE);
        Sha256 digest;
        FileDigest result;
        while (true) {
            const long long n = read_some(in->get(), buffer.data(), buffer.size());
            if (n < 0) {
                return std::unexpected(last_error("cannot read " + path_text(source)));
            }
            if (n == 0) {
                break;
            }
            const auto size = static_cast<std::size_t>(n);
            digest.update(std::string_view(buffer.data(), size));
            if (observe) {
                observe(std::string_view(buffer.data(), size));
            }
            if (!write_all(out->get(), buffer.data(), size)) {
                return std::unexpected(last_error("cannot write " + path_text(target)));
            }
            result.size += size;
        }
        if (auto done = finish_new(*out, target); !done) {
            return std::unexpected(done.error());
        }
        result.sha256 = digest.hex_final();
        return result;
    }();
    if (!copied) {
        // The target was opened without sharing, so DeleteFileW would fail while this handle is
        // open.
        if (out->valid()) {
            (void)out->close();
        }
        remove_quietly(target);
    }
    return copied;
}

std::expected<void, LauncherError> write_file_replacing(const std::filesystem::path& target,
                                                        std::string_view content) {
    const auto temporary = temporary_path(target);
    // Clears a leftover from an earlier run that had the same process id; create_new would refuse
    // the existing name.
    remove_quietly(temporary);
    // The file handle is local to the lambda and therefore closed by the time the temporary file
    // is deleted below. The target stays untouched until the final rename.
    auto written = [&]() -> std::expected<void, LauncherError> {
        auto file = create_new(temporary);
        if (!file) {
            return std::unexpected(file.error());
        }
        if (!write_all(file->get(), content.data(), content.size())) {
            return std::unexpected(last_error("cannot write " + path_text(temporary)));
        }
        if (auto done = finish_new(*file, temporary); !done) {
            return done;
        }
        return rename_into_place(temporary, target);
    }();
    if (!written) {
        remove_quietly(temporary);
    }
    return written;
}

std::expected<void, LauncherError> write_new_file(const std::filesystem::path& path, std::string_view content,
                                                  Readers readers) {
    // The descriptor is given to CreateFileW itself, so the restriction holds from the moment the
    // file exists instead of being added later. The optional keeps it alive across that call.
    std::optional<OwnerOnly> owner_only;
    if (readers == Readers::owner_only) {
        owner_only.emplace();
        if (owner_only->get() == nullptr) {
            return std::unexpected(last_error("cannot restrict access to " + path_text(path)));
        }
    }
    auto file = create_new(path, owner_only ? owner_only->get() : nullptr);
    if (!file) {
        return std::unexpected(file.error());
    }
    auto written = [&]() -> std::expected<void, LauncherError> {
        if (!write_all(file->get(), content.data(), content.size())) {
            return std::unexpected(last_error("cannot write " + path_text(path)));
        }
        return finish_new(*file, path);
    }();
    if (!written) {
        if (file->valid()) {
            (void)file->close();
        }
        remove_quietly(path);
    }
    return written;
}

// Looks for an access-allowed entry that grants reading to someone other than the exempt accounts,
// and stops at the first one. A list with no entries lets nobody in and gives false, unlike a
// missing list.
std::expected<bool, LauncherError> readable_by_others(const std::filesystem::path& path) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                               nullptr, &dacl, nullptr, &descriptor);
    // This function returns its error code directly, so GetLastError is not used.
    if (status != ERROR_SUCCESS) {
        return std::unexpected(
            LauncherError::from_io(std::error_code(static_cast<int>(status), std::system_category()),
                                   "cannot open the signing key " + path_text(path)));
    }
    // No access list at all lets everyone in.
    bool shared = dacl == nullptr;
    for (DWORD i = 0; !shared && i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        if (!GetAce(dacl, i, &raw)) {
            continue;
        }
        const auto* header = static_cast<ACE_HEADER*>(raw);
        // Inherit-only entries are meant for children and do not apply to the object that carries
        // them.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
            continue;
        }
        const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        // Generic rights are tested too, since an entry may hold them without their being mapped
        // to file rights.
        constexpr ACCESS_MASK READING = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
        if ((ace->Mask & READING) == 0) {
            continue;
        }
        // The SID is stored inline at the end of the entry, and SidStart is merely its first
        // DWORD, so its address serves as the SID pointer.
        auto* sid = const_cast<DWORD*>(&ace->SidStart);
        // The owner, the system and the administrators may always read a user's files.
        shared =
            !(EqualSid(sid, owner) || IsWellKnownSid(sid, WinLocalSystemSid) ||
              IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinCreatorOwnerSid));
    }
    // The owner and dacl pointers lead into this one allocation, so it is freed only after the
    // loop and they are not freed themselves.
    LocalFree(descriptor);
    return shared;
}

std::expected<void, LauncherError> rename_into_place(const std::filesystem::path& from,
                                                     const std::filesystem::path& target) {
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy
    // that readers could catch half done.
    if (!MoveFileExW(from.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return std::unexpected(last_error("cannot rename " + path_text(from) + " to " + path_text(target)));
    }
    return {};
}

// MoveFileExW with MOVEFILE_WRITE_THROUGH has already made the rename durable; Windows has no separate flush
// of a folder's entries.
std::expected<void, LauncherError> sync_folder(const std::filesystem::path& /*folder*/) {
    return {};
}

std::expected<TreeLock, LauncherError> TreeLock::acquire(const std::filesystem::path& lock_file) {
    // Read and write sharing lets a second publisher open the file and reach LockFileEx, where it
    // gets the specific message below. OPEN_ALWAYS creates the lock file on first use, and it
    // stays behind afterwards; the lock, not the file's existence, marks the tree as busy.
    HANDLE file =
        CreateFileW(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::unexpected(last_error("cannot open " + path_text(lock_file)));
    }
    // The zeroed structure sets the start at offset 0, and the two MAXDWORD counts stretch the
    // range past any real file size. Locking beyond the end is allowed, so an empty file works.
    OVERLAPPED whole{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                    &whole)) {
        // Saved first, because CloseHandle may change the last error.
        const DWORD error = GetLastError();
        CloseHandle(file);
        if (error == ERROR_LOCK_VIOLATION) {
            return std::unexpected(LauncherError::other("another vaelora-publish is writing this tree (" +
                                                        path_text(lock_file) + " is locked)"));
        }
        return std::unexpected(
            LauncherError::from_io(std::error_code(static_cast<int>(error), std::system_category()),
                                   "cannot lock " + path_text(lock_file)));
    }
    return TreeLock(reinterpret_cast<std::intptr_t>(file));
}

// -1 is the integer form of INVALID_HANDLE_VALUE and tells the destructor to do nothing, so moving
// the lock out of acquire does not release it.
TreeLock::TreeLock(TreeLock&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}

// Closing the handle releases the lock.
TreeLock::~TreeLock() {
    if (m_handle != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    }
}

}  // namespace vaelora::publish
