#pragma once
// The resolved allow-list: command key → grants. A key is the bare command name for the
// application's commands and "plugin:<key>|<command>" for plug-in commands. The table is
// generated when the program is built; Acl compiles it once and checks every call against it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "framework/command.hpp"

namespace palv::fw {

struct AclGrant {
  std::span<const std::string_view> windows;  // glob patterns over the window label
  bool local_only = true;                     // only the application's own page
  std::uint32_t scope_id = 0;                 // command scope; 0 = none
};
struct AclKey {
  std::string_view key;
  std::uint32_t first = 0;  // index of the first grant
  std::uint32_t count = 0;
};
struct AclScope {
  std::uint32_t id = 0;
  std::string_view allow_json;  // JSON array of allowed entries
};
struct AclGlobalScope {
  std::string_view plugin;      // the plug-in key as used in command keys ("opener")
  std::string_view allow_json;  // JSON array of allowed entries
};
struct AclTable {
  std::span<const AclKey> keys;  // sorted by their bytes
  std::span<const AclGrant> grants;
  std::span<const AclScope> command_scopes;
  std::span<const AclGlobalScope> global_scopes;
};

// Glob match over a whole text: '*' any run of characters, '?' any one character.
bool glob_match(std::string_view pattern, std::string_view text);

class Acl {
 public:
  // Checks the table: sorted unique keys, grants in range, patterns non-empty, scope JSON arrays.
  static Result<Acl, std::string> compile(const AclTable& table);

  struct Granted {
    std::vector<nlohmann::json> scopes;  // matching grants' command scopes, then the global scope
  };
  // The grant for `key` from `caller`, or nothing when the call is refused.
  std::optional<Granted> check(std::string_view key, const Caller& caller) const;

  std::vector<std::string_view> keys() const;
  std::size_t grant_count(std::string_view key) const;

 private:
  const AclKey* find(std::string_view key) const;
  AclTable table_;
  std::vector<nlohmann::json> command_scopes_;  // by scope id - 1
  std::vector<std::pair<std::string, nlohmann::json>> global_scopes_;
};

}  // namespace palv::fw
