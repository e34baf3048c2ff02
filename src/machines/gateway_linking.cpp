/*
 * Links gateways to the signed-in account, on request or in background tasks. link_host_to_account
 * asks the gateway for its state, starts a link there, approves the returned code on the site with
 * the user's session and polls until the gateway confirms. account_link_task wraps that for
 * automatic use: the machines memo, keyed by user and host, decides whether to start and takes the
 * outcome. Failures travel as LinkOutcome values, which decide whether a host is settled, retried
 * later or followed by a refresh of the machine list.
 */
#include "machines/gateway_linking.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include <exception>

#include "account/log_target.hpp"
#include "account/site_api.hpp"
#include "core/logging.hpp"
#include "core/spawn.hpp"
#include "core/text.hpp"
#include "framework/command.hpp"
#include "gateway/live_hosts.hpp"
#include "gateway/manager.hpp"
#include "gateway/request.hpp"
#include "machines/account_machines.hpp"
#include "machines/records.hpp"
#include "machines/refresh.hpp"
#include "machines/site_calls.hpp"

namespace palv::machines {

namespace {

using Json = nlohmann::json;
using fw::detail::json_kind;

constexpr std::int64_t method_not_found = -32601;
constexpr auto retry_after_failure = std::chrono::seconds(600);
constexpr auto confirm_limit = std::chrono::seconds(30);
constexpr auto poll_pause = std::chrono::seconds(1);
constexpr std::string_view confirm_timeout_text =
    "The gateway did not confirm the link within 30 s; it will finish linking on its own if the site approved it";

// A missing member and an explicit null both succeed with an empty optional; any other type than a
// string is an error.
Result<std::optional<std::string>> optional_text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return err("invalid type: " + json_kind(*it) + ", expected a string");
  return std::optional<std::string>(it->get<std::string>());
}

using StatusOutcome = std::variant<GatewayAccount, LinkOutcome>;

// Gives either the gateway's account state or an outcome that says why there is none, so callers
// test for LinkOutcome first. A reply that cannot be read counts as LinkFailed.
asio::awaitable<StatusOutcome> gateway_account_status(gateway::GatewayManager& gateways,
                                                      const std::string& host_id) {
  auto reply = co_await gateway::gateway_request(gateways, host_id, "account.status", Json::object(), std::nullopt);
  if (!reply) co_return link_outcome_from_gw_error(reply.error());
  auto account = read_gateway_account(reply.value());
  if (!account) co_return LinkOutcome{LinkFailed{"bad account.status answer: " + account.error()}};
  co_return std::move(account).value();
}

// Being linked is not enough: a gateway linked only for other users still needs a link for this
// one.
bool linked_for(const GatewayAccount& account, const std::string& user_id) {
  if (!account.linked) return false;
  return std::find(account.user_ids.begin(), account.user_ids.end(), user_id) != account.user_ids.end();
}

// The label is optional in the link request, so a failed hello just leaves it out instead of
// ending the link.
asio::awaitable<std::optional<std::string>> hello_label(gateway::GatewayManager& gateways,
                                                        const std::string& host_id) {
  auto reply = co_await gateway::gateway_request(gateways, host_id, "hello", Json::object(), std::nullopt);
  if (!reply) co_return std::nullopt;
  co_return label_from_hello(reply.value());
}

// Polls account.status once a second until the gateway confirms, gives up, or 30 s pass.
asio::awaitable<LinkOutcome> await_confirmation(gateway::GatewayManager& gateways, Clock& clock,
                                                const std::string& host_id, const std::string& user_id) {
  const auto deadline = saturating_deadline(clock.steady_now(), confirm_limit);
  for (;;) {
    // Pauses before the first poll as well, since the approval has only just been given.
    co_await clock.sleep_for(poll_pause);
    StatusOutcome polled = co_await gateway_account_status(gateways, host_id);
    if (auto* outcome = std::get_if<LinkOutcome>(&polled)) {
      // Other failures of a poll are logged and the polling goes on, because the gateway may
      // answer the next one. An unsupported method will not get better by waiting.
      if (std::holds_alternative<LinkUnsupported>(*outcome)) co_return *outcome;
      PALV_DEBUG(account::log_target, "account link: status check failed", {"host_id", host_id},
                 {"error", link_outcome_text(*outcome)});
    } else {
      const auto& account = std::get<GatewayAccount>(polled);
      if (linked_for(account, user_id)) co_return Linked{.newly_linked = true};
      // Looked at after the linked test: a gateway that is neither linked for this user nor
      // pending has given up, and its last error, if it has one, explains why.
      if (!account.pending) {
        co_return LinkFailed{account.last_error ? *account.last_error : std::string("the gateway ended the link")};
      }
    }
    // The limit is tested after a poll, so a confirmation arriving in the last one still counts.
    // Time spent in requests counts too, and a slow last request can push the total past 30 s.
    if (clock.steady_now() >= deadline) co_return LinkFailed{std::string(confirm_timeout_text)};
  }
}

// The memo's part of an automatic link that ended; true when the list is refreshed after it.
bool record_outcome(MachinesMemoData& memo, const LinkKey& key, const LinkOutcome& outcome,
                    Clock::time_point now) {
  // Done first for every kind of outcome; a key left in flight would block later automatic links
  // for this user and host.
  memo.link_in_flight.erase(key);
  const std::string label = host_label(key.second);
  return std::visit(
      [&](const auto& o) -> bool {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, LinkUnsupported>) {
          // Settled keys are not tried again by account_link_task. A gateway that lacks the
          // feature is settled quietly, with no error for the page and no refresh.
          memo.link_settled.insert(key);
          return false;
        } else if constexpr (std::is_same_v<T, LinkNotPossible>) {
          memo.link_settled.insert(key);
          memo.link_error = label + ": " + o.text;
          return true;
        } else if constexpr (std::is_same_v<T, LinkFailed>) {
          // Not settled, only timed: the key may be tried again once retry_after_failure has
          // passed since `now`.
          memo.link_failed_at[key] = now;
          memo.link_error = label + ": " + o.text;
          return true;
        } else {
          memo.link_settled.insert(key);
          // A link that already existed changes nothing in the list, so it neither clears an
          // earlier error nor asks for a refresh.
          if (o.newly_linked) memo.link_error.reset();
          return o.newly_linked;
        }
      },
      outcome);
}

