// system.*, gateway.*, port.list, usage.*, issue.* and push.*.
#include "gw/methods.hpp"
#include "gw/p2p.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <tuple>

namespace palv::testkit::gw {

namespace {

using asio::awaitable;
// Upper limit of 25 seconds for a long poll, whatever the client asks for.
constexpr std::uint64_t max_wait_ms = 25000;
// 86,400,000 ms, the step by which usage_summary cuts time into days.
constexpr std::int64_t day_ms = 24LL * 3600 * 1000;


// Fills in whatever is missing or of the wrong type on every call, so the handlers below can index
// these members without checks. The reference leads into the gateway's state, and a handler that
// changes it calls state_changed() itself when the change is to be announced. Members inside an
// existing object are not checked: a `telemetry` object without `crash_reports` stays as it is.
json& system_state(Gateway& gw) {
  json& s = gw.state()["system"];
  if (!s.is_object()) s = json::object();
  if (!s["telemetry"].is_object()) s["telemetry"] = json{{"crash_reports", false}};
  if (!s["keep_awake_mode"].is_string()) s["keep_awake_mode"] = "while_agents_run";
  if (!s["usage_settings"].is_object()) s["usage_settings"] = json{{"continue_at_reset", false}, {"switch_accounts_on_limit", false}};
  if (!s["push_devices"].is_array()) s["push_devices"] = json::array();
  return s;
}

// The public half of the key this gw serves peers with, as the real gateway reports it.
json own_endpoint_id(Gateway& gw) {
  std::string error;
  std::string id = endpoint_id(gw.data_dir(), error);
  // Without an id the reason goes to the log and the reply carries null, so a key problem does not
  // make the whole status call fail.
  if (id.empty()) {
    log_line(gw.data_dir(), "system.status: " + error);
    return nullptr;
  }
  return id;
}

json keep_awake(Gateway& gw) {
  std::size_t running = 0;
  // A session counts as running while its `turn` is set.
  for (auto& [id, s] : gw.sessions()) running += s.turn ? 1 : 0;
  const std::string mode = system_state(gw)["keep_awake_mode"];
  // With mode "while_agents_run", two running chats hold the machine awake and none lets it sleep.
  // "never" matches neither half, so it gives false however many chats run.
  const bool holding = mode == "always" || (mode == "while_agents_run" && running > 0);
  json k{{"holding", holding}, {"mode", mode}, {"on_battery", false}, {"running_chats", running}};
  // The `reason` member exists only while holding, for example "2 chats running".
  if (holding) k["reason"] = mode == "always" ? "always on" : std::to_string(running) + " chats running";
  return k;
}


// Issues come from the scenario (this machine has no GitHub CLI and no network).
json scenario_issues(Gateway& gw) {
  // Null means that the scenario has no issue list, which the issue methods present as a missing
  // GitHub CLI. An empty array is different: the CLI is there and has no issues to show.
  auto it = gw.link().scenario().find("issues");
  return it != gw.link().scenario().end() && it->is_array() ? *it : json();
}

awaitable<void> wait_ms(Gateway& gw, std::uint64_t ms) {
  asio::steady_timer timer(gw.io());
  // A request for 60000 ms is cut to 25000.
  timer.expires_after(std::chrono::milliseconds(std::min(ms, max_wait_ms)));
  // as_tuple hands back a timer error as a value instead of throwing it. The value is dropped, so
  // a cancelled wait simply ends early.
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace

namespace system_methods {

awaitable<json> status(Call& call) {
  Gateway& gw = call.gw;
  json& s = system_state(gw);
  json result{{"gateway_version", gw.link().version()},
              {"gateway_platform", PALV_STANDIN_PLATFORM},
              {"pid", ::getpid()},
              {"data_dir", gw.data_dir()},
              {"workspace_root", gw.workspace_root()},
              {"telemetry", s["telemetry"]},
              {"keep_awake", keep_awake(gw)},
              {"p2p_relays", json::array()},
              {"p2p_endpoint_id", own_endpoint_id(gw)}};
  merge_members(result, member_object(gw.link().scenario(), "status"));
  co_return result;
}

awaitable<json> set_keep_awake(Call& call) {
  const std::string mode = text_member(call.params, "mode");
  // keep_awake compares the mode with these exact strings, so another word must not get into the
  // state.
  if (mode != "while_agents_run" && mode != "always" && mode != "never") {
    throw invalid_params("`mode` must be while_agents_run, always or never");
  }
  system_state(call.gw)["keep_awake_mode"] = mode;
  call.gw.state_changed();
  // Worked out after the new mode is stored, so the reply already shows its effect.
  co_return json{{"keep_awake", keep_awake(call.gw)}};
}

awaitable<json> set_telemetry(Call& call) {
  json& t = system_state(call.gw)["telemetry"];
  t["crash_reports"] = call.params["crash_reports"];
  call.gw.state_changed();
  co_return json{{"telemetry", t}};
}

awaitable<json> port_list(Call& call) {
  // No ports are forwarded here; a long poll waits for its time and answers the same.
  constexpr std::uint64_t rev = 1;
  // value() returns a temporary. Binding it to a const reference keeps it alive to the end of the
  // coroutine, across the co_await as well.
  const json& since = call.params.value("since", json());
  // Only a caller that already holds revision 1 waits. With no `since`, or another number, the
  // answer comes at once.
  if (since.is_number_unsigned() && since.get<std::uint64_t>() == rev) {
    // Negative waits become 0 before the cast, since converting a negative double to an unsigned
    // type is undefined.
    const std::uint64_t wait = static_cast<std::uint64_t>(std::max(0.0, call.params.value("wait_ms", 0.0)));
    co_await wait_ms(call.gw, wait);
  }
  co_return json{{"rev", rev}, {"ports", json::array()}};
}

awaitable<json> gateway_update(Call& call) {
  json& s = system_state(call.gw);
  const json& version = call.params.value("version", json());
  // No version, or the one already running, means there is nothing to do, and the reply says so
  // directly.
  if (version.is_null() || version == call.gw.link().version()) {
    s["update"] = json{{"state", "current"}, {"target_version", call.gw.link().version()}, {"message", nullptr}};
    co_return json{{"state", "current"}};
  }
  // This gateway cannot fetch a release; it says so through the status the page checks.
  s["update"] = json{{"state", "failed"}, {"target_version", version},
                     {"message", "this gateway cannot download releases; update it with the commands shown"}};
  call.gw.state_changed();
  // The reply says "started" although the stored state is already "failed"; the client learns of
  // the failure through gateway_update_status.
  co_return json{{"state", "started"}};
}

awaitable<json> gateway_update_status(Call& call) {
  json& s = system_state(call.gw);
  // The last outcome stays in the state and reading does not clear it, so repeated polls get the
  // same answer.
  if (s["update"].is_object()) co_return s["update"];
  co_return json{{"state", "idle"}, {"target_version", nullptr}, {"message", nullptr}};
}

// Walks the events of all listed sessions and adds up the tokens of each completed turn, in one
// row per local day, agent and, when asked for, model. Sessions that are not listed are left out
// entirely.
awaitable<json> usage_summary(Call& call) {
  Gateway& gw = call.gw;
  const double from = call.params.value("from_ms", 0.0);
  // The default end lies one minute ahead of now, so a turn stamped slightly in the future still
  // counts.
  const double to = call.params.value("to_ms", static_cast<double>(now_ms()) + 60000.0);
  // Minutes to milliseconds: an offset of 120 becomes 7,200,000.
  const std::int64_t offset = static_cast<std::int64_t>(call.params.value("utc_offset_min", 0.0)) * 60000;
  bool by_model = false;
  // group_by is optional: read it without indexing a missing key of the const params.
  const auto group_by = call.params.find("group_by");
  if (group_by != call.params.end() && group_by->is_array()) {
    for (const auto& g : *group_by) by_model = by_model || g == "model";
  }
  std::map<std::tuple<std::int64_t, std::string, std::string>, json> rows;
  for (auto& [id, s] : gw.sessions()) {
    if (!s.listed) continue;
    const std::string agent = s.record.value("agent_id", "echo");
    // Without grouping the model is empty, which puts all models into one row. With grouping, a
    // missing or non-string model counts as "echo-1"; the type is tested first because value()
    // with a string default throws on other types.
    const std::string model = by_model ? s.record.value("model", json("echo-1")).is_string() ? s.record.value("model", "echo-1") : "echo-1" : "";
    for (const auto& e : s.events) {
      const json& p = e.value("payload", json::object());
      if (text_member(p, "type") != "turn_completed" || !p["usage"].is_object()) continue;
      const double at = e.value("at_ms", 0.0);
      // Both ends belong to the range.
      if (at < from || at > to) continue;
      const std::int64_t local = static_cast<std::int64_t>(at) + offset;
      // Start of the local day, as a UTC time. With offset 7,200,000, a turn at 82,800,000 is
      // local 90,000,000; the remainder 3,600,000 comes off, leaving 86,400,000, and minus the
      // offset that is 79,200,000. The remainder is taken twice because % keeps the sign in C++:
      // for local -1 it gives 86,399,999, so the day starts at -86,400,000 and not at 0.
      const std::int64_t day = (local - ((local % day_ms) + day_ms) % day_ms) - offset;
      json& row = rows[{day, agent, model}];
      // Indexing the map made a null entry if this key is new, so null marks the first turn of a
      // row.
      if (row.is_null()) {
        row = json{{"day_ms", day}, {"agent_id", agent}, {"tokens", 0}, {"cost_usd", 0.0}, {"cost_is_estimate", true},
                   {"input_tokens", 0}, {"output_tokens", 0}, {"cache_read_tokens", 0}, {"cache_write_tokens", 0},
                   {"reasoning_tokens", 0}};
        row["model"] = by_model ? json(model) : json();
      }
      const json& u = p["usage"];
      // `tokens` comes from the turn's own total and is not the sum of input and output. Cost,
      // cache and reasoning figures keep their starting zeros.
      row["tokens"] = row["tokens"].get<std::uint64_t>() + u.value("total_tokens", std::uint64_t{0});
      row["input_tokens"] = row["input_tokens"].get<std::uint64_t>() + u.value("input_tokens", std::uint64_t{0});
      row["output_tokens"] = row["output_tokens"].get<std::uint64_t>() + u.value("output_tokens", std::uint64_t{0});
    }
  }
  json out = json::array();
  // The map is ordered by its key, so rows come out by day, then agent, then model.
  for (auto& [key, row] : rows) out.push_back(row);
  co_return json{{"rows", out}, {"covered_agents", json::array({"echo"})}};
}

awaitable<json> usage_settings(Call& call) { co_return system_state(call.gw)["usage_settings"]; }

awaitable<json> usage_set_settings(Call& call) {
  json& settings = system_state(call.gw)["usage_settings"];
  for (const char* key : {"continue_at_reset", "switch_accounts_on_limit"}) {
    // A setting that is absent or not a boolean is passed over, so a client can change one and
    // leave the other alone.
    if (call.params.contains(key) && call.params[key].is_boolean()) settings[key] = call.params[key];
  }
  call.gw.state_changed();
  co_return settings;
}

awaitable<json> issue_status(Call& call) {
  if (scenario_issues(call.gw).is_null()) {
    co_return json{{"cli", "missing"}, {"login", nullptr}, {"repo", nullptr},
                   {"detail", "The GitHub CLI (gh) is not installed on this machine."}};
  }
  co_return json{{"cli", "ready"}, {"login", "echo-user"}, {"repo", "demo/demo"}, {"detail", nullptr}};
}

awaitable<json> issue_list(Call& call) {
  json all = scenario_issues(call.gw);
  if (all.is_null()) throw failure(code_failed, "the GitHub CLI (gh) is not installed on this machine");
  const std::string query = lower_text(text_member(call.params, "query"));
  const bool mine = call.params.value("mine", false);
  const std::uint64_t limit = call.params.value("limit", std::uint64_t{20});
  json out = json::array();
  for (const auto& issue : all) {
    // Tested before an issue is added, so a limit of 0 gives an empty list.
    if (out.size() >= limit) break;
    // `mine` counts only without a query; a text search covers everyone's issues.
    if (mine && query.empty() && !issue.value("assigned_to_me", false)) continue;
    if (!query.empty() && lower_text(issue.value("title", "")).find(query) == std::string::npos &&
        issue.value("key", "") != query) {
      continue;
    }
    json brief = issue;
    // The list leaves out the long members; issue_get returns the issue with them.
    brief.erase("body");
    brief.erase("comments");
    out.push_back(brief);
  }
  co_return json{{"issues", out}};
}

awaitable<json> issue_get(Call& call) {
  json all = scenario_issues(call.gw);
  if (all.is_null()) throw failure(code_failed, "the GitHub CLI (gh) is not installed on this machine");
  for (const auto& issue : all) {
    // Compared as JSON values, so the text "12" does not match the number 12.
    if (issue.value("number", json()) == call.params["number"]) co_return issue;
  }
  throw failure(code_not_found, "no issue #" + call.params["number"].dump());
}

awaitable<json> push_presence(Call& call) {
  json& presence = system_state(call.gw)["presence"];
  // One entry per session id; a newer report replaces the earlier one.
  presence[text_member(call.params, "session_id")] = json{{"foreground", call.params["foreground"]}, {"at_ms", now_ms()}};
  co_return json();
}

awaitable<json> push_list(Call& call) {
  json& s = system_state(call.gw);
  // Devices from the scenario fill the list whenever it is empty. That happens only here, so
  // push_test and the mute call see them once push_list has run.
  if (s["push_devices"].empty()) {
    if (auto it = call.gw.link().scenario().find("push_devices"); it != call.gw.link().scenario().end() && it->is_array()) {
      s["push_devices"] = *it;
    }
  }
  co_return json{{"devices", s["push_devices"]}};
}

awaitable<json> push_set_device_muted(Call& call) {
  json& devices = system_state(call.gw)["push_devices"];
  const std::string id = text_member(call.params, "device_id");
  bool found = false;
  // The loop does not stop at the first match, so every entry with this id gets the same setting.
  for (auto& d : devices) {
    if (d.value("device_id", "") == id) {
      d["muted"] = call.params["muted"];
      found = true;
    }
  }
  // Thrown only when no entry matched, so nothing has been changed at this point.
  if (!found) throw failure(code_not_found, "no such device: " + id);
  call.gw.state_changed();
  co_return json{{"devices", devices}};
}

// Sends nothing: each stored device is reported as reached, and an empty list gives no outcomes.
awaitable<json> push_test(Call& call) {
  json outcomes = json::array();
  for (const auto& d : system_state(call.gw)["push_devices"]) {
    outcomes.push_back(json{{"device_id", d.value("device_id", "")}, {"ok", true}, {"gone", false}, {"error", nullptr}});
  }
  co_return json{{"outcomes", outcomes}};
}

awaitable<json> push_unregister(Call& call) {
  json& devices = system_state(call.gw)["push_devices"];
  const std::string id = text_member(call.params, "device_id");
  const auto before = devices.size();
  devices.erase(std::remove_if(devices.begin(), devices.end(), [&](const json& d) { return d.value("device_id", "") == id; }),
                devices.end());
  call.gw.state_changed();
  // An unknown id is no error here, unlike in push_set_device_muted; the unchanged size gives
  // `removed` false.
  co_return json{{"removed", devices.size() != before}};
}

}  // namespace system_methods

}  // namespace palv::testkit::gw
