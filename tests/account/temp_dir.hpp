/*
 * Gives a test a scratch folder tied to an object's lifetime, with helpers that write and read
 * whole files as raw bytes.
 */
#pragma once
// A fresh folder under the system's temporary directory, removed with the fixture.

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace palv::account::testing {

class TempDir {
 public:
  // The random number in the name keeps runs side by side apart; a failure to create the folder
  // throws.
  TempDir() {
    std::mt19937_64 seeded(std::random_device{}());
    path_ = std::filesystem::temp_directory_path() / ("palv-account-" + std::to_string(seeded()));
    std::filesystem::create_directories(path_);
  }
  // Owner rights are added back first because a test may have removed them, which would block
  // deletion. The error_code overloads keep the destructor from throwing.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the same folder a second time, possibly while the other object still uses
  // it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Pass a relative name: an absolute one would replace the folder's path.
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that can't be opened reads as an empty string, the same as an empty file.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace palv::account::testing
