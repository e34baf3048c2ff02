#include "core/data_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>

namespace palv {
namespace {

constexpr const char* data_folder_name = "vantrel-gateway-client";
constexpr int max_temp_name_attempts = 16;
constexpr int max_aside_names = 1000;

std::error_code last_error() { return {errno, std::generic_category()}; }

// A fd that closes itself.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string unique_suffix() {
  static std::atomic<unsigned long> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) +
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
  Fd dir{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return Err{last_error()};
  if (::fsync(dir.fd) != 0) return Err{last_error()};
  return {};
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
  Fd file;
  for (int attempt = 0; attempt < max_temp_name_attempts && file.fd < 0; ++attempt) {
    temp = folder / (name + unique_suffix());
    file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file.fd < 0 && errno != EEXIST) return Err{last_error()};
  }
  if (file.fd < 0) return Err{std::make_error_code(std::errc::file_exists)};

  auto fail = [&](std::error_code ec) -> Result<void, std::error_code> {
    ::close(file.fd);
    file.fd = -1;
    ::unlink(temp.c_str());
    return Err{ec};
  };

  if (auto written = write_all(file.fd, bytes); !written) return fail(written.error());
  if (mode && ::fchmod(file.fd, *mode) != 0) return fail(last_error());
  if (::fsync(file.fd) != 0) return fail(last_error());
  if (::close(file.fd) != 0) {
    file.fd = -1;
    const auto ec = last_error();
    ::unlink(temp.c_str());
    return Err{ec};
  }
  file.fd = -1;
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const auto ec = last_error();
    ::unlink(temp.c_str());
    return Err{ec};
  }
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

}  // namespace palv
