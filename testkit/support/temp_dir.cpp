/*
 * Creates a uniquely named folder and deletes its whole tree on destruction, ignoring errors
 * there.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace palv::testkit {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable buffer, which then holds the real
  // path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("making a temporary folder " + pattern + ": " +
                             std::generic_category().message(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace palv::testkit