void log_outcome(const std::string& host_id, const LinkOutcome& outcome) {
  if (std::holds_alternative<LinkUnsupported>(outcome)) {
    PALV_INFO(account::log_target, "account link: skipped, the gateway predates account.*", {"host_id", host_id});
  } else if (const auto* no = std::get_if<LinkNotPossible>(&outcome)) {
    PALV_WARN(account::log_target, "account link: not possible", {"host_id", host_id}, {"error", no->text});
  } else if (const auto* failed = std::get_if<LinkFailed>(&outcome)) {
    PALV_WARN(account::log_target, "account link failed", {"host_id", host_id}, {"error", failed->text});
  } else if (std::get<Linked>(outcome).newly_linked) {
    PALV_INFO(account::log_target, "account link: linked", {"host_id", host_id});
  } else {
    PALV_INFO(account::log_target, "account link: already linked", {"host_id", host_id});
  }
}

// Each task gets a strand of its own, so tasks for several hosts can overlap while the steps of
// one run in order. An exception that escapes is logged by spawn_logged.
void spawn_link_task(const fw::AppHandle& app, asio::awaitable<void> task) {
  palv::spawn_logged(asio::make_strand(app.executor()), std::move(task),
                     {.target = account::log_target, .message = "account link: a background task failed"});
}

}  // namespace

