#include "tools/ssh_config.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/data_dir.hpp"
#include "core/file_read.hpp"
#include "core/text.hpp"

namespace palv::tools {
namespace {

namespace fs = std::filesystem;

// Far above any hand-written config.
constexpr std::size_t max_ssh_config_bytes = 4u << 20;

std::string os_error(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

Result<fs::path> ssh_dir() {
  const char* home = std::getenv("HOME");
  std::string folder = home != nullptr ? home : "";
  if (folder.empty() || folder.front() != '/') {
    folder.clear();
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      folder = found->pw_dir;
    }
  }
  if (folder.empty()) return err("no home directory");
  return fs::path(folder) / ".ssh";
}

std::string without_include_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::size_t len = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view piece = text.substr(0, len);
    if (trim_white_space(piece) != ssh_include_line) out.append(piece);
    text.remove_prefix(len);
  }
  return out;
}

Status uninstall_editor_ssh_config(const fs::path& ssh) {
  const fs::path config = ssh / "config";
  // Read without waiting and within a cap: a FIFO there would hold the command for ever, and
  // a link to an endless device would fill the memory.
  auto old_text = read_file_capped(config, max_ssh_config_bytes);
  if (!old_text && old_text.error().fault != FileReadFault::missing) {
    return err(file_read_error_text(old_text.error(), max_ssh_config_bytes));
  }
  if (old_text) {
    if (!is_valid_utf8(*old_text)) return err("stream did not contain valid UTF-8");
    const std::string new_text = without_include_lines(*old_text);
    if (new_text != *old_text) {
      // A config that is a link stays one: the file it names is rewritten beside itself.
      std::error_code ec;
      const fs::path target = fs::canonical(config, ec);
      if (ec) return err(ec.message());
      struct stat st {};
      if (::stat(target.c_str(), &st) != 0) return err(os_error(errno));
      // The temporary beside it is created exclusively under a name of its own, so that no
      // file or link already lying there is written through; it has the old file's mode
      // before it replaces it, so a mode that cannot be set leaves the old file as it was.
      if (auto written = atomic_write(target, new_text, st.st_mode & 07777); !written) {
        return err(os_error(written.error().value()));
      }
    }
  }
  const fs::path managed = ssh / std::string(ssh_managed_file);
  if (::unlink(managed.c_str()) != 0 && errno != ENOENT) return err(os_error(errno));
  return {};
}

}  // namespace palv::tools
