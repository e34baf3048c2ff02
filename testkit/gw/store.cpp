/*
 * Reads and writes JSON documents and line journals as files below one folder, keeping no copy in
 * memory. Both kinds of read pass through one capped reader, which leaves `error` untouched for a
 * missing file and sets it for one it refuses. Success never clears `error`, so a caller must pass
 * an empty string to tell the two apart. Both kinds of write first check that the folder above the
 * store's own still exists, then make what is missing below it.
 */
#include "gw/store.hpp"

#include "core/data_dir.hpp"
#include "core/json.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace palv::testkit::gw {

namespace {

// The whole file, or none when it does not exist or (with `error` set) cannot be used.
std::optional<std::string> read_capped(const std::string& path, std::string& error) {
  // O_NOFOLLOW makes a symbolic link in the last part of the path an error instead of opening its
  // target. O_CLOEXEC keeps the descriptor out of programs started later.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno != ENOENT) error = "reading " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal can interrupt a read before it has any data; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Tested after every block, so an oversized file is given up at most one 64 KiB buffer past
    // the cap. A file of exactly the cap passes.
    if (text.size() > Store::max_file_bytes) {
      ::close(fd);
      error = "reading " + path + ": larger than " + std::to_string(Store::max_file_bytes) + " bytes";
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

std::optional<nlohmann::json> Store::read(const std::string& name, std::string& error) const {
  const std::string path = dir_ + "/" + name;
  auto text = read_capped(path, error);
  if (!text) return std::nullopt;
  auto parsed = parse_json(*text, JsonReadOptions{.max_depth = max_depth});
  if (!parsed) {
    error = "reading " + path + ": " + parsed.error().text();
    return std::nullopt;
  }
  // Moved, so a large document is not copied on its way into the optional.
  return std::move(parsed.value());
}

bool Store::write(const std::string& name, const nlohmann::json& value, std::string& error) const {
  const std::filesystem::path path = std::filesystem::path(dir_) / name;
  std::error_code ec;
  // Folders are made inside the data directory, never the data directory itself: one that is
  // gone was removed with its test, and making it again would keep this gw serving a
  // leftover (and fail the test's removal of it).
  const std::filesystem::path data_dir = std::filesystem::path(dir_).parent_path();
  if (!std::filesystem::is_directory(data_dir, ec)) {
    error = "saving " + path.string() + ": the data directory " + data_dir.string() + " is gone";
    return false;
  }
  // `name` may hold a sub-folder, as in "sub/x.json". The result in `ec` is not looked at, since a
  // folder that could not be made shows up as the error of the write that follows.
  std::filesystem::create_directories(path.parent_path(), ec);
  auto written = atomic_write(path, dump_json(value));
  if (!written) {
    error = "saving " + path.string() + ": " + written.error().message();
    return false;
  }
  return true;
}

// The result is ignored, so removing a file that does not exist is fine.
void Store::remove(const std::string& name) const { ::unlink((dir_ + "/" + name).c_str()); }

bool Store::append_line(const std::string& name, const std::string& line, std::string& error) const {
  const std::filesystem::path path = std::filesystem::path(dir_) / name;
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::path(dir_).parent_path(), ec)) {
    error = "appending to " + path.string() + ": the data directory is gone";
    return false;
  }
  std::filesystem::create_directories(path.parent_path(), ec);
  // O_APPEND places each write at the current end of the file. A new file is readable and writable
  // by its owner alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = "appending to " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  // The line end goes in the same buffer as the line, because read_lines takes it as the sign of a
  // complete record. `line` must hold no line end of its own, or it would be read back as several
  // records.
  const std::string entry = line + "\n";
  std::size_t done = 0;
  while (done < entry.size()) {
    ssize_t n = ::write(fd, entry.data() + done, entry.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "appending to " + path.string() + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    // A write may take only part of the entry. If 60 of 100 bytes went out, the next round sends
    // the other 40 from offset 60.
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}

std::vector<nlohmann::json> Store::read_lines(const std::string& name, std::string& error) const {
  std::vector<nlohmann::json> out;
  auto text = read_capped(dir_ + "/" + name, error);
  if (!text) return out;
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) break;  // no line end: the write was cut short
    auto parsed = parse_json(std::string_view(*text).substr(at, end - at), JsonReadOptions{.max_depth = max_depth});
    // A line that does not parse is dropped without setting `error`, and the lines after it are
    // still read.
    if (parsed) out.push_back(std::move(parsed.value()));
    at = end + 1;
  }
  return out;
}

// A sub-folder that cannot be opened, or does not exist, gives an empty list.
std::vector<std::string> Store::list(const std::string& subdir) const {
  std::vector<std::string> out;
  DIR* dir = ::opendir((dir_ + "/" + subdir).c_str());
  if (dir == nullptr) return out;
  constexpr std::string_view suffix = ".json";
  while (dirent* entry = ::readdir(dir)) {
    std::string_view file = entry->d_name;
    // The name must be longer than the suffix, so a file called just ".json" is not listed.
    if (file.size() > suffix.size() && file.substr(file.size() - suffix.size()) == suffix) {
      out.push_back(subdir + "/" + std::string(file));
    }
  }
  ::closedir(dir);
  // readdir promises no order; sorting gives callers the same order on every run.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace palv::testkit::gw
