// vantrel.*: the agent runtimes of this machine. "echo" is built in and always ready; "mock"
// is installed, signed in and removed by a fake installer whose jobs report progress.
#include "gw/agent.hpp"
#include "gw/methods.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace palv::testkit::gw {

namespace {

using asio::awaitable;
using namespace std::chrono_literals;
// The pause before each log line of a job when the scenario gives no usable `step_ms`. The
// four-line install then runs for about 1.6 seconds.
constexpr auto default_step = 400ms;
constexpr const char* mock_version = "1.2.0";
constexpr std::uint64_t hour_ms = 3600u * 1000u;

std::string agent_of(const Call& call) { return text_member(call.params, "vantrel"); }

// Returns a live reference into the gateway state, so a write through it changes the state
// directly; callers follow a change with state_changed(). The entry is made on first use: indexing
// with [] adds a null, which the type checks replace with the defaults, "echo" ready and any other
// name not installed. A name that was not checked first would leave an entry behind.
json& runtime_state(Gateway& gw, const std::string& agent) {
  json& all = gw.state()["runtimes"];
  if (!all.is_object()) all = json::object();
  json& rt = all[agent];
  if (!rt.is_object()) {
    rt = agent == "echo" ? json{{"installed", true}, {"auth", "yes"}, {"method", "built_in"}}
                         : json{{"installed", false}, {"auth", "no"}};
  }
  return rt;
}

// Has to come before runtime_state() wherever the name is taken from a request, because that
// function creates an entry for whatever name it gets.
void require_known(const std::string& agent) {
  if (agent != "echo" && agent != "mock") throw failure(code_not_found, "no such agent runtime: " + agent);
}

json auth_methods(const std::string& agent) {
  if (agent == "echo") return json::array();
  return json::array({{{"id", "device"}, {"kind", "login"}, {"label", "Sign in with a browser"},
                       {"hint", "Opens a sign-in page; the stand-in signs you in by itself."},
                       {"command", "mock login"}, {"secret_label", nullptr}},
                      {{"id", "api_key"}, {"kind", "paste"}, {"label", "Paste an API key"},
                       {"hint", "Any text is accepted; it is not stored."}, {"command", nullptr},
                       {"secret_label", "API key"}}});
}

// While the runtime is not installed, sign-in is reported as "no" whatever the state holds; the
// detail text is therefore chosen from `r`, not from `rt`. `version` is present only for an
// installed runtime.
json row(Gateway& gw, const std::string& agent) {
  json& rt = runtime_state(gw, agent);
  const bool installed = rt.value("installed", false);
  json r{{"vantrel", agent},
         {"label", agent == "echo" ? "Echo" : "Mock agent"},
         {"installed", installed},
         {"auth", installed ? rt.value("auth", "no") : "no"},
         {"undetermined", false},
         {"auth_methods", auth_methods(agent)},
         {"subscription_url", nullptr},
         {"can_uninstall", agent != "echo"}};
  if (installed) {
    r["version"] = agent == "echo" ? "built in" : mock_version;
    r["detail"] = r["auth"] == "yes" ? "Ready" : "Installed; not signed in";
  } else {
    r["detail"] = "Not installed";
  }
  return r;
}

// Jobs of one kind ("install", "uninstall", "login"), kept in memory: a restarted gateway
// has none, which the page reports as a job that is no longer running.
std::map<std::string, std::vector<json>>& jobs() {
  // One set of lists for the whole process, shared by every Gateway in it. Nothing here removes a
  // job, so finished and failed ones stay listed.
  static std::map<std::string, std::vector<json>> all;
  return all;
}

// Searches the lists of all kinds, as the id alone does not tell the kind. The pointer aims into a
// vector and holds only until another job of that kind is added, so look the job up again after a
// suspension instead of keeping the pointer.
json* find_job(const std::string& id) {
  for (auto& [kind, list] : jobs()) {
    for (auto& job : list) {
      if (job.value("id", "") == id) return &job;
    }
  }
  return nullptr;
}

// Only an unsigned integer counts: a missing, negative or fractional `step_ms` gives the default.
// The cap is one minute, so 90000 becomes 60000, while 0 is accepted and makes a job run
// practically without pauses.
std::chrono::milliseconds step(Gateway& gw) {
  const json& spec = member_object(gw.link().scenario(), "vantrel");
  if (auto it = spec.find("step_ms"); it != spec.end() && it->is_number_unsigned()) {
    return std::chrono::milliseconds(std::min<std::uint64_t>(it->get<std::uint64_t>(), 60000));
  }
  return default_step;
}

// What differs between jobs. `lines` are logged one per step, and `done` changes the runtime's
// state after the last of them. `kind` picks both the list that keeps the job and the scenario
// switch that makes it fail.
struct JobPlan {
  std::string kind;
  std::string command;
  std::vector<std::string> lines;
  std::function<void(json& runtime)> done;
};

// Stores the job, spawns a coroutine that advances it and returns without waiting for it. The
// returned value is a copy from the start, still "running" with an empty log; progress shows only
// in the stored job, which the status methods read.
json start_job(Gateway& gw, const std::string& agent, JobPlan plan) {
  json job{{"id", gw.new_id("j")}, {"vantrel", agent}, {"kind", plan.kind}, {"state", "running"},
           {"started_at_ms", now_ms()}, {"command", plan.command}, {"log_tail", json::array()}, {"output", ""}};
  jobs()[plan.kind].push_back(job);
  const std::string id = job["id"];
  // The switch is named after the kind, such as `fail_install`, and is read once, so a later
  // change of scenario does not reach a running job. `plan.kind` must be read before the spawn
  // below, which moves `plan` away.
  const bool fails = member_object(gw.link().scenario(), "vantrel").value("fail_" + plan.kind, false);
  // The gateway is captured by reference and must outlive the coroutine. The other captures are
  // owned copies, because start_job() returns before the job is over.
  asio::co_spawn(
      gw.io(),
      [&gw, id, agent, fails, plan = std::move(plan)]() -> awaitable<void> {
        asio::steady_timer timer(gw.io());
        for (std::size_t i = 0; i < plan.lines.size(); ++i) {
          // The step is asked for again at each line, so a new `step_ms` can take effect in the
          // middle of a job.
          timer.expires_after(step(gw));
          // as_tuple hands the error code back as a value instead of throwing it. The value is
          // dropped, so a wait that ends early just brings the next line sooner.
          co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
          // Looked up afresh, because a job added during the wait may have moved the vector's
          // elements.
          json* running = find_job(id);
          if (running == nullptr) co_return;
          // A scripted failure replaces the last line only: a failing install logs three normal
          // lines and then the error. Progress goes 0.25, 0.5, 0.75, 1.0 either way.
          const bool failing = fails && i + 1 == plan.lines.size();
          const std::string line = failing ? "error: the " + plan.kind + " failed as the scenario asks" : plan.lines[i];
          (*running)["log_tail"].push_back(line);
          (*running)["output"] = (*running)["output"].get<std::string>() + line + "\n";
          (*running)["progress"] = static_cast<double>(i + 1) / static_cast<double>(plan.lines.size());
          if (failing) {
            (*running)["state"] = "failed";
            (*running)["error"] = line;
            (*running)["ended_at_ms"] = now_ms();
            // Leaves before `done` is called, so a failed job changes nothing in the runtime's
            // state.
            co_return;
          }
        }
        // The runtime is changed and announced before the job reads "succeeded", with no
        // suspension in between, so a client that sees the success finds the runtime already
        // updated.
        if (json* finished = find_job(id)) {
          plan.done(runtime_state(gw, agent));
          gw.state_changed();
          (*finished)["state"] = "succeeded";
          (*finished)["ended_at_ms"] = now_ms();
        }
      },
      asio::detached);
  return job;
}

// Copies the jobs, oldest first. A kind that has had no job yet gives an empty array, as []
// creates its list.
json job_list(const std::string& kind) {
  json out = json::array();
  for (const auto& job : jobs()[kind]) out.push_back(job);
  return out;
}

// Puts the account list together anew on each call: first the runtime's own login, which is not
// stored as an account but follows from `auth`, then the named accounts.
json accounts_reply(Gateway& gw, const std::string& agent) {
  json& rt = runtime_state(gw, agent);
  json accounts = json::array();
  if (rt.value("auth", "no") == "yes") {
    accounts.push_back(json{{"id", "own"}, {"kind", "own_login"}, {"name", "Signed-in account"},
                            {"method", rt.value("method", "device")}});
  }
  // On a mutable json, [] adds a null "named" if there is none; the type test then passes over it.
  if (rt["named"].is_array()) {
    for (const auto& a : rt["named"]) accounts.push_back(a);
  }
  // Without a stored default the first account takes its place: "own" when signed in, otherwise
  // the first named one, and null when the list is empty.
  return json{{"accounts", accounts},
              {"default_account", rt.value("default_account", json(accounts.empty() ? json() : accounts[0]["id"]))},
              {"methods", agent == "echo" ? json::array() : json::array({"api_key"})},
              {"single_reason", agent == "echo" ? json("Echo needs no account.") : json()},
              {"logout_command", agent == "echo" ? json() : json("mock logout")}};
}

}  // namespace

