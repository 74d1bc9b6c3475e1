#pragma once

#include <expected>
#include <string>

namespace vaelora {

// What the window shell (or the headless host) does on behalf of commands.
class ShellServices {
  public:
    virtual ~ShellServices() = default;
    // Hands a URL to the system's default handler without waiting for it; the error text on refusal.
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
    // Ends the application with `code`; callable from any thread.
    virtual void request_exit(int code) = 0;
};

}  // namespace vaelora
