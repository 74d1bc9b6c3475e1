#include <gtest/gtest.h>

#include "download/download_job.hpp"

namespace vaelora {
namespace {

TEST(TransferChains, LinksEntriesThatWouldShareAFile) {
    const std::vector<FileEntry> files = {
        {"m/a.pak", 1, ""},      // 0
        {"m/b.pak", 1, ""},      // 1: alone
        {"m/a.bin", 1, ""},      // 2: the same temporary file as 0 (m/a.dl.tmp)
        {"other/a.pak", 1, ""},  // 3: alone, in another folder
        {"m//./a.pak", 1, ""},   // 4: the same local path as 0
        {"m/A.PAK", 1, ""},      // 5: differs from 0 only in letter case
        {"m/a.dl.tmp", 1, ""},   // 6: its local path is 0's temporary path
    };
    const auto next = transfer_chains(files, "data");
    const std::size_t none = files.size();
    // Each entry points to the next one of its group in list order.
    EXPECT_EQ(next, (std::vector<std::size_t>{2, none, 4, none, 5, 6, none}));
}

}  // namespace
}  // namespace vaelora
