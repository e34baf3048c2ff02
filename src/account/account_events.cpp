#include "account/account_events.hpp"

#include <exception>
#include <string>

#include "account/log_target.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "framework/app_handle.hpp"
#include "machines/account_machines.hpp"

namespace palv::account {

void emit_account_changed(const fw::AppHandle& app, const AccountStatus& status,
                          std::string_view log_reason) {
  PALV_INFO(log_target, "account: " + std::string(log_reason), {"state", account_state_name(status)});
  try {
    app.emit_json_text("account-changed", dump_json(account_status_json(status)));
  } catch (const std::exception& e) {
    PALV_WARN(log_target, "failed to emit account-changed", {"err", e.what()});
  }
  if (std::holds_alternative<SignedOut>(status)) {
    machines::emit_account_machines_changed(app, machines::account_machines_view({}, std::nullopt, std::nullopt));
  }
}

}  // namespace palv::account
