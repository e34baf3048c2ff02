/*
 * Turns a static table of command keys and grants into an object that answers whether a caller may
 * run a command, and with which scopes. compile tests the table and parses its scope JSON once;
 * check then finds the key by binary search, matches each of its grants against the caller and
 * gathers scopes, relying on the order and ids that compile tested.
 */
#include "framework/acl.hpp"

#include <algorithm>

namespace palv::fw {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with one backtrack point: linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Remembers the star and where its run starts, taking the run as empty at first. On a later
      // mismatch the run grows by one: "a*c" on "abcc" restarts at 'b', then at the last 'c', and
      // matches.
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<Acl, std::string> Acl::compile(const AclTable& table) {
  Acl acl;
  // Copies only the spans, so the arrays and strings behind the table must outlive the Acl.
  acl.table_ = table;
  for (std::size_t i = 0; i < table.keys.size(); ++i) {
    const auto& k = table.keys[i];
    if (i > 0 && !(table.keys[i - 1].key < k.key))
      return err("allow-list keys are not sorted and unique at " + std::string(k.key));
    if (k.count == 0 || k.first + k.count > table.grants.size())
      return err("allow-list grants out of range for " + std::string(k.key));
  }
  for (const auto& g : table.grants) {
    if (g.windows.empty()) return err("allow-list grant without a window pattern");
    for (auto w : g.windows)
      if (w.empty()) return err("allow-list window pattern is empty");
  }
  std::uint32_t max_id = 0;
  for (const auto& s : table.command_scopes) max_id = std::max(max_id, s.id);
  // One slot for each id up to the highest: ids 1 and 4 give four slots, and 2 and 3 stay empty
  // arrays. Id 0 is refused below before `s.id - 1` could wrap.
  acl.command_scopes_.assign(max_id, nlohmann::json::array());
  try {
    for (const auto& s : table.command_scopes) {
      auto j = nlohmann::json::parse(s.allow_json);
      if (s.id == 0 || !j.is_array()) return err("allow-list command scope is malformed");
      acl.command_scopes_[s.id - 1] = std::move(j);
    }
    for (const auto& s : table.global_scopes) {
      auto j = nlohmann::json::parse(s.allow_json);
      if (!j.is_array()) return err("allow-list global scope is malformed");
      acl.global_scopes_.emplace_back(std::string(s.plugin), std::move(j));
    }
  } catch (const nlohmann::json::exception& e) {
    return err(std::string("allow-list scope: ") + e.what());
  }
  for (const auto& g : table.grants) {
    if (g.scope_id > acl.command_scopes_.size()) return err("allow-list grant names an unknown scope");
  }
  return acl;
}

const AclKey* Acl::find(std::string_view key) const {
  auto it = std::lower_bound(table_.keys.begin(), table_.keys.end(), key,
                             [](const AclKey& k, std::string_view v) { return k.key < v; });
  if (it == table_.keys.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<Acl::Granted> Acl::check(std::string_view key, const Caller& caller) const {
  const AclKey* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  Granted granted;
  // Kept apart from `scopes`, since a matching grant without a scope still allows the call.
  bool any = false;
  for (std::uint32_t i = entry->first; i < entry->first + entry->count; ++i) {
    const auto& g = table_.grants[i];
    if (g.local_only && !caller.is_local) continue;
    const bool window_ok = std::any_of(g.windows.begin(), g.windows.end(), [&](std::string_view w) {
      return glob_match(w, caller.window_label);
    });
    if (!window_ok) continue;
    any = true;
    if (g.scope_id != 0) {
      for (const auto& e : command_scopes_[g.scope_id - 1]) granted.scopes.push_back(e);
    }
  }
  if (!any) return std::nullopt;
  constexpr std::string_view plugin_prefix = "plugin:";
  if (key.starts_with(plugin_prefix)) {
    auto rest = key.substr(plugin_prefix.size());
    // For "plugin:opener|open", `rest` is "opener|open" and `owner` is "opener". Without a bar,
    // the whole rest is the owner.
    auto owner = rest.substr(0, rest.find('|'));
    for (const auto& [plugin, entries] : global_scopes_) {
      if (plugin == owner)
        for (const auto& e : entries) granted.scopes.push_back(e);
    }
  }
  return granted;
}

std::vector<std::string_view> Acl::keys() const {
  std::vector<std::string_view> out;
  out.reserve(table_.keys.size());
  for (const auto& k : table_.keys) out.push_back(k.key);
  return out;
}

std::size_t Acl::grant_count(std::string_view key) const {
  const AclKey* k = find(key);
  // Counts grants for any caller; compile refuses a key with none, so 0 means the key is unknown.
  return k ? k->count : 0;
}

}  // namespace palv::fw
