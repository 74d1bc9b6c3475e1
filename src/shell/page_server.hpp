#pragma once

#include <string>
#include <string_view>

#include "shell/asset_store.hpp"

namespace vaelora::shell {

// One answer to the web view for a URL it asked for.
struct PageResponse {
    int status = 200;
    std::string reason;
    std::string content_type;
    std::string body;
};

// The page's side of the window that no toolkit changes: which URLs belong to the page, where the view may
// navigate, and the answers to its requests for the page's files, each page carrying the security policy.
class PageServer {
  public:
    // `origin`: the scheme and host the page is served under, without a trailing "/" ("vaelora://app").
    PageServer(std::string origin, const AssetStore& assets);

    [[nodiscard]] std::string page_url() const { return m_origin + "/"; }
    [[nodiscard]] bool is_page_url(std::string_view uri) const;
    // The page itself and the empty documents frames start with; the view never leaves them.
    [[nodiscard]] bool may_navigate(std::string_view uri) const;

    // 200 with the file (a path that names none gets the page); 404 for a URL outside the page's origin;
    // 500 when the stored file cannot be decoded: that is a fault of the build, not a missing file.
    [[nodiscard]] PageResponse respond(std::string_view uri) const;

    [[nodiscard]] const std::string& policy() const { return m_policy; }

  private:
    std::string m_origin;
    const AssetStore& m_assets;
    std::string m_policy;
};

// The page's security policy: everything from its own origin only (scripts also by the recorded digests of
// the stored scripts), no connections elsewhere, no plug-in objects, no frames.
[[nodiscard]] std::string content_security_policy(const AssetStore& assets);

// `html` with the policy as the first element of its head, before any script of the page can run.
[[nodiscard]] std::string with_policy(std::string_view html, std::string_view policy);

}  // namespace vaelora::shell
