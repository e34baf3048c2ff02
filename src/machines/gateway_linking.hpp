#pragma once
// Linking the gateways this client reaches to the signed-in account: the gateway's account
// state (account.status), its own device-code link (account.link_start), the approval of its
// code on the site with this device's session, and the polls until the gateway confirms, for
// at most 30 s. The automatic path keeps, per (user, host), whether the link is settled, is
// running, or last failed (held back for 600 s), and shows its failures as the machine
// list's link error.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "account/account_manager.hpp"
#include "core/result.hpp"
#include "framework/app_handle.hpp"
#include "gateway/errors.hpp"

namespace palv::gateway {
class GatewayManager;
}

namespace palv::machines {

// The gateway's answer to account.status.
struct GatewayAccount {
  bool linked = false;
  std::vector<std::string> user_ids{};
  std::optional<std::string> site_origin{};
  bool pending = false;  // present and not null
  std::optional<std::string> last_error{};
};
// The reader's error text on a bad answer.
Result<GatewayAccount> read_gateway_account(const nlohmann::json& result);
// The `user_code` of account.link_start's answer.
Result<std::string> read_link_started(const nlohmann::json& result);

struct LinkUnsupported {};
struct LinkNotPossible {
  std::string text;
};
struct LinkFailed {
  std::string text;
};
struct Linked {
  bool newly_linked = false;
};
using LinkOutcome = std::variant<LinkUnsupported, LinkNotPossible, LinkFailed, Linked>;

inline constexpr std::string_view gateway_too_old_text =
    "This machine's gateway is too old to link to an account; update it first";

// -32601 and incompatible: unsupported; another rpc error: its message; the rest: the
// error's display text.
LinkOutcome link_outcome_from_gw_error(const gateway::GwError& error);
// The text of any outcome but Linked.
std::string link_outcome_text(const LinkOutcome& outcome);
// The label from a hello answer's `host`: trimmed, one ".local" removed; none when empty or
// "unknown".
std::optional<std::string> label_from_hello(const nlohmann::json& result);

// One link attempt; every failure is an outcome.
asio::awaitable<LinkOutcome> link_host_to_account(gateway::GatewayManager& gateways,
                                                  const account::AccountManager& account,
                                                  std::string host_id, account::SessionCredentials session);

// The automatic link of one host (nothing without a session, or when its key is settled,
// running, or failed less than 600 s ago).
asio::awaitable<void> account_link_task(fw::AppHandle app, std::string host_id);
// Starts account_link_task while signed in; does not wait.
void spawn_account_link(const fw::AppHandle& app, std::string host_id);
// The refresh, then the automatic links of every running gateway that is not a relay machine
// dialled without a pairing token.
asio::awaitable<void> refresh_and_link_task(fw::AppHandle app);
// Starts refresh_and_link_task; does not wait.
void spawn_machines_refresh(const fw::AppHandle& app);

}  // namespace palv::machines
