// skills.* and skills.mcp_*: the skills and MCP servers this machine shares with its agents.
#include "gw/methods.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace palv::testkit::gw {

namespace {

using asio::awaitable;
// This path only goes into replies, as the `dir` of links and targets; the handlers below never
// open it.
constexpr const char* skills_dir = "~/.echo/skills";
// 1 MiB, 1048576 bytes. A file of exactly this size is still taken.
constexpr std::size_t max_skill_file_bytes = 1u << 20;
constexpr std::size_t max_found = 100;

// The reference points into the gateway's own state, so callers edit the state in place and call
// state_changed() themselves afterwards. A member that is missing or not an object is replaced by
// an empty object, so callers can index it at once. Holding one bucket while asking for another
// works because nlohmann's default object is a std::map, where an insert leaves other references
// valid.
json& bucket(Gateway& gw, const char* name) {
  json& skills = gw.state()["skills"];
  if (!skills.is_object()) skills = json::object();
  json& b = skills[name];
  if (!b.is_object()) b = json::object();
  return b;
}

json list_reply(Gateway& gw) {
  json skills = json::array();
  for (auto& [name, s] : bucket(gw, "managed").items()) {
    // Every field is read with a default, so a record that lacks some of them is still listed.
    skills.push_back(json{{"name", name}, {"description", s.value("description", "")}, {"source", s.value("source", json())},
                          {"hash", s.value("hash", "")}, {"updated_at", s.value("updated_at", 0.0)},
                          {"links", json::array({{{"dir", skills_dir}, {"state", "linked"}}})}});
  }
  json removed = json::array();
  // Here the value is the deletion time itself, a plain number, not a record as in the managed
  // bucket.
  for (auto& [name, at] : bucket(gw, "removed").items()) removed.push_back(json{{"name", name}, {"deleted_at", at}});
  return json{{"skills", skills},
              {"removed", removed},
              {"targets", json::array({{{"dir", skills_dir}, {"agents", json::array({"echo"})}}})},
              {"unmanaged", json::array()},
              {"agent_skills", json::array()},
              {"unsupported", json::array()}};
}

// Applies a skill when it is newer than what this machine holds (or removed it earlier).
bool apply_skill(Gateway& gw, const std::string& name, json skill) {
  json& managed = bucket(gw, "managed");
  const double at = skill.value("updated_at", 0.0);
  // Only a strictly newer copy wins. With 2000 held, an incoming 1999 is refused and another 2000
  // replaces it.
  if (managed.contains(name) && managed[name].value("updated_at", 0.0) > at) return false;
  json& removed = bucket(gw, "removed");
  // The type is tested first because get<double>() throws on a value that is not a number. A
  // removal at 3000 blocks a skill dated 2500 but lets one dated 3000 through.
  if (removed.contains(name) && removed[name].is_number() && removed[name].get<double>() > at) return false;
  // Dropping the removal mark keeps a name from being listed as both managed and removed.
  removed.erase(name);
  managed[name] = std::move(skill);
  gw.state_changed();
  return true;
}

// None stands for both a file that cannot be opened and one past the cap; callers skip the folder
// in either case.
std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the cap is asked for, so a file that is too long shows itself without being
  // read whole: one of 1048576 bytes passes, while a longer one yields 1048577 and is refused.
  std::string text(max_skill_file_bytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer leaves the stream in a failed state, yet gcount() still tells
  // how many bytes arrived.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > max_skill_file_bytes) return std::nullopt;
  return text;
}

// The description line of a SKILL.md ("description: ..." in its front matter).
std::string description_of(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The key is 12 characters long and must start the line. For "description: Draws charts" the
    // search from index 12 stops at 13, the D. The first such line wins, wherever it stands in the
    // text.
    if (line.rfind("description:", 0) == 0) return line.substr(line.find_first_not_of(' ', 12));
  }
  // An empty result means that no line had the key; fetch turns it into a `problem` for the user.
  return {};
}

// Jobs live in process memory, apart from gw.state(), so they are gone after a restart. fetch adds
// them, fetch_status lists them and install looks them up by id.
std::vector<json>& fetch_jobs() {
  static std::vector<json> jobs;
  return jobs;
}

// Turns the stored map of agent to state into the array form used in replies. The index on a const
// value needs `links` to exist, which mcp_add ensures by writing it with every record.
json server_links(const json& server) {
  json links = json::array();
  if (server["links"].is_object()) {
    for (auto& [agent, state] : server["links"].items()) links.push_back(json{{"agent", agent}, {"state", state}});
  }
  return links;
}

}  // namespace

