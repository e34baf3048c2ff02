/*
 * Answers the page's commands on account machines and paired hosts, settling each request with a
 * view, null or an error text. Approving and removing share run_site_change, which takes the
 * session, awaits the given site call and then refreshes the view. Linking a host records its
 * result in the machines memo, which the automatic link tasks consult, and refreshes before it
 * answers. Saving and forgetting a host work on files in the data directory and stop at the first
 * file step that fails.
 */
#include "machines/commands.hpp"

#include "account/account_manager.hpp"
#include "account/site_api.hpp"
#include "core/data_dir.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "gateway/manager.hpp"
#include "hosts/ssh_hosts.hpp"
#include "machines/gateway_linking.hpp"
#include "machines/pairings.hpp"
#include "machines/refresh.hpp"
#include "machines/site_calls.hpp"

namespace palv::machines {

namespace {

constexpr std::string_view own_gateway_text = "this machine's own gateway can't be removed";

// Unwraps the argument with value() and no check of its own, so `key` must be declared as text in
// the command's row of the table.
std::string text_arg(const fw::CommandRequest& request, std::string_view key) {
  return std::move(request.arg<std::string>(key)).value();
}

void answer_view(fw::CommandRequest& request, const AccountMachinesView& view) {
  request.resolve_json_text(account_machines_view_json(view));
}

// The id travels in a JSON body of the DELETE, not in the URL. A request that got no answer and an
// answer with a failure status are worded by different helpers, but both come back as the error
// text shown to the page.
asio::awaitable<Status> remove_machine(const account::AccountManager& account,
                                       const account::SessionCredentials& session, std::string machine_id) {
  HttpRequest request{.method = "DELETE", .url = session.site_origin + "/api/machines"};
  request.headers.push_back(account::bearer_header(session.token));
  request.headers.push_back({.name = "Content-Type", .value = "application/json"});
  request.body = dump_json(nlohmann::json{{"id", std::move(machine_id)}});
  // No shorter limit than the account client's own: a removal the site answers slowly may
  // still have happened, and is then reported and shown as done.
  auto answer = co_await account.site_client().send(std::move(request));
  if (!answer) co_return err(account::describe_http_error(session.site_origin, answer.error()));
  if (!answer->is_success()) co_return err(account::site_error_text(answer.value(), session.site_origin));
  co_return Status{};
}

using SiteChange = asio::awaitable<Status> (*)(fw::CommandRequest& call, const account::AccountManager& account,
                                               account::SessionCredentials session);

// A change of the account's machines on the site: without a session the sign-in request;
// otherwise `change` with the session, and on success the refreshed view.
asio::awaitable<void> run_site_change(fw::CommandRequest& call, SiteChange change) {
  auto& account = call.app().state<account::AccountManager>();
  auto session = account.session();
  if (!session) {
    call.reject(nlohmann::json(sign_in_for_machines_text));
    co_return;
  }
  // `change` gets the session by value, so it keeps the same credentials across its awaits even if
  // the account signs out meanwhile.
  Status changed = co_await change(call, account, std::move(*session));
  if (!changed) {
    call.reject(nlohmann::json(changed.error()));
    co_return;
  }
  answer_view(call, co_await refresh_account_machines(call.app()));
}

asio::awaitable<Status> approve_machine(fw::CommandRequest& call, const account::AccountManager& account,
                                        account::SessionCredentials session) {
  std::string code = text_arg(call, "code");
  co_return co_await approve_device_code(account, std::move(session), std::move(code));
}

asio::awaitable<Status> remove_account_machine(fw::CommandRequest& call,
                                               const account::AccountManager& account,
                                               account::SessionCredentials session) {
  // The page may send the host id form of a machine; the site call gets the bare id.
  std::string machine_id = machine_id_of(text_arg(call, "id"));
  co_return co_await remove_machine(account, session, std::move(machine_id));
}

}  // namespace

std::string machine_id_of(std::string_view id) {
  std::string_view trimmed = trim_white_space(id);
  // Case matters and one prefix goes: " p2p:ab12 " gives "ab12", "p2p:p2p:x" gives "p2p:x", and
  // "P2P:x" stays as it is.
  if (trimmed.starts_with("p2p:")) trimmed.remove_prefix(4);
  return std::string(trimmed);
}

asio::awaitable<void> account_machines_command(fw::CommandRequest& call) {
  answer_view(call, co_await refresh_account_machines(call.app()));
}

asio::awaitable<void> account_machine_approve_command(fw::CommandRequest& request) {
  return run_site_change(request, &approve_machine);
}

asio::awaitable<void> account_machine_remove_command(fw::CommandRequest& request) {
  return run_site_change(request, &remove_account_machine);
}

// The failure text is kept in a local until the end because the list is refreshed after a failed
// link too, and also without a session; the request is settled after that refresh.
asio::awaitable<void> account_link_host_command(fw::CommandRequest& call) {
  auto& account = call.app().state<account::AccountManager>();
  auto& gateways = call.app().state<gateway::GatewayManager>();
  const std::string host_id = text_arg(call, "hostId");
  std::optional<std::string> failure;
  if (auto session = account.session(); !session) {
    failure = std::string(sign_in_for_machines_text);
  } else {
    LinkOutcome outcome = co_await link_host_to_account(gateways, account, host_id, *session);
    const LinkKey key{session->user_id, host_id};
    if (std::holds_alternative<Linked>(outcome)) {
      // Clearing the failure time and marking the key settled keeps account_link_task from linking
      // this user and host again. The three changes are made in one access to the memo.
      machines_memo().with([&key](MachinesMemoData& memo) {
        memo.link_failed_at.erase(key);
        memo.link_settled.insert(key);
        memo.link_error.reset();
      });
    } else {
      failure = link_outcome_text(outcome);
      // Only the error text is recorded here, not a failure time, so a failed manual link does not
      // start the waiting period of the automatic one.
      machines_memo().with([&](MachinesMemoData& memo) { memo.link_error = host_label(host_id) + ": " + *failure; });
    }
  }
  AccountMachinesView view = co_await refresh_account_machines(call.app());
  if (failure) {
    call.reject(nlohmann::json(*failure));
  } else {
    answer_view(call, view);
  }
}

asio::awaitable<void> pairing_save_command(fw::CommandRequest& call) {
  const std::string host_id = text_arg(call, "hostId");
  // The pairing is written first; when that fails, nothing is registered and the page gets the
  // error.
  Status saved = save_pairing(pairings_path(palv::data_dir()), host_id, text_arg(call, "pairing"));
  if (!saved) {
    call.reject(nlohmann::json(saved.error()));
    co_return;
  }
  auto* account = call.app().try_state<account::AccountManager>();
  // A host id that yields no endpoint, or an app without an account manager, skips the
  // registration, and the command still resolves with null.
  if (auto endpoint = account::gateway_endpoint_for_host(host_id); endpoint && account) {
    co_await account->ensure_relay_endpoints(std::move(*endpoint));
  }
  call.resolve(nullptr);
}

asio::awaitable<void> host_forget_command(fw::CommandRequest& call) {
  const std::string host_id = text_arg(call, "hostId");
  // Tested before anything is dropped, so a refused call leaves the gateway entry and both files
  // untouched.
  if (host_id == "local") {
    call.reject(nlohmann::json(own_gateway_text));
    co_return;
  }
  if (auto* gateways = call.app().try_state<gateway::GatewayManager>()) {
    (void)co_await gateway::gateway_forget(*gateways, host_id);
  }
  const auto dir = palv::data_dir();
  // The steps are not undone on failure: an error here leaves the SSH host entry in place while
  // the gateway has already been told to forget the host. Calling the command again runs all the
  // steps from the start.
  if (Status forgotten = forget_pairing(pairings_path(dir), host_id); !forgotten) {
    call.reject(nlohmann::json(forgotten.error()));
    co_return;
  }
  if (Status forgotten = hosts::forget_ssh_host(dir / hosts::ssh_hosts_file_name, host_id); !forgotten) {
    call.reject(nlohmann::json(forgotten.error()));
    co_return;
  }
  call.resolve(nullptr);
}

}  // namespace palv::machines
