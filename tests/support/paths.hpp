#pragma once

#include <filesystem>
#include <string>

namespace vaelora::test {

// Where the build put its binaries (target/bin) and where the sources lie.
std::filesystem::path bin_dir();
std::filesystem::path source_dir();
// A test program built from tests/programs/<name>.cpp.
std::filesystem::path test_program(const std::string& name);

// A fresh folder below the system's temporary folder, removed with everything in it on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    // Writes `content` to the relative path, creating its folders.
    std::filesystem::path write(const std::filesystem::path& relative, const std::string& content) const;

  private:
    std::filesystem::path m_path;
};

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

}  // namespace vaelora::test
