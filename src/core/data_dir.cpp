#include "core/data_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include "core/last_error.hpp"
#include "core/unique_fd.hpp"

namespace palv {
namespace {

constexpr const char* data_folder_name = "vantrel-gateway-client";
constexpr int max_temp_name_attempts = 16;
constexpr int max_aside_names = 1000;
// A writer locks its temporary right after making it; one younger than this may be in that
// instant.
constexpr auto min_stale_age = std::chrono::minutes(1);
// history/<host>/<chat>/, the deepest folder of the data directory that holds data files.
constexpr int max_folder_depth = 3;

constexpr std::string_view temp_marker = ".tmp.";

std::string unique_suffix() {
  static std::atomic<unsigned long> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::string(temp_marker) + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) +
         "." + std::to_string(rng() & 0xffffffffu);
}

Result<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{last_error()};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void, std::error_code> fsync_folder(const std::filesystem::path& folder) {
  UniqueFd dir{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return Err{last_error()};
  if (::fsync(dir.fd) != 0) return Err{last_error()};
  return {};
}

// "<name>.tmp.<pid>[.<counter>.<random>]": digits and dots after the marker.
bool is_temporary_name(std::string_view name) {
  const auto at = name.rfind(temp_marker);
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view rest = name.substr(at + temp_marker.size());
  return !rest.empty() && rest.front() != '.' &&
         rest.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Removes `path` when it is a regular file no writer holds, older than min_stale_age.
bool remove_if_stale(const std::filesystem::path& path) {
  UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (file.fd < 0) return false;
  struct stat info {};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const auto modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
  if (std::chrono::system_clock::now() - modified < min_stale_age) return false;
  if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) return false;  // a live write
  return ::unlink(path.c_str()) == 0;
}

}  // namespace

std::filesystem::path data_dir() {
  if (const char* env = std::getenv("GW_CLIENT_DATA_DIR"); env != nullptr && *env != '\0') {
    return std::filesystem::path(env);
  }
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    return std::filesystem::path(xdg) / data_folder_name;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".local" / "share" / data_folder_name;
  }
  return std::filesystem::path(".") / data_folder_name;
}

Result<void, std::error_code> atomic_write(const std::filesystem::path& target,
                                           std::string_view bytes, std::optional<mode_t> mode) {
  const std::filesystem::path folder = target.parent_path();
  const std::string name = target.filename().string();

  std::filesystem::path temp;
  UniqueFd file;
  for (int attempt = 0; attempt < max_temp_name_attempts && file.fd < 0; ++attempt) {
    temp = folder / (name + unique_suffix());
    file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file.fd < 0 && errno != EEXIST) return Err{last_error()};
  }
  if (file.fd < 0) return Err{std::make_error_code(std::errc::file_exists)};
  // Held until the temporary is renamed: what holds it is a live write, never a leftover (see
  // remove_stale_temporaries). A file system without flock leaves the age rule alone.
  (void)::flock(file.fd, LOCK_EX | LOCK_NB);

  auto fail = [&](std::error_code ec) -> Result<void, std::error_code> {
    ::close(file.fd);
    file.fd = -1;
    ::unlink(temp.c_str());
    return Err{ec};
  };

  if (auto written = write_all(file.fd, bytes); !written) return fail(written.error());
  if (mode && ::fchmod(file.fd, *mode) != 0) return fail(last_error());
  if (::fsync(file.fd) != 0) return fail(last_error());
  // Renamed while still open (and locked); the content is synced, so closing can lose nothing.
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_error());
  // The content is in place; a folder that cannot be synced does not undo it.
  (void)fsync_folder(folder);
  return {};
}

Result<void, std::error_code> create_private_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    if (part == built.root_path() || part.empty()) continue;
    if (::mkdir(built.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return Err{last_error()};
    std::error_code ec;
    if (!std::filesystem::is_directory(built, ec)) {
      return Err{ec ? ec : std::make_error_code(std::errc::not_a_directory)};
    }
  }
  return {};
}

Result<std::filesystem::path, std::error_code> move_aside(const std::filesystem::path& file,
                                                          std::string_view tag) {
  const std::string base = file.string() + "." + std::string(tag);
  for (int n = 0; n < max_aside_names; ++n) {
    const std::string aside = n == 0 ? base : base + "." + std::to_string(n);
    // link() refuses an existing name, so an earlier file set aside is never replaced.
    if (::link(file.c_str(), aside.c_str()) == 0) {
      if (::unlink(file.c_str()) != 0) {
        const auto ec = last_error();
        ::unlink(aside.c_str());
        return Err{ec};
      }
      (void)fsync_folder(file.parent_path());
      return std::filesystem::path(aside);
    }
    if (errno != EEXIST) return Err{last_error()};
  }
  return Err{std::make_error_code(std::errc::file_exists)};
}

std::size_t remove_stale_temporaries(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    // Links to folders are not followed (the iterator's default).
    std::error_code kind_ec;
    if (it.depth() >= max_folder_depth && it->is_directory(kind_ec)) it.disable_recursion_pending();
    if (is_temporary_name(it->path().filename().string()) && remove_if_stale(it->path())) ++removed;
  }
  return removed;
}

}  // namespace palv
