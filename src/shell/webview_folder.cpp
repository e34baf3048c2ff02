#include "shell/webview_folder.hpp"

#include <system_error>

#include "core/logging.hpp"
#include "shell/log_target.hpp"

namespace palv::shell {

namespace fs = std::filesystem;

void move_doubled_webview_folder(const std::filesystem::path& data_dir) {
  const fs::path folder = data_dir / "webview";
  const fs::path doubled = folder / "webview";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(doubled, ec))) return;
  for (const char* name : {"data", "cache"}) {
    const fs::path from = doubled / name;
    const fs::path to = folder / name;
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    // What the window already keeps in the new place wins; the old one then stays untouched.
    if (fs::exists(fs::symlink_status(to, ec))) continue;
    fs::rename(from, to, ec);
    if (ec) {
      PALV_WARN(log_target, "moving the page's storage out of the doubled webview folder failed; it stays there",
                {"err", ec.message()}, {"path", from});
    }
  }
  // Only an empty folder goes: anything left in it is kept.
  fs::remove(doubled, ec);
}

}  // namespace palv::shell