namespace skill_methods {

awaitable<json> list(Call& call) { co_return list_reply(call.gw); }

awaitable<json> export_skill(Call& call) {
  const std::string name = text_member(call.params, "name");
  json& managed = bucket(call.gw, "managed");
  // Looked up before indexing, since operator[] on a non-const object would add a null skill under
  // the unknown name.
  if (!managed.contains(name)) throw failure(code_not_found, "no such skill: " + name);
  const json& s = managed[name];
  co_return json{{"name", name}, {"hash", s.value("hash", "")}, {"updated_at", s.value("updated_at", 0.0)},
                 {"source", s.value("source", json())}, {"files", s.value("files", json::array())}};
}

// Files pile up over several calls with the same name and hash until commit takes them all. A file
// sent twice is kept twice.
awaitable<json> stage(Call& call) {
  json& staged = bucket(call.gw, "staged");
  // Name "charts" with hash "ab12" gives "charts|ab12", so two versions of one skill can be staged
  // side by side.
  const std::string key = text_member(call.params, "name") + "|" + text_member(call.params, "hash");
  if (!staged[key].is_array()) staged[key] = json::array();
  for (const auto& file : call.params["files"]) staged[key].push_back(file);
  call.gw.state_changed();
  co_return json();
}

awaitable<json> commit(Call& call) {
  const std::string name = text_member(call.params, "name");
  const std::string hash = text_member(call.params, "hash");
  json& staged = bucket(call.gw, "staged");
  const std::string key = name + "|" + hash;
  // Copied before the erase below removes the original. With nothing staged, the commit goes on
  // with an empty file list.
  json files = staged.contains(key) ? staged[key] : json::array();
  // The staged set is used up whether or not apply_skill then accepts the skill.
  staged.erase(key);
  std::string description;
  for (const auto& f : files) {
    if (f.value("path", "") == "SKILL.md") description = description_of(f.value("data", ""));
  }
  bool applied = apply_skill(call.gw, name,
                             json{{"hash", hash}, {"updated_at", call.params.value("updated_at", 0.0)},
                                  {"source", call.params.value("source", json())}, {"files", files},
                                  {"description", description}});
  co_return json{{"applied", applied}};
}

awaitable<json> remove(Call& call) {
  const std::string name = text_member(call.params, "name");
  // Without `deleted_at`, the removal counts as happening now.
  const double at = call.params.value("deleted_at", static_cast<double>(now_ms()));
  json& managed = bucket(call.gw, "managed");
  // The same time rule as in apply_skill: a skill updated at 5000 survives a removal dated 4000
  // but not one dated 5000. An unknown name counts as applied too, so that its removal mark is
  // kept and blocks older copies arriving later.
  bool applied = !managed.contains(name) || managed[name].value("updated_at", 0.0) <= at;
  if (applied) {
    managed.erase(name);
    bucket(call.gw, "removed")[name] = at;
    call.gw.state_changed();
  }
  co_return json{{"applied", applied}};
}

// The whole fetch runs inside this call, so the job in the reply has already succeeded or failed.
// Trouble with the source is reported in the job, not thrown to the caller.
awaitable<json> fetch(Call& call) {
  Gateway& gw = call.gw;
  const std::string source = text_member(call.params, "source");
  json job{{"id", gw.new_id("f")}, {"source", source}, {"state", "running"}, {"error", nullptr}, {"found", json::array()}};
  // This gateway has no network: only folders on this machine can be fetched.
  if (source.empty() || (source[0] != '/' && source[0] != '~')) {
    job["state"] = "failed";
    job["error"] = "this machine cannot reach " + source + "; give a folder path instead";
  } else {
    try {
      const std::string root = resolve_in_root(gw, source);
      json found = json::array();
      // The root comes first, so a path that is itself a skill folder is found as well as a folder
      // of skills.
      std::vector<std::string> dirs{root};
      DIR* top = ::opendir(root.c_str());
      // A root that cannot be listed is not an error here: only the root itself is then tried.
      if (top != nullptr) {
        while (dirent* e = ::readdir(top)) {
          // The dot test also drops "." and "..". Plain files are added too, and fall out below
          // because no SKILL.md can be opened beneath them.
          if (e->d_name[0] != '.') dirs.push_back(root + "/" + e->d_name);
        }
        ::closedir(top);
      }
      for (const auto& dir : dirs) {
        // readdir gives no fixed order, so past 100 finds it is not defined which folders are left
        // out.
        if (found.size() >= max_found) break;
        auto text = read_small_file(dir + "/SKILL.md");
        if (!text) continue;
        // The folder name becomes the skill name: "/home/a/charts" gives "charts".
        std::string name = dir.substr(dir.find_last_of('/') + 1);
        std::string description = description_of(*text);
        found.push_back(json{{"path", dir}, {"name", name}, {"description", description},
                             {"problem", description.empty() ? json("SKILL.md has no description") : json()}});
      }
      job["state"] = "succeeded";
      job["found"] = found;
    } catch (const Failure& f) {
      job["state"] = "failed";
      job["error"] = f.error.value("message", "the folder cannot be read");
    }
  }
  fetch_jobs().push_back(job);
  co_return json{{"job", job}};
}

awaitable<json> fetch_status(Call&) {
  json jobs = json::array();
  for (const auto& j : fetch_jobs()) jobs.push_back(j);
  co_return json{{"jobs", jobs}};
}

// Installs only folders that the named job found. A path that is not in its list matches nothing
// and is passed over without an error.
awaitable<json> install(Call& call) {
  const std::string job_id = text_member(call.params, "job_id");
  const json* job = nullptr;
  for (const auto& j : fetch_jobs()) {
    // The pointer goes into the shared vector, where a push_back could move the elements. It stays
    // good because nothing below adds a job or suspends.
    if (j.value("id", "") == job_id) job = &j;
  }
  if (job == nullptr) throw failure(code_not_found, "no such fetch: " + job_id);
  for (const auto& path : call.params["paths"]) {
    if (!path.is_string()) continue;
    for (const auto& f : (*job)["found"]) {
      if (f["path"] != path) continue;
      // Read again, because the job keeps the path, name and description but not the text. A file
      // that has gone since the fetch is skipped.
      auto text = read_small_file(path.get<std::string>() + "/SKILL.md");
      if (!text) continue;
      json files = json::array({{{"path", "SKILL.md"}, {"data", *text}}});
      apply_skill(call.gw, f.value("name", ""),
                  json{{"hash", std::to_string(std::hash<std::string>{}(*text))}, {"updated_at", static_cast<double>(now_ms())},
                       {"source", (*job)["source"]}, {"files", files}, {"description", f.value("description", "")}});
    }
  }
  co_return list_reply(call.gw);
}

// list_reply always reports an empty `unmanaged` list, so there is no name that could be adopted.
awaitable<json> adopt(Call& call) {
  throw failure(code_not_found, "no such unmanaged skill: " + text_member(call.params, "name"));
  // Never reached, but it makes the function a coroutine, so the failure comes out when the call
  // is awaited.
  co_return json();
}

awaitable<json> mcp_list(Call& call) {
  json servers = json::array();
  for (auto& [name, s] : bucket(call.gw, "mcp").items()) {
    servers.push_back(json{{"name", name}, {"server", s["server"]}, {"links", server_links(s)}});
  }
  co_return json{{"agents", json::array({{{"id", "echo"}, {"present", true}}})}, {"servers", servers},
                 {"unsupported", json::array()}};
}

awaitable<json> mcp_add(Call& call) {
  const std::string name = text_member(call.params, "name");
  const json& server = call.params["server"];
  const std::string transport = text_member(server, "transport");
  // Refused before the state is touched, so a bad transport leaves an earlier server of that name
  // as it was.
  if (transport != "stdio" && transport != "http") throw invalid_params("`server.transport` must be stdio or http");
  json links = json::object();
  // agents is optional: read it without indexing a missing key of the const params.
  const auto agents = call.params.find("agents");
  if (agents != call.params.end() && agents->is_array()) {
    for (const auto& a : *agents) {
      // Agents ["echo", "other"] give echo "linked" and other "failed", as echo is the one agent
      // this machine reports.
      if (a.is_string()) links[a.get<std::string>()] = a == "echo" ? "linked" : "failed";
    }
  }
  // Replaces the whole record without comparing times, unlike apply_skill.
  bucket(call.gw, "mcp")[name] = json{{"server", server}, {"links", links},
                                      {"updated_at", call.params.value("updated_at", 0.0)}};
  call.gw.state_changed();
  co_return json{{"applied", true}};
}

awaitable<json> mcp_link(Call& call) {
  const std::string name = text_member(call.params, "name");
  json& mcp = bucket(call.gw, "mcp");
  if (!mcp.contains(name)) throw failure(code_not_found, "no such MCP server: " + name);
  const std::string agent = text_member(call.params, "agent");
  if (agent != "echo") throw failure(code_failed, "no agent " + agent + " on this machine");
  // Switching off stores "off" instead of dropping the entry, so the reply still lists the agent.
  mcp[name]["links"][agent] = call.params["on"].get<bool>() ? "linked" : "off";
  call.gw.state_changed();
  co_return json{{"links", server_links(mcp[name])}};
}

awaitable<json> mcp_remove(Call& call) {
  const std::string name = text_member(call.params, "name");
  json& mcp = bucket(call.gw, "mcp");
  const double at = call.params.value("deleted_at", static_cast<double>(now_ms()));
  // An older removal loses to a newer record, as with skills, but no removal mark is left behind.
  bool applied = !mcp.contains(name) || mcp[name].value("updated_at", 0.0) <= at;
  if (applied) {
    mcp.erase(name);
    call.gw.state_changed();
  }
  co_return json{{"applied", applied}};
}

}  // namespace skill_methods

}  // namespace palv::testkit::gw
