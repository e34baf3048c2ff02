// fs.* methods: folders under the workspace root, for the folder browser and file mentions.
#include "gw/methods.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace palv::testkit::gw {

namespace {

using asio::awaitable;
constexpr std::size_t max_search_results = 50;
// Bounds the directory entries looked at, so that a query with few matches still ends in a large
// tree.
constexpr std::size_t max_search_visits = 20000;
constexpr std::size_t max_name_bytes = 255;

struct Entry {
  std::string name;
  bool dir = false;
  bool link = false;  // a symlink: listed, never descended into by a search
};

// A folder that cannot be opened gives an empty list, so a search carries on past it. The result
// is sorted because readdir promises no order.
std::vector<Entry> read_dir(const std::string& path) {
  std::vector<Entry> out;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report a type, and for a link the type says nothing about its
    // target. stat follows the link, so a link to a folder counts as a folder and a dangling one
    // does not.
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st {};
      is_dir = ::stat((path + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(Entry{name, is_dir, e->d_type == DT_LNK});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

json listing(const Gateway& gw, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw failure(code_failed, "not a folder: " + path);
  json dirs = json::array();
  for (const auto& e : read_dir(path)) {
    if (!e.dir || e.name[0] == '.') continue;
    std::string child = (path == "/" ? "" : path) + "/" + e.name;
    dirs.push_back(json{{"name", e.name}, {"path", child}});
  }
  // Stays null at the workspace root, which is where browsing upwards ends.
  json parent;
  if (path != gw.workspace_root()) {
    auto slash = path.find_last_of('/');
    // For /srv the slash is at 0 and the substring would be empty, so the parent is given as /.
    parent = slash == 0 ? "/" : path.substr(0, slash);
  }
  return json{{"path", path}, {"parent", parent}, {"dirs", dirs}};
}


}  // namespace

namespace fs_methods {

awaitable<json> list(Call& call) {
  co_return listing(call.gw, resolve_in_root(call.gw, text_member(call.params, "path")));
}

awaitable<json> mkdir(Call& call) {
  const std::string parent = resolve_in_root(call.gw, text_member(call.params, "parent"));
  const std::string name = text_member(call.params, "name");
  // The name must be a single path component, so that the new folder lands directly in the
  // resolved parent. A zero byte is refused because c_str() would end the path there.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos || name.size() > max_name_bytes) {
    throw invalid_params("`name` must be one folder name");
  }
  const std::string path = (parent == "/" ? "" : parent) + "/" + name;
  if (::mkdir(path.c_str(), 0755) != 0) {
    throw failure(code_failed, "creating " + path + ": " + std::strerror(errno));
  }
  co_return listing(call.gw, path);
}

awaitable<json> search(Call& call) {
  Gateway& gw = call.gw;
  std::string base = text_member(call.params, "workspace_path");
  // A session takes precedence over a given workspace_path: its cwd is used, or its own
  // workspace_path when cwd is empty.
  if (const std::string id = text_member(call.params, "session_id"); !id.empty()) {
    const Session& session = gw.require(id);
    base = text_member(session.record, "cwd");
    if (base.empty()) base = text_member(session.record, "workspace_path");
  }
  if (base.empty()) throw invalid_params("`session_id` or `workspace_path` is required");
  const std::string root = resolve_in_root(gw, base);
  const std::string query = lower_text(text_member(call.params, "query"));
  json files = json::array();
  bool truncated = false;
  std::size_t visits = 0;
  // Breadth first, so that shallow files come before deep ones; dot folders and
  // dependency folders are skipped.
  std::vector<std::string> queue{""};
  for (std::size_t next = 0; next < queue.size() && !truncated; ++next) {
    // Copied, because push_back below can reallocate the queue and leave a reference dangling.
    const std::string rel = queue[next];
    for (const auto& e : read_dir(rel.empty() ? root : root + "/" + rel)) {
      // Counted before the filters, so skipped entries use up visits too. The break leaves only
      // the inner loop; truncated ends the outer one.
      if (++visits > max_search_visits) {
        truncated = true;
        break;
      }
      if (e.name[0] == '.' || e.name == "node_modules") continue;
      std::string path = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.dir) {
        // Links to folders are not followed, since one pointing back up the tree would make the
        // search go round in circles.
        if (!e.link) queue.push_back(path);
        continue;
      }
      if (!query.empty() && lower_text(path).find(query) == std::string::npos) continue;
      // Tested when a further match turns up, so exactly 50 matches are not reported as truncated,
      // while a 51st is.
      if (files.size() == max_search_results) {
        truncated = true;
        break;
      }
      files.push_back(json{{"path", path}, {"name", e.name}, {"workspace_path", root}});
    }
  }
  co_return json{{"files", files}, {"truncated", truncated}, {"workspace_path", root}};
}

}  // namespace fs_methods

}  // namespace palv::testkit::gw
