#include "shell/account_link.hpp"

#include <exception>
#include <stdexcept>

#include <asio/co_spawn.hpp>

#include "account/account_manager.hpp"
#include "core/data_dir.hpp"
#include "core/logging.hpp"
#include "shell/backend.hpp"
#include "shell/commands.hpp"

namespace palv::shell {

StartupLinks account_startup_links() {
  set_command_body("account_status", &account::account_status_command);
  set_command_body("account_sign_in_begin", &account::account_sign_in_begin_command);
  set_command_body("account_sign_in_cancel", &account::account_sign_in_cancel_command);
  set_command_body("account_refresh", &account::account_refresh_command);
  set_command_body("account_sign_out", &account::account_sign_out_command);

  StartupLinks links;
  links.account.build = [] {
    account::AccountManagerOptions options;
    options.data_dir = data_dir();
    options.site_origin = [] { return backend_current().site_origin.value; };
    auto made = account::account_manager_new(std::move(options));
    if (!made) throw std::runtime_error(made.error());
    std::shared_ptr<account::AccountManager> manager = std::move(made).value();
    return std::function<void(const fw::AppHandle&)>(
        [manager](const fw::AppHandle& app) { app.manage(manager); });
  };
  links.account.start_task = [](const fw::AppHandle& app) {
    asio::co_spawn(app.executor(), account::account_startup_task(app), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        PALV_ERROR("account", "account start-up task failed", {"err", ex.what()});
      }
    });
  };
  links.account.leave_site = [](fw::AppHandle app,
                                std::string reason) -> asio::awaitable<void> {
    co_await account::leave_site(app, app.state<account::AccountManager>(), std::move(reason));
  };
  return links;
}

}  // namespace palv::shell
