// Build-time generator of the application context: embeds the application configuration (with
// the build settings substituted into its string values) and resolves the capability against
// the permission manifests into the allow-list table.
//
// usage: palv_fw_context_gen --app-config FILE --capability FILE --app-manifest FILE
//          --manifest FILE... [--set NAME=VALUE]... --out FILE.cpp

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json read_json(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  try {
    return json::parse(in);
  } catch (const json::exception& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
}

std::string hyphen(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

void substitute(json& j, const std::map<std::string, std::string>& vars) {
  if (j.is_string()) {
    auto s = j.get<std::string>();
    for (const auto& [k, v] : vars) {
      const std::string token = "${" + k + "}";
      for (auto pos = s.find(token); pos != std::string::npos; pos = s.find(token, pos + v.size()))
        s.replace(pos, token.size(), v);
    }
    if (s.find("${") != std::string::npos) throw std::runtime_error("unset build setting in " + s);
    j = s;
  } else if (j.is_structured()) {
    for (auto& item : j) substitute(item, vars);
  }
}

struct Permission {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  json scope = json::array();  // allowed entries
};

struct Manifest {
  std::string owner;       // "core:window", "opener", "" for the application
  std::string key_prefix;  // "plugin:window|", "" for the application
  std::map<std::string, Permission> permissions;
  std::map<std::string, std::vector<std::string>> sets;  // set id -> references
};

// Expands "all-allow" or a list of permission references.
std::vector<std::string> set_members(const json& value, const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  if (value.is_string() && value.get<std::string>() == "all-allow") {
    for (const auto& c : commands) out.push_back("allow-" + hyphen(c));
  } else {
    out = value.get<std::vector<std::string>>();
  }
  return out;
}

Manifest load_manifest(const json& j, bool is_app) {
  Manifest m;
  const auto commands = j.at("commands").get<std::vector<std::string>>();
  if (!is_app) {
    m.owner = j.at("key").get<std::string>();
    std::string plugin = m.owner.starts_with("core:") ? m.owner.substr(5) : m.owner;
    m.key_prefix = "plugin:" + plugin + "|";
  }
  for (const auto& c : commands) {
    m.permissions["allow-" + hyphen(c)].allow = {c};
    m.permissions["deny-" + hyphen(c)].deny = {c};
  }
  if (j.contains("permissions")) {
    for (const auto& [id, p] : j["permissions"].items()) {
      Permission perm;
      if (p.contains("commands")) perm.allow = p["commands"].get<std::vector<std::string>>();
      if (p.contains("scope")) perm.scope = p["scope"].value("allow", json::array());
      m.permissions[id] = perm;
    }
  }
  if (j.contains("default")) m.sets["default"] = set_members(j["default"], commands);
  if (j.contains("sets")) {
    for (const auto& [id, v] : j["sets"].items()) m.sets[id] = set_members(v, commands);
  }
  return m;
}

struct GrantOut {
  std::uint32_t scope_id = 0;
  bool operator==(const GrantOut&) const = default;
};

struct Resolver {
  std::map<std::string, Manifest> manifests;  // by owner ("" = application)
  std::map<std::string, std::vector<GrantOut>> keys;
  std::set<std::string> denied;
  std::map<std::string, json> global_scopes;  // plugin key -> entries
  std::vector<json> command_scopes;

  std::pair<std::string, std::string> split(const std::string& ref) const {
    const auto colon = ref.rfind(':');
    if (colon == std::string::npos) return {"", ref};
    return {ref.substr(0, colon), ref.substr(colon + 1)};
  }

  void add_permission(const Manifest& m, const Permission& p, std::uint32_t scope_id) {
    for (const auto& c : p.allow) {
      auto& grants = keys[m.key_prefix + c];
      GrantOut g{scope_id};
      if (std::find(grants.begin(), grants.end(), g) == grants.end()) grants.push_back(g);
    }
    for (const auto& c : p.deny) denied.insert(m.key_prefix + c);
    if (p.allow.empty() && !p.scope.empty()) {
      auto plugin = m.key_prefix.substr(7, m.key_prefix.size() - 8);
      auto& entries = global_scopes[plugin];
      if (entries.is_null()) entries = json::array();
      for (const auto& e : p.scope) entries.push_back(e);
    }
  }

  void resolve(const std::string& ref, std::uint32_t scope_id, int depth = 0) {
    if (depth > 16) throw std::runtime_error("permission sets nest too deep at " + ref);
    auto [owner, id] = split(ref);
    auto it = manifests.find(owner);
    if (it == manifests.end()) throw std::runtime_error("unknown permission owner in " + ref);
    const Manifest& m = it->second;
    if (auto s = m.sets.find(id); s != m.sets.end()) {
      for (const auto& member : s->second) {
        // Members without an owner belong to the manifest that lists them.
        const std::string full =
            member.find(':') == std::string::npos && !owner.empty() ? owner + ":" + member : member;
        resolve(full, scope_id, depth + 1);
      }
      return;
    }
    auto p = m.permissions.find(id);
    if (p == m.permissions.end()) throw std::runtime_error("unknown permission " + ref);
    add_permission(m, p->second, scope_id);
  }
};

std::string literal(const std::string& s) { return json(s).dump(); }

}  // namespace

int main(int argc, char** argv) try {
  std::string app_config, capability, app_manifest, out;
  std::vector<std::string> manifests;
  std::map<std::string, std::string> vars;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
      return argv[++i];
    };
    if (a == "--app-config") app_config = next();
    else if (a == "--capability") capability = next();
    else if (a == "--app-manifest") app_manifest = next();
    else if (a == "--manifest") manifests.push_back(next());
    else if (a == "--out") out = next();
    else if (a == "--set") {
      auto kv = next();
      auto eq = kv.find('=');
      if (eq == std::string::npos) throw std::runtime_error("--set needs NAME=VALUE");
      vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else {
      throw std::runtime_error("unknown argument " + a);
    }
  }
  if (app_config.empty() || capability.empty() || app_manifest.empty() || out.empty())
    throw std::runtime_error("--app-config, --capability, --app-manifest and --out are required");

  json config = read_json(app_config);
  substitute(config, vars);

  Resolver r;
  r.manifests[""] = load_manifest(read_json(app_manifest), true);
  for (const auto& path : manifests) {
    auto m = load_manifest(read_json(path), false);
    if (r.manifests.count(m.owner)) throw std::runtime_error("two manifests for " + m.owner);
    r.manifests[m.owner] = std::move(m);
  }
  const json cap = read_json(capability);
  const auto windows = cap.at("windows").get<std::vector<std::string>>();
  const bool local = cap.value("local", true);
  for (const auto& entry : cap.at("permissions")) {
    if (entry.is_string()) {
      r.resolve(entry.get<std::string>(), 0);
    } else {
      r.command_scopes.push_back(entry.value("allow", json::array()));
      r.resolve(entry.at("identifier").get<std::string>(),
                static_cast<std::uint32_t>(r.command_scopes.size()));
    }
  }
  for (const auto& d : r.denied) r.keys.erase(d);

  std::ostringstream o;
  o << "// Generated by palv_fw_context_gen. Do not edit.\n";
  o << "#include \"framework/generated_context.hpp\"\n\nnamespace {\n\n";
  o << "const std::string_view window_patterns[] = {";
  for (const auto& w : windows) o << literal(w) << ", ";
  o << "};\n\nconst palv::fw::AclGrant grants[] = {\n";
  std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> key_rows;
  std::uint32_t index = 0;
  for (const auto& [key, grants] : r.keys) {  // std::map: ordered by bytes
    key_rows.emplace_back(key, index, static_cast<std::uint32_t>(grants.size()));
    for (const auto& g : grants) {
      o << "  {window_patterns, " << (local ? "true" : "false") << ", " << g.scope_id << "u},\n";
      ++index;
    }
  }
  o << "};\n\nconst palv::fw::AclKey keys[] = {\n";
  for (const auto& [key, first, count] : key_rows)
    o << "  {" << literal(key) << ", " << first << "u, " << count << "u},\n";
  o << "};\n\n";
  o << "const palv::fw::AclScope command_scopes[] = {\n";
  for (std::size_t i = 0; i < r.command_scopes.size(); ++i)
    o << "  {" << (i + 1) << "u, " << literal(r.command_scopes[i].dump()) << "},\n";
  o << "  {0u, {}}};\n\n";
  o << "const palv::fw::AclGlobalScope global_scopes[] = {\n";
  for (const auto& [plugin, entries] : r.global_scopes)
    o << "  {" << literal(plugin) << ", " << literal(entries.dump()) << "},\n";
  o << "  {{}, {}}};\n\n}  // namespace\n\nnamespace palv::fw {\n\n";
  o << "std::string_view generated_app_config() {\n  static const char text[] = "
    << literal(config.dump()) << ";\n  return {text, sizeof(text) - 1};\n}\n\n";
  o << "const AclTable& generated_acl_table() {\n  static const AclTable table{\n"
    << "      keys, grants,\n"
    << "      std::span<const AclScope>(command_scopes, " << r.command_scopes.size() << "),\n"
    << "      std::span<const AclGlobalScope>(global_scopes, " << r.global_scopes.size() << ")};\n"
    << "  return table;\n}\n\n}  // namespace palv::fw\n";

  const std::string text = o.str();
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file << text;
  return file ? 0 : 1;
} catch (const std::exception& e) {
  std::cerr << "palv_fw_context_gen: " << e.what() << "\n";
  return 1;
}