// An unknown id gives false instead of an error, and is turned away before runtime_state() could
// create an entry for it.
bool agent_installed(Gateway& gw, const std::string& agent_id) {
  if (agent_id != "echo" && agent_id != "mock") return false;
  return runtime_state(gw, agent_id).value("installed", false);
}

namespace vantrel_methods {

awaitable<json> status(Call& call) {
  co_return json{{"vantrels", json::array({row(call.gw, "echo"), row(call.gw, "mock")})}};
}

// The runtime's name is only checked; "echo" and "mock" get the same two models.
awaitable<json> models(Call& call) {
  require_known(agent_of(call));
  json efforts = json::array({"low", "medium", "high"});
  co_return json{{"models", json::array({{{"id", "echo-1"}, {"value", "echo-1"}, {"label", "Echo"},
                                          {"provider", "echo"}, {"efforts", efforts}, {"default_effort", "medium"}},
                                         {{"id", "echo-slow"}, {"value", "echo-slow"}, {"label", "Echo (slow)"},
                                          {"provider", "echo"}, {"efforts", efforts}, {"default_effort", "low"}}})},
                 {"default_model", "echo-1"},
                 {"default_effort", "medium"}};
}

awaitable<json> usage(Call& call) {
  const std::string agent = agent_of(call);
  require_known(agent);
  std::uint64_t words = 0;
  for (auto& [id, s] : call.gw.sessions()) {
    if (s.record.value("agent_id", "") == agent && s.record["usage"].is_object()) {
      words += s.record["usage"].value("total_tokens", std::uint64_t{0});
    }
  }
  // One percent per 100 tokens, capped at 100: 2,500 tokens give 25, and the weekly figure is a
  // seventh of that, about 3.6. The sum covers all sessions of the runtime, whatever their age.
  const double used = std::min(100.0, static_cast<double>(words) / 100.0);
  // One clock reading serves the whole reply, so the resets lie exactly 5 hours and 7 days after
  // `checked_at_ms`.
  const std::uint64_t now = now_ms();
  co_return json{{"usage",
                  {{"session_used_pct", used}, {"session_resets_at_ms", now + 5 * hour_ms},
                   {"weekly_used_pct", used / 7.0}, {"weekly_resets_at_ms", now + 24 * 7 * hour_ms},
                   {"monthly_used_pct", nullptr}, {"monthly_resets_at_ms", nullptr}}},
                 {"detail", "Echo counts words as tokens; 10,000 words fill a window."},
                 {"checked_at_ms", now}};
}

awaitable<json> install(Call& call) {
  const std::string agent = agent_of(call);
  require_known(agent);
  // Echo stops here, as its entry starts out installed and uninstall() refuses it.
  if (runtime_state(call.gw, agent).value("installed", false)) co_return json{{"already_installed", true}, {"job", nullptr}};
  JobPlan plan{"install", "mock-installer install " + std::string(mock_version),
               {"Downloading mock-agent " + std::string(mock_version) + "...", "Verifying the download...",
                "Unpacking into ~/.local/share/mock-agent...", "Installed mock-agent " + std::string(mock_version) + "."},
               [](json& rt) {
                 rt["installed"] = true;
                 // A new install starts signed out; auth_login() or auth_set() has to follow.
                 rt["auth"] = "no";
               }};
  co_return json{{"job", start_job(call.gw, agent, std::move(plan))}, {"already_installed", false}};
}

awaitable<json> uninstall(Call& call) {
  const std::string agent = agent_of(call);
  require_known(agent);
  if (agent == "echo") throw failure(code_failed, "echo is built into this gateway and cannot be uninstalled");
  if (!runtime_state(call.gw, agent).value("installed", false)) co_return json{{"not_installed", true}, {"job", nullptr}};
  // `done` replaces the whole entry instead of setting single members, so the named accounts, the
  // default account and the sign-in method go with the installation.
  JobPlan plan{"uninstall", "mock-installer uninstall",
               {"Removing ~/.local/share/mock-agent...", "Uninstalled mock-agent."},
               [](json& rt) { rt = json{{"installed", false}, {"auth", "no"}}; }};
  co_return json{{"job", start_job(call.gw, agent, std::move(plan))}, {"not_installed", false}};
}

// The job goes through its lines without any input, and only its end sets `auth`. Until then a
// signed-out runtime still shows no "own" account.
awaitable<json> auth_login(Call& call) {
  const std::string agent = agent_of(call);
  require_known(agent);
  if (!runtime_state(call.gw, agent).value("installed", false)) throw failure(code_failed, agent + " is not installed");
  JobPlan plan{"login", "mock login",
               {"Open https://mock.invalid/device and enter the code MOCK-0000.", "Waiting for the sign-in...",
                "Signed in."},
               [](json& rt) {
                 rt["auth"] = "yes";
                 rt["method"] = "device";
               }};
  co_return json{{"job", start_job(call.gw, agent, std::move(plan))}};
}

awaitable<json> auth_logout(Call& call) {
  const std::string agent = agent_of(call);
  require_known(agent);
  // Filed under "login", so a sign-out appears in auth_login_status(), and `fail_login` makes it
  // fail too, which leaves the sign-in as it was.
  JobPlan plan{"login", "mock logout", {"Signing out...", "Signed out."}, [](json& rt) { rt["auth"] = "no"; }};
  co_return json{{"job", start_job(call.gw, agent, std::move(plan))}};
}

awaitable<json> install_status(Call&) { co_return json{{"jobs", job_list("install")}}; }
awaitable<json> uninstall_status(Call&) { co_return json{{"jobs", job_list("uninstall")}}; }
awaitable<json> auth_login_status(Call&) { co_return json{{"jobs", job_list("login")}}; }

// Signs in at once, without a job. The checks all come before the first write, so a refused
// request leaves the sign-in untouched.
awaitable<json> auth_set(Call& call) {
  const std::string agent = agent_of(call);
  require_known(agent);
  if (text_member(call.params, "method") != "api_key") throw invalid_params("`method` must be \"api_key\"");
  if (text_member(call.params, "secret").empty()) throw failure(code_failed, "the key is empty");
  json& rt = runtime_state(call.gw, agent);
  if (!rt.value("installed", false)) throw failure(code_failed, agent + " is not installed");
  // Only the fact of a sign-in is kept, never the key.
  rt["auth"] = "yes";
  rt["method"] = "api_key";
  call.gw.state_changed();
  co_return json{{"status", {{"detail", "Signed in with an API key"}}}};
}

awaitable<json> auth_clear(Call& call) {
  const std::string agent = agent_of(call);
  require_known(agent);
  // Echo goes back to "yes", as it has no sign-in to lose. An old `method` may stay behind;
  // accounts_reply() reads it only while `auth` is "yes".
  runtime_state(call.gw, agent)["auth"] = agent == "echo" ? "yes" : "no";
  call.gw.state_changed();
  co_return json{{"status", {{"detail", agent == "echo" ? "Echo needs no sign-in" : "Signed out"}}}};
}

awaitable<json> accounts_list(Call& call) {
  require_known(agent_of(call));
  co_return accounts_reply(call.gw, agent_of(call));
}

awaitable<json> accounts_add(Call& call) {
  const std::string agent = agent_of(call);
  require_known(agent);
  if (agent == "echo") throw failure(code_failed, "Echo needs no account.");
  if (text_member(call.params, "secret").empty()) throw failure(code_failed, "the key is empty");
  json& rt = runtime_state(call.gw, agent);
  if (!rt["named"].is_array()) rt["named"] = json::array();
  // The secret is tested for being empty but is not put into the record. The default is not stored
  // here either, yet accounts_reply() names this account when it is the first and no default is
  // stored.
  rt["named"].push_back(json{{"id", call.gw.new_id("acct")}, {"kind", "named"},
                             {"name", text_member(call.params, "name")}, {"method", text_member(call.params, "method")}});
  call.gw.state_changed();
  co_return accounts_reply(call.gw, agent);
}

awaitable<json> accounts_remove(Call& call) {
  const std::string agent = agent_of(call);
  require_known(agent);
  json& rt = runtime_state(call.gw, agent);
  const std::string account = text_member(call.params, "account");
  bool removed = false;
  // Only named accounts are searched, so "own" ends in "no such account"; it disappears by signing
  // out instead.
  if (rt["named"].is_array()) {
    auto& named = rt["named"];
    for (auto it = named.begin(); it != named.end(); ++it) {
      if (it->value("id", "") == account) {
        // The loop has to end after this, as erase() invalidates `it`.
        named.erase(it);
        removed = true;
        break;
      }
    }
  }
  if (!removed) throw failure(code_not_found, "no such account: " + account);
  // With the member gone, accounts_reply() falls back to the first account that is left instead of
  // naming a removed one.
  if (rt.value("default_account", "") == account) rt.erase("default_account");
  call.gw.state_changed();
  co_return accounts_reply(call.gw, agent);
}

awaitable<json> accounts_set_default(Call& call) {
  const std::string agent = agent_of(call);
  require_known(agent);
  // Built first to learn which ids count, so "own" is accepted only while signed in. The final
  // reply is built again because this one still carries the former default.
  json reply = accounts_reply(call.gw, agent);
  const std::string account = text_member(call.params, "account");
  bool known = false;
  for (const auto& a : reply["accounts"]) known = known || a.value("id", "") == account;
  if (!known) throw failure(code_not_found, "no such account: " + account);
  runtime_state(call.gw, agent)["default_account"] = account;
  call.gw.state_changed();
  co_return accounts_reply(call.gw, agent);
}

awaitable<json> set_limit_continue(Call& call) {
  const std::string id = text_member(call.params, "session_id");
  call.gw.require(id).record["limit_continue"] = call.params["enabled"];
  call.gw.touch(id);
  co_return json();
}

awaitable<json> switch_account(Call& call) {
  const std::string id = text_member(call.params, "session_id");
  Session& session = call.gw.require(id);
  session.record["account"] = call.params["account"];
  // The wait is dropped from the record, and the event appended below reports the same with a null
  // `wait`.
  session.record.erase("limit_wait");
  call.gw.append(id, json{{"type", "session_limit"}, {"wait", nullptr}});
  co_return json();
}

}  // namespace vantrel_methods

}  // namespace palv::testkit::gw