// Only `linked` is required. Without `users` the id list stays empty, which linked_for reads as
// not linked for anyone; a member of the wrong type fails the whole read.
Result<GatewayAccount> read_gateway_account(const Json& result) {
  if (!result.is_object()) return err("invalid type: " + json_kind(result) + ", expected struct GatewayAccount");
  GatewayAccount account;
  auto linked = result.find("linked");
  if (linked == result.end()) return err("missing field `linked`");
  if (!linked->is_boolean()) return err("invalid type: " + json_kind(*linked) + ", expected a boolean");
  account.linked = linked->get<bool>();
  if (auto users = result.find("users"); users != result.end()) {
    auto ids = read_gateway_account_users(*users);
    if (!ids) return err(std::move(ids).error());
    account.user_ids = std::move(ids).value();
  }
  auto site = optional_text_member(result, "site_origin");
  if (!site) return err(std::move(site).error());
  account.site_origin = std::move(site).value();
  auto pending = result.find("pending");
  // The content does not matter here: an object, even an empty one, means a link is under way,
  // while null or a missing member means none is.
  account.pending = pending != result.end() && !pending->is_null();
  auto last_error = optional_text_member(result, "last_error");
  if (!last_error) return err(std::move(last_error).error());
  account.last_error = std::move(last_error).value();
  return account;
}

Result<std::string> read_link_started(const Json& result) {
  if (!result.is_object()) return err("invalid type: " + json_kind(result) + ", expected struct LinkStarted");
  auto code = result.find("user_code");
  if (code == result.end()) return err("missing field `user_code`");
  if (!code->is_string()) return err("invalid type: " + json_kind(*code) + ", expected a string");
  return code->get<std::string>();
}

// Separates gateways that cannot link at all from failures worth a retry: an unknown method or an
// incompatible gateway is LinkUnsupported, and the rest becomes LinkFailed with its message.
LinkOutcome link_outcome_from_gw_error(const gateway::GwError& error) {
  if (const auto* rpc = std::get_if<gateway::GwRpc>(&error)) {
    if (rpc->code == method_not_found) return LinkUnsupported{};
    return LinkFailed{rpc->message};
  }
  if (std::holds_alternative<gateway::GwIncompatible>(error)) return LinkUnsupported{};
  return LinkFailed{gateway::gw_error_display(error)};
}

std::string link_outcome_text(const LinkOutcome& outcome) {
  if (std::holds_alternative<LinkUnsupported>(outcome)) return std::string(gateway_too_old_text);
  if (const auto* no = std::get_if<LinkNotPossible>(&outcome)) return no->text;
  if (const auto* failed = std::get_if<LinkFailed>(&outcome)) return failed->text;
  // Left for Linked, which has no text.
  return {};
}

std::optional<std::string> label_from_hello(const Json& result) {
  if (!result.is_object()) return std::nullopt;
  auto host = result.find("host");
  if (host == result.end() || !host->is_string()) return std::nullopt;
  std::string_view name = trim_white_space(host->get_ref<const std::string&>());
  // The suffix goes after trimming and before the empty test: " studio.local " gives "studio",
  // while ".local" leaves nothing and so gives no label.
  if (name.ends_with(".local")) name.remove_suffix(6);
  if (name.empty() || name == "unknown") return std::nullopt;
  return std::string(name);
}

// The checks that can end the link early come before account.link_start, so a gateway already
// linked for this user, or one on another site, is not asked to start anything. `host_id` and
// `session` are taken by value because the helpers hold references to them across awaits.
asio::awaitable<LinkOutcome> link_host_to_account(gateway::GatewayManager& gateways,
                                                  const account::AccountManager& account,
                                                  std::string host_id, account::SessionCredentials session) {
  StatusOutcome first = co_await gateway_account_status(gateways, host_id);
  if (auto* outcome = std::get_if<LinkOutcome>(&first)) co_return *outcome;
  const auto& state = std::get<GatewayAccount>(first);
  if (linked_for(state, session.user_id)) co_return Linked{.newly_linked = false};
  // Trailing slashes are ignored, so origins that differ only in them still match. A gateway that
  // names no site is let through.
  if (state.site_origin && strip_trailing_slashes(*state.site_origin) != strip_trailing_slashes(session.site_origin)) {
    co_return LinkNotPossible{"This machine's gateway uses " + account::site_host(*state.site_origin) +
                              ", and this app " + account::site_host(session.site_origin) + "; they can't link"};
  }
  std::optional<std::string> label = co_await hello_label(gateways, host_id);
  Json params = Json::object();
  if (label) params["label"] = *label;
  auto started = co_await gateway::gateway_request(gateways, host_id, "account.link_start", std::move(params),
                                                   std::nullopt);
  if (!started) co_return link_outcome_from_gw_error(started.error());
  auto code = read_link_started(started.value());
  if (!code) co_return LinkFailed{"bad account.link_start answer: " + code.error()};
  // `session` is copied rather than moved, as its user id is needed for the polling below.
  Status approved = co_await approve_device_code(account, session, std::move(code).value());
  if (!approved) co_return LinkFailed{approved.error()};
  co_return co_await await_confirmation(gateways, account.clock(), host_id, session.user_id);
}

