/*
 * Gives tests their file locations: build and source folders fixed at compile time by macros, a
 * temporary folder that lives as long as its TempDir object, and a reader that returns a whole
 * file as a string.
 */
#include "support/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace vaelora::test {

std::filesystem::path bin_dir() {
    return VAELORA_BIN_DIR;
}
std::filesystem::path source_dir() {
    return VAELORA_SOURCE_DIR;
}
std::filesystem::path test_program(const std::string& name) {
    return bin_dir() / "test-programs" / name;
}

TempDir::TempDir() {
    // A new folder of our own under a random name (create_directory reports a taken name), private to the
    // user like mkdtemp's, on every system.
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate =
            base / ("vaelora-test-" + std::to_string(random()) + std::to_string(random()));
        std::error_code ec;
        // For a folder that already exists this returns false and leaves ec clear, so the loop
        // tries another name. A set ec, such as for a missing base folder, would only come again
        // and is thrown.
        if (std::filesystem::create_directory(candidate, ec)) {
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
            m_path = candidate;
            return;
        }
        if (ec) {
            throw std::system_error(ec, "cannot create a temporary folder");
        }
    }
    throw std::runtime_error("cannot find a free temporary folder name");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests make files read-only or unreadable; give the owner access back so that removal works.
    for (auto it = std::filesystem::recursive_directory_iterator(
             m_path, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // permissions() follows links, so without this test a link could change the mode of a file
        // outside the folder.
        if (!it->is_symlink(ec)) {
            // This comes before the iterator moves on, so a locked subfolder is opened up before
            // the walk descends into it.
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::remove_all(m_path, ec);
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative,
                                     const std::string& content) const {
    // `relative` must not be absolute: "/" would then drop m_path and write outside the folder.
    auto full = m_path / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
    return full;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace vaelora::test
