#pragma once
// The host commands: the host list of this build, connecting this machine (provision gw
// inside WSL, record it, register host `local` with the gateway connection), the refusal of
// installing over SSH, and the self-update of the provisioned gateway.

#include <asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "core/result.hpp"
#include "framework/app_handle.hpp"
#include "framework/command.hpp"
#include "gateway/events.hpp"
#include "hosts/host_error.hpp"
#include "hosts/provision.hpp"

namespace palv::gateway {
class GatewayManager;
}

namespace palv::hosts {

enum class HostKind { local };

struct HostListEntry {
  std::string id;
  std::string alias;
  std::string label;
  HostKind kind = HostKind::local;
};

// This build's one entry: this machine's gateway inside WSL. Pure.
std::vector<HostListEntry> local_host_entries();
// [{"id","alias","label","kind"}] in that member order.
nlohmann::ordered_json host_list_value();

// "unknown host `{id}` — only this machine connects here; other machines connect by pairing
// string"
std::string unknown_host_text(std::string_view host_id);
// "installing over ssh is not available on Windows — connect a machine with a pairing code"
extern const std::string_view ssh_install_refusal_text;

// What one connect of this machine needs from the rest of the client.
struct HostConnectDeps {
  gateway::GatewayManager* manager = nullptr;
  // The version gateways are rated against (never fails).
  std::function<asio::awaitable<std::string>()> expected_version;
  // Provisioning with the wanted version (provision_wsl with the build's settings).
  std::function<asio::awaitable<Result<ProvisionOutcome, HostError>>(std::string)> provision;
  // A new event sink for the connection.
  std::function<gateway::EventSink()> make_sink;
  // Started once host `local` is registered: the relay endpoint task and the account link
  // task; each may be empty (that subsystem is not in the build).
  std::function<void()> start_endpoint_task;
  std::function<void(std::string host_id)> start_account_link;
};

// Connects this machine: refuses any host id but "local"; reads the expected version; under
// the process-wide connect lock provisions and stores the WslGateway record in the manager
// (data directory from the printed socket path); then registers host `local` and starts the
// two tasks. Replies with wsl_target_label() of the record. Provisioning's HostError passes unchanged.
asio::awaitable<Result<std::string, HostError>> host_connect(std::string host_id,
                                                             HostConnectDeps deps);

// The data directory a printed socket path names: without a final "/gw.sock", else whole.
std::string data_dir_of_socket(std::string_view socket_path);

// What the command bodies take from the rest of the client beyond the application handle.
struct HostCommandLinks {
  std::function<void(const fw::AppHandle&)> start_endpoint_task;
  std::function<void(const fw::AppHandle&, std::string host_id)> start_account_link;
};

// The dispatcher's bodies, each the command's task (the request's declared arguments already
// checked); host_install answers at once. host_connect's body keeps `links`.
commands::AsyncBody host_connect_command(HostCommandLinks links = {});
asio::awaitable<void> host_install_command(fw::CommandRequest& request);
asio::awaitable<void> update_local_gateway_command(fw::CommandRequest& request);

namespace detail {
// Tests only: the settings host_connect_command provisions with (none: the build's).
void set_provision_settings_for_tests(std::optional<ProvisionSettings> settings);
}  // namespace detail

}  // namespace palv::hosts