// Ends quietly when a manager or the session is missing, or when the memo says no. The arguments
// are by value, since the task outlives the call that spawned it.
asio::awaitable<void> account_link_task(fw::AppHandle app, std::string host_id) {
  auto* account = app.try_state<account::AccountManager>();
  auto* gateways = app.try_state<gateway::GatewayManager>();
  if (!account || !gateways) co_return;
  // Keeps the account manager, and with it the clock used after the long await, alive until the
  // task ends.
  auto keep = account->shared_from_this();
  std::optional<account::SessionCredentials> session = account->session();
  if (!session) co_return;
  const LinkKey key{session->user_id, host_id};
  Clock& clock = account->clock();
  // Testing and claiming happen in one access to the memo. When two tasks come for the same key,
  // the insert returns true for the first and false for the second, which then stops.
  const bool start = machines_memo().with([&](MachinesMemoData& memo) {
    if (auto failed = memo.link_failed_at.find(key); failed != memo.link_failed_at.end()) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - failed->second);
      // After a failure 599 s ago the task stops; at 600 s it goes on to the tests below.
      if (elapsed < retry_after_failure) return false;
    }
    if (memo.link_settled.contains(key)) return false;
    return memo.link_in_flight.insert(key).second;
  });
  if (!start) co_return;
  LinkOutcome outcome = co_await link_host_to_account(*gateways, *account, host_id, *session);
  // Taken after the link attempt, so the wait before a retry runs from the end of the failed try,
  // not from its start.
  const auto now = clock.steady_now();
  const bool refresh =
      machines_memo().with([&](MachinesMemoData& memo) { return record_outcome(memo, key, outcome, now); });
  log_outcome(host_id, outcome);
  // Comes after the outcome is in the memo and the key is no longer in flight.
  if (refresh) (void)co_await refresh_account_machines(app);
}

void spawn_account_link(const fw::AppHandle& app, std::string host_id) {
  auto* account = app.try_state<account::AccountManager>();
  // Avoids spawning a task that would end at once; the task looks at the session again, as it may
  // be gone by the time it runs.
  if (!account || !account->session()) return;
  spawn_link_task(app, account_link_task(app, std::move(host_id)));
}

// Refreshes the list first, then starts links for the hosts the gateway manager names. Without a
// gateway manager the refresh still takes place.
asio::awaitable<void> refresh_and_link_task(fw::AppHandle app) {
  (void)co_await refresh_account_machines(app);
  auto* gateways = app.try_state<gateway::GatewayManager>();
  if (!gateways) co_return;
  std::vector<std::string> hosts = co_await gateway::account_linkable_hosts(*gateways);
  for (std::string& host_id : hosts) {
    // One task per host, so a gateway that is slow to confirm does not hold up the others.
    // Repeated calls are cheap, as the memo stops hosts that are settled, in flight or waiting
    // after a failure.
    spawn_link_task(app, account_link_task(app, std::move(host_id)));
  }
}

void spawn_machines_refresh(const fw::AppHandle& app) { spawn_link_task(app, refresh_and_link_task(app)); }

}  // namespace palv::machines
