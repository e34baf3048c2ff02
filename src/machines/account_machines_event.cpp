// The one call of the account's machines into the application: the page's view event, kept apart
// from the records and the cache file so that those build alone.
#include <exception>

#include "core/logging.hpp"
#include "framework/app_handle.hpp"
#include "machines/account_machines.hpp"

namespace palv::machines {

void emit_account_machines_changed(const fw::AppHandle& app, const AccountMachinesView& view) {
  try {
    app.emit_json_text("account-machines-changed", account_machines_view_json(view));
  } catch (const std::exception& e) {
    PALV_WARN("account", "failed to emit account-machines-changed", {"err", e.what()});
  }
}

}  // namespace palv::machines
