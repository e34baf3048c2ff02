// The registration of this app's relay endpoints and of known gateways' at the site.
#include <utility>

#include "account/account_manager.hpp"
#include "account/account_manager_internal.hpp"
#include "account/site_api.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "framework/app_handle.hpp"
#include "machines/account_machines.hpp"
#include "machines/relay_key.hpp"

namespace palv::account {

namespace {

// Measured on the steady clock from the last recorded failure. With a failure at 100 s, a call at
// 159 s is skipped and one at 160 s goes through.
constexpr auto relay_hold_back = std::chrono::seconds(60);

}  // namespace

std::vector<RelayEndpoint> AccountManager::app_relay_endpoints() const {
  std::vector<RelayEndpoint> out;
  for (const auto& id : options_.relay_keys->endpoint_ids()) {
    out.push_back(RelayEndpoint{.id = id.text(), .kind = "app", .label = app_relay_label()});
  }
  return out;
}

// Yields none when no session is signed in or nothing new is left. The plan copies the token,
// origin and generation, because the state they come from may change while the request is under
// way.
std::optional<AccountManager::RegistrationPlan> AccountManager::unregistered_endpoints(
    std::vector<RelayEndpoint> endpoints) {
  const auto* in = std::get_if<SignedInState>(&state());
  if (!in) return std::nullopt;
  std::vector<RelayEndpoint> kept;
  std::set<std::string> seen;
  for (RelayEndpoint& endpoint : endpoints) {
    // Drops ids already registered and repeats within the list. With A registered, the input A, B,
    // B, C leaves B, C; the first occurrence wins and order is kept.
    if (registry_->registered.contains(endpoint.id) || !seen.insert(endpoint.id).second) continue;
    kept.push_back(std::move(endpoint));
  }
  if (kept.empty()) return std::nullopt;
  return RegistrationPlan{.token = in->token, .site_origin = in->site_origin,
                          .endpoints = std::move(kept), .generation = registry_->generation};
}

asio::awaitable<void> AccountManager::register_relay_endpoints(std::vector<RelayEndpoint> endpoints) {
  return on_strand(register_on_strand(std::move(endpoints)));
}

asio::awaitable<void> AccountManager::register_on_strand(std::vector<RelayEndpoint> endpoints) {
  auto self = shared_from_this();
  // Taken before the plan is made, so the session and the registered set are read after any wait
  // here. The turn is held until this coroutine ends; sign-out takes its own turn as
  // RelayTurn::alone before removing endpoints.
  RelayTurn turn = co_await RelayTurn::take(*this, RelayTurn::together);
  auto plan = unregistered_endpoints(std::move(endpoints));
  if (!plan) co_return;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const RelayEndpoint& endpoint : plan->endpoints) list.push_back(relay_endpoint_json(endpoint));
  nlohmann::ordered_json body;
  body["endpoints"] = std::move(list);
  HttpRequest request{.method = "POST", .url = plan->site_origin + "/api/relay/endpoints"};
  request.headers.push_back(bearer_header(plan->token));
  request.headers.push_back({.name = "Content-Type", .value = "application/json"});
  request.body = dump_json(body);
  request.timeout = options_.short_timeout;
  std::optional<std::string> failure;
  // An unusable token is never sent. It counts as a failure like an unreachable site, so it starts
  // the hold-back too.
  if (!is_usable_token(plan->token)) {
    failure = describe_failure(plan->site_origin, "the session token is not usable");
  } else {
    auto answer = co_await client_.send(std::move(request));
    if (!answer) {
      failure = describe_http_error(plan->site_origin, answer.error());
    } else if (!answer->is_success()) {
      failure = answered_text(plan->site_origin, answer->status);
    }
  }
  // Comes before the generations are compared, so a change it makes to the state is already
  // visible to that comparison.
  take_page_cancel();
  // A change of the state since the plan started a new generation: the answer is not this
  // session's.
  const bool current = registry_->generation == plan->generation;
  // Only an answer for the current generation touches the registry. A late failure of an ended
  // session therefore does not hold back the next one, and a late success does not mark ids as
  // registered for it.
  if (current && failure) {
    registry_->last_failure = options_.clock->steady_now();
  } else if (current) {
    for (const RelayEndpoint& endpoint : plan->endpoints) registry_->registered.insert(endpoint.id);
    registry_->last_failure.reset();
  }
  const auto count = plan->endpoints.size();
  if (failure) {
    PALV_WARN(log_target, "account: could not register relay endpoints", {"message", *failure},
              {"count", count}, {"current", current});
  } else if (current) {
    PALV_INFO(log_target, "account: relay endpoints registered", {"count", count});
  } else {
    PALV_INFO(log_target, "account: relay endpoints registered for a session since ended; not recorded",
              {"count", count});
  }
}

asio::awaitable<void> AccountManager::ensure_relay_endpoints(RelayEndpoint extra) {
  // The lambda captures nothing and takes the manager and endpoint as parameters: those live in
  // the coroutine frame, while captures would vanish with the temporary lambda.
  return on_strand([](std::shared_ptr<AccountManager> self, RelayEndpoint endpoint) -> asio::awaitable<void> {
    self->take_page_cancel();
    // Within the hold-back the endpoint is dropped, not queued, so a later call has to bring it
    // again.
    if (self->registry_->last_failure &&
        self->options_.clock->steady_now() - *self->registry_->last_failure < relay_hold_back) {
      co_return;
    }
    std::vector<RelayEndpoint> list = self->app_relay_endpoints();
    list.push_back(std::move(endpoint));
    // Already on the strand, so it awaits the strand body directly instead of going through
    // register_relay_endpoints.
    co_await self->register_on_strand(std::move(list));
  }(shared_from_this(), std::move(extra)));
}

// Gathers the app's own, paired, cached and local gateway endpoints, then registers them in one
// request. The sources may overlap, since unregistered_endpoints removes repeats. Unlike
// ensure_relay_endpoints, it does not look at the hold-back.
asio::awaitable<void> AccountManager::register_all_relay_endpoints(fw::AppHandle app) {
  auto self = shared_from_this();
  std::vector<RelayEndpoint> list = app_relay_endpoints();
  std::vector<std::string> paired =
      options_.hooks.paired_host_ids ? options_.hooks.paired_host_ids() : std::vector<std::string>{};
  for (const std::string& host_id :
       machines::known_p2p_host_ids(paired, machines::machines_cache_path(options_.data_dir),
                                    options_.site_origin())) {
    // Host ids that do not parse are skipped without failing the rest.
    if (auto endpoint = gateway_endpoint_for_host(host_id)) list.push_back(std::move(*endpoint));
  }
  if (options_.hooks.local_gateway_endpoint_id) {
    if (auto id = co_await options_.hooks.local_gateway_endpoint_id(app)) {
      list.push_back(gateway_endpoint_for_id(*id));
    }
  }
  co_await register_relay_endpoints(std::move(list));
}

}  // namespace palv::account
