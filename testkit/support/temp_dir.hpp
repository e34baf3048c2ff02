#pragma once
// A fresh private folder for a test, removed with everything in it when the object goes.

#include <filesystem>
#include <string_view>

namespace palv::testkit {

class TempDir {
 public:
  // Makes /tmp/<prefix>-XXXXXX with mode 0700. It is /tmp rather than $TMPDIR so that the
  // paths of Unix sockets inside it stay within their 107-byte limit. Throws
  // std::runtime_error when the folder cannot be made.
  explicit TempDir(std::string_view prefix = "palv-test");
  // Gives the owner back every right on the folder first (a test may have taken them away),
  // then removes it; never throws.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace palv::testkit
