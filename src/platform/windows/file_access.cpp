#include "platform/file_access.hpp"

#include "platform/windows/text.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/text.hpp"
#include "platform/folder.hpp"

// Access rules on Windows: a private file gets an access list of its own (its user and the system), and a
// file is shared when its list lets in anyone but its owner, the system and the administrators.
namespace vaelora::platform {

namespace {

LauncherError system_error(DWORD code, const std::string& context) {
    return LauncherError::from_io(std::error_code(static_cast<int>(code), std::system_category()), context);
}

// A security descriptor that lets only the current user (and the system) at the file.
class OwnerOnly {
  public:
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return;
        }
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> user(size);
        LPWSTR sid_text = nullptr;
        if (size > 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
            ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid_text)) {
            // Protected (nothing inherited from the folder): full access for the user and the system only.
            const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid_text) + L")(A;;FA;;;SY)";
            ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                   &m_descriptor, nullptr);
            ::LocalFree(sid_text);
        }
        ::CloseHandle(token);
    }
    ~OwnerOnly() { ::LocalFree(m_descriptor); }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    [[nodiscard]] PSECURITY_DESCRIPTOR get() const { return m_descriptor; }

  private:
    PSECURITY_DESCRIPTOR m_descriptor = nullptr;
};

// Whether an allowed entry of an access list lets someone read who is not the owner, the system or the
// administrators (who may always read a user's files).
bool lets_others_read(void* raw, PSID owner) {
    const auto* header = static_cast<ACE_HEADER*>(raw);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
        return false;
    }
    const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    constexpr ACCESS_MASK READING = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
    if ((ace->Mask & READING) == 0) {
        return false;
    }
    auto* sid = const_cast<DWORD*>(&ace->SidStart);
    return !(::EqualSid(sid, owner) || ::IsWellKnownSid(sid, WinLocalSystemSid) ||
             ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || ::IsWellKnownSid(sid, WinCreatorOwnerSid));
}

}  // namespace

std::expected<File, LauncherError> File::create_new(const std::filesystem::path& path, Readers readers) {
    File file;
    file.m_where = path_text(path);
    // A private file never exists readable by others, not even for a moment: its access list comes with it.
    std::optional<OwnerOnly> owner_only;
    if (readers == Readers::owner_only) {
        owner_only.emplace();
        if (owner_only->get() == nullptr) {
            return std::unexpected(
                system_error(::GetLastError(), "cannot restrict access to " + file.m_where));
        }
    }
    SECURITY_ATTRIBUTES security{};
    security.nLength = sizeof security;
    security.lpSecurityDescriptor = owner_only ? owner_only->get() : nullptr;
    // CREATE_NEW fails on anything at the name, a link included, so nothing is written through one.
    HANDLE h =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return std::unexpected(system_error(::GetLastError(), "cannot create " + file.m_where));
    }
    file.m_native = reinterpret_cast<std::intptr_t>(h);
    return file;
}

std::expected<bool, LauncherError> readable_by_others(const std::filesystem::path& path) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                                 OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                 &owner, nullptr, &dacl, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) {
        return std::unexpected(system_error(status, "cannot open " + path_text(path)));
    }
    // No access list at all lets everyone in.
    bool shared = dacl == nullptr;
    for (DWORD i = 0; !shared && i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        shared = ::GetAce(dacl, i, &raw) && lets_others_read(raw, owner);
    }
    ::LocalFree(descriptor);
    return shared;
}

}  // namespace vaelora::platform
