#include "shell/account_link.hpp"

#include <exception>
#include <stdexcept>

#include <asio/strand.hpp>

#include "account/account_manager.hpp"
#include "account/commands.hpp"
#include "core/data_dir.hpp"
#include "core/logging.hpp"
#include "core/spawn.hpp"
#include "machines/gateway_linking.hpp"
#include "machines/pairings.hpp"
#include "shell/backend.hpp"

namespace palv::shell {

StartupLinks account_startup_links() {
  StartupLinks links;
  links.commands.push_back(account::account_commands());
  // The manager is built once the application exists, so that its site calls run on the
  // application's blocking pool: a request still running at shutdown is then joined before the
  // io_context it reports to is destroyed.
  links.account.build = [] {
    return std::function<void(const fw::AppHandle&)>([](const fw::AppHandle& app) {
      account::AccountManagerOptions options;
      options.data_dir = data_dir();
      options.site_origin = [] { return backend_current().site_origin.value; };
      options.hooks.spawn_machines_refresh = &machines::spawn_machines_refresh;
      options.hooks.paired_host_ids = [] { return machines::paired_host_ids(machines::pairings_path(data_dir())); };
      options.runtime = &app.runtime();
      auto made = account::AccountManager::create(std::move(options));
      if (!made) throw std::runtime_error(made.error());
      account::manage_account_manager(app, std::move(made).value());
    });
  };
  links.account.start_task = [](const fw::AppHandle& app) {
    spawn_logged(asio::make_strand(app.executor()), app.state<account::AccountManager>().startup_task(app),
                 {.target = "account", .message = "account start-up task failed", .level = LogLevel::error});
  };
  links.account.leave_site = [](fw::AppHandle app,
                                std::string reason) -> asio::awaitable<void> {
    co_await app.state<account::AccountManager>().leave_site(app, std::move(reason));
  };
  return links;
}

}  // namespace palv::shell
