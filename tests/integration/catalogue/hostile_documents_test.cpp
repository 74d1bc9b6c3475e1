// check_updates through the headless host against a content server that sends too much.

#include <gtest/gtest.h>

#include <string>

#include "core/build_config.hpp"
#include "support/host_process.hpp"
#include "support/loopback_server.hpp"
#include "support/paths.hpp"

namespace vaelora {
namespace {

TEST(CheckUpdatesAgainstAHostileServer, OversizedAndDeepDocumentsFailInBoundedMemory) {
    test::LoopbackServer server;
    test::TempDir home;
    test::HostProcess host({{"--content-url", server.base_url()},
                            {{"VAELORA_INSTALL_DIR", (home.path() / "install").string()},
                             {"XDG_DATA_HOME", (home.path() / "xdg-data").string()},
                             {"XDG_CONFIG_HOME", (home.path() / "xdg-config").string()}}});
    const std::string platform = "/" + std::string(OS_NAME);
    auto check = [&] { return host.wait_answer(host.send("check_updates"))["error"]["message"]; };

    test::Response huge = test::Response::text(200, std::string(1024 * 1024, '1'));
    huge.repeat = 200;
    server.serve(platform + "/version.txt", huge);
    EXPECT_EQ(check(), "Network error: version.txt is larger than 4 KiB");
    // Another attempt would be sent the same body: an oversized document is asked for once.
    EXPECT_EQ(server.request_count(platform + "/version.txt"), 1U);
    const std::string descriptor = "/launcher-updates" + platform + "/latest.json";
    server.serve(descriptor, huge);
    EXPECT_EQ(host.wait_answer(host.send("check_launcher_update"))["error"]["message"],
              "Network error: latest.json is larger than 1 MiB");
    EXPECT_EQ(server.request_count(descriptor), 1U);

    // Three million open brackets under a key the manifest does not have.
    server.serve(platform + "/version.txt", test::Response::text(200, "2.0\n"));
    server.serve(platform + "/manifest.json",
                 test::Response::text(200, "{\"x\":" + std::string(3'000'000, '[')));
    EXPECT_EQ(check(), "JSON parse error: nesting deeper than 64 levels at line 1, column 70");

    EXPECT_LT(host.peak_memory(), 96U * 1024 * 1024);
}

}  // namespace
}  // namespace vaelora
