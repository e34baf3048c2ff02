/*
 * Asks the site for the signed-in account's machines and turns success, failure or a missing
 * session alike into a view that is emitted and returned. A refresh takes the AccountManager's
 * refresh lock, copies the session, notes the local gateway's endpoint id in the shared memo and
 * sends the request. A good answer goes to the cache file and the view; a failed one falls back on
 * the cached list with the failure text attached. The refresh lock is taken before the cache lock,
 * and both are released before the event goes out.
 */
#include "machines/refresh.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <exception>

#include "account/account_manager.hpp"
#include "account/gateway_hooks.hpp"
#include "account/log_target.hpp"
#include "account/site_api.hpp"
#include "core/async_mutex.hpp"
#include "core/logging.hpp"
#include "core/spawn.hpp"
#include "gateway/manager.hpp"
#include "gateway/request.hpp"
#include "machines/records.hpp"
#include "machines/site_calls.hpp"

namespace palv::machines {

namespace {

using namespace asio::experimental::awaitable_operators;

// The lookup runs before the fetch and under the refresh lock, so this bounds how long a silent
// gateway can delay the list and the refreshes queued behind it.
constexpr auto local_lookup_limit = std::chrono::seconds(3);

// Either `machines` is set, or `failure` holds the text to show; `refused_session` can be true
// only beside a failure.
struct Fetched {
  std::optional<std::vector<AccountMachine>> machines;  // success
  std::string failure;
  bool refused_session = false;  // 401
};

asio::awaitable<Fetched> fetch_machines(const account::AccountManager& account,
                                        const account::SessionCredentials& session) {
  HttpRequest request{.method = "GET", .url = session.site_origin + "/api/machines"};
  request.headers.push_back(account::bearer_header(session.token));
  auto answer = co_await account.site_client().send(std::move(request));
  Fetched out;
  // The tests run from transport error to error status to unreadable body. `wire` stays in scope
  // in the last branch, which is why the list can be moved from it there.
  if (!answer) {
    out.failure = account::describe_http_error(session.site_origin, answer.error());
  } else if (!answer->is_success()) {
    out.failure = account::site_error_text(answer.value(), session.site_origin);
    out.refused_session = answer->status == 401;
  } else if (auto wire = parse_wire_machines(answer->body); !wire) {
    out.failure = account::describe_failure(session.site_origin, wire.error());
  } else {
    out.machines = account_machines_from_wire(std::move(wire).value());
  }
  co_return out;
}

// A failed request, a reply that is no object and an `endpoint_id` that is absent or no string all
// give none. The type is tested first because get_ref throws on a mismatch.
asio::awaitable<std::optional<EndpointId>> endpoint_from_account_status(gateway::GatewayManager& gateways) {
  auto reply = co_await gateway::gateway_request(gateways, "local", "account.status",
                                                 nlohmann::json::object(), std::nullopt);
  if (!reply || !reply->is_object()) co_return std::nullopt;
  auto id = reply->find("endpoint_id");
  if (id == reply->end() || !id->is_string()) co_return std::nullopt;
  co_return parse_endpoint_id(id->get_ref<const std::string&>());
}

// The lookup, abandoned when the clock passes the limit first.
asio::awaitable<void> note_local_endpoint_id(fw::AppHandle app, Clock& clock) {
  auto lookup = find_local_endpoint_id(app);
  auto limit = clock.sleep_for(local_lookup_limit);
  // The first to succeed cancels the other; index 0 is the lookup, index 1 the timer.
  auto raced = co_await (std::move(lookup) || std::move(limit));
  if (raced.index() != 0) co_return;
  // A lookup that finds nothing leaves the id already in the memo untouched.
  if (const auto& id = std::get<0>(raced)) {
    machines_memo().with([&id](MachinesMemoData& memo) { memo.local_endpoint_id = id->text(); });
  }
}

}  // namespace

asio::awaitable<std::optional<EndpointId>> find_local_endpoint_id(fw::AppHandle app) {
  auto* gateways = app.try_state<gateway::GatewayManager>();
  if (!gateways) co_return std::nullopt;
  if (auto id = co_await account::local_gateway_endpoint_id(app)) co_return id;
  co_return co_await endpoint_from_account_status(*gateways);
}

void spawn_session_check(const fw::AppHandle& app) {
  auto* account = app.try_state<account::AccountManager>();
  if (!account) return;
  // The handle and the manager are parameters, not captures: a coroutine keeps its parameters in
  // its frame, while the lambda itself is gone after this statement.
  spawn_logged(asio::make_strand(app.executor()),
               [](fw::AppHandle handle, std::shared_ptr<account::AccountManager> manager) -> asio::awaitable<void> {
                 (void)co_await manager->check_session(handle);
               }(app, account->shared_from_this()),
               {.target = account::log_target, .message = "account machines: the session check failed"});
}

asio::awaitable<AccountMachinesView> refresh_account_machines(fw::AppHandle app) {
  auto* account = app.try_state<account::AccountManager>();
  std::optional<AccountMachinesView> view;
  bool check_session = false;
  {
    // The application's own lock, not one of the process: a refresh parked on the runtime
    // of an application that has ended is never resumed nor destroyed (it holds that
    // application), and would hold a shared lock for ever.
    AsyncMutex::Guard guard;
    if (account) guard = co_await account->machines_refresh_lock().lock();
    // Read once the lock is held, so a refresh that waited its turn uses the session of that
    // moment.
    std::optional<account::SessionCredentials> session = account ? account->session() : std::nullopt;
    if (!session) {
      view = account_machines_view({}, std::nullopt, std::nullopt);
    } else {
      co_await note_local_endpoint_id(app, account->clock());
      Fetched fetched = co_await fetch_machines(*account, *session);
      // Taken after the fetch; a clock set before 1970, say at -5, counts as 0.
      const std::int64_t now_ms = std::max<std::int64_t>(0, account->clock().system_now_ms());
      const auto cache_path = machines_cache_path(account->data_dir());
      if (!fetched.machines) {
        PALV_WARN(account::log_target, "account machines: could not refresh the list", {"message", fetched.failure});
        auto cache = cached_machines_for(cache_path, session->site_origin, session->user_id);
        view = cache ? account_machines_view(std::move(cache->machines), cache->fetched_at_ms, fetched.failure)
                     : account_machines_view({}, std::nullopt, fetched.failure);
        check_session = fetched.refused_session;
      } else {
        {
          // Read again under the cache lock: a fetch that ends after a sign-out (whose hook
          // deletes the file under this lock) or a new session cannot put a list back.
          std::lock_guard cache_lock(machines_cache_lock());
          auto now = account->session();
          // A new sign-in by the same user has another token, so it too skips the save.
          if (now && now->token == session->token) {
            // The list is copied here because the view below moves it away.
            CacheFile cache{.site_origin = now->site_origin, .user_id = now->user_id,
                            .fetched_at_ms = now_ms, .machines = *fetched.machines};
            if (Status saved = save_machines_cache(cache_path, cache); !saved) {
              PALV_ERROR(account::log_target, "account machines: could not write the cache", {"message", saved.error()});
            }
          }
        }
        view = account_machines_view(std::move(*fetched.machines), now_ms, std::nullopt);
      }
    }
  }
  if (check_session) spawn_session_check(app);
  // Each path above has set `view`, so it can be dereferenced.
  emit_account_machines_changed(app, *view);
  co_return std::move(*view);
}

}  // namespace palv::machines
