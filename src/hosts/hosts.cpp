/*
 * Implements the host list and the command bodies for connecting, installing and updating. The
 * connect body reads the request and turns the application's services into a HostConnectDeps, and
 * host_connect then does the work through those functions alone. Provisioning must come first,
 * because it yields the gateway record that is stored in the manager before the host is
 * registered. The update command later works from that same record.
 */
#include "hosts/hosts.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <mutex>
#include <optional>

#include "core/async_mutex.hpp"
#include "core/json.hpp"
#include "gateway/actor.hpp"
#include "gateway/manager.hpp"
#include "core/wsl.hpp"
#include "hosts/wsl_runner.hpp"

namespace palv::hosts {

const std::string_view ssh_install_refusal_text =
    "installing over ssh is not available on Windows \u2014 connect a machine with a pairing code";

namespace {

// At most one provisioning of the local gw at a time, from its start to the stored record.
AsyncMutex& host_connect_lock() {
  static AsyncMutex lock;
  return lock;
}

// Holds the settings tests put in place of the build's; the mutex guards the optional, which is
// empty unless a test fills it.
struct TestSettings {
  std::mutex mutex;
  std::optional<ProvisionSettings> settings;
};
TestSettings& test_settings() {
  static TestSettings s;
  return s;
}

ProvisionSettings provision_settings_for(const fw::AppHandle& app) {
  {
    std::lock_guard lock(test_settings().mutex);
    // Returned as a copy made under the lock, and used as it stands: a test must set the runtime
    // itself, since provision_wsl asserts it.
    if (test_settings().settings) return *test_settings().settings;
  }
  ProvisionSettings settings;
  settings.runtime = &app.runtime();
  return settings;
}

}  // namespace

std::vector<HostListEntry> local_host_entries() {
  return {HostListEntry{"local", "local", "This machine (WSL)", HostKind::local}};
}

nlohmann::ordered_json host_list_value() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& entry : local_host_entries()) {
    // The ordered type keeps members as inserted, where plain nlohmann::json would sort them by
    // key.
    nlohmann::ordered_json item;
    item["id"] = entry.id;
    item["alias"] = entry.alias;
    item["label"] = entry.label;
    item["kind"] = "local";
    list.push_back(std::move(item));
  }
  return list;
}

std::string unknown_host_text(std::string_view host_id) {
  return "unknown host `" + std::string(host_id) +
         "` \u2014 only this machine connects here; other machines connect by pairing string";
}

// "/home/u/gw/gw.sock" gives "/home/u/gw", while "/run/other.sock" comes back unchanged.
std::string data_dir_of_socket(std::string_view socket_path) {
  constexpr std::string_view suffix = "/gw.sock";
  if (socket_path.ends_with(suffix)) socket_path.remove_suffix(suffix.size());
  return std::string(socket_path);
}

asio::awaitable<Result<std::string, HostError>> host_connect(std::string host_id,
                                                             HostConnectDeps deps) {
  if (host_id != "local") co_return Err{host_error(unknown_host_text(host_id))};
  const std::string expected = co_await deps.expected_version();
  {
    // Covers both provisioning and storing its record, so a second connect cannot slip in between
    // them. It is released before the registration below.
    auto guard = co_await host_connect_lock().lock();
    auto outcome = co_await deps.provision(expected);
    if (!outcome) co_return Err{std::move(outcome).error()};
    const std::string data_dir = data_dir_of_socket(outcome->socket_path);
    deps.manager->set_wsl_gateway(WslGateway{data_dir + "/bin/gw", data_dir});
  }
  gateway::GatewayTarget target = gateway::LocalTarget{};
  gateway::EventSink sink = deps.make_sink ? deps.make_sink() : gateway::EventSink{};
  co_await gateway::gateway_connect(*deps.manager, host_id, std::move(target), std::move(sink));
  if (deps.start_endpoint_task) deps.start_endpoint_task();
  if (deps.start_account_link) deps.start_account_link("local");
  co_return wsl_target_label(deps.manager->wsl_gateway());
}

commands::AsyncBody host_connect_command(HostCommandLinks links) {
  // A coroutine lambda's captures live in the lambda object, not in the coroutine frame, so this
  // body must stay alive at least until links has been copied into deps.
  return [links](fw::CommandRequest& req) -> asio::awaitable<void> {
    const fw::AppHandle app = req.app();
    auto host_id = req.arg<std::string>("hostId");
    if (!host_id) {
      req.reject(host_id.error());
      co_return;
    }
    HostConnectDeps deps;
    deps.manager = &app.state<gateway::GatewayManager>();
    deps.expected_version = [app]() {
      return gateway::expected_gw_version(app.blocking_executor());
    };
    ProvisionSettings settings = provision_settings_for(app);
    deps.provision = [settings](std::string wanted) {
      return provision_wsl(std::move(wanted), settings);
    };
    deps.make_sink = [app]() -> gateway::EventSink {
      // The batcher's own sink holds it weakly. A sink holding the application would keep
      // it alive through its own GatewayManager, and with it the connection and wsl.exe.
      if (auto* events = app.try_state<gateway::GwEvents>()) return events->sink();
      return {};
    };
    // The wrapper is made only for a link that is set. Wrapping an empty one would pass
    // host_connect's test and then throw std::bad_function_call when called.
    if (links.start_endpoint_task)
      deps.start_endpoint_task = [links, app] { links.start_endpoint_task(app); };
    if (links.start_account_link) {
      deps.start_account_link = [links, app](std::string id) {
        links.start_account_link(app, std::move(id));
      };
    }
    auto result = co_await host_connect(std::move(host_id).value(), std::move(deps));
    if (!result) {
      // Sent as finished text because host_error_json replaces bytes that are not UTF-8, on which
      // a default dump would throw.
      req.reject_json_text(host_error_json(result.error()));
    } else {
      req.resolve(nlohmann::json(result.value()));
    }
  };
}

asio::awaitable<void> host_install_command(fw::CommandRequest& request) {
  request.reject_json_text(host_error_json(host_error(std::string(ssh_install_refusal_text))));
  // Makes this function a coroutine, as the command table expects, although it awaits nothing.
  co_return;
}

asio::awaitable<void> update_local_gateway_command(fw::CommandRequest& req) {
  auto result = co_await self_update_wsl_gateway(req.app().state<gateway::GatewayManager>().wsl_gateway());
  if (!result) {
    req.reject(nlohmann::json(result.error()));
  } else {
    req.resolve(nlohmann::json(result.value()));
  }
}

namespace detail {
// Passing no value brings the build's settings back. A command that has already taken its copy is
// not affected.
void set_provision_settings_for_tests(std::optional<ProvisionSettings> settings) {
  std::lock_guard lock(test_settings().mutex);
  test_settings().settings = std::move(settings);
}
}  // namespace detail

}  // namespace palv::hosts
