// The page's account commands.
#include "account/commands.hpp"

#include <utility>

#include "account/account_events.hpp"
#include "account/account_manager.hpp"
#include "core/json.hpp"
#include "framework/app_handle.hpp"
#include "framework/command.hpp"

namespace palv::account {

namespace {

std::string status_text_json(const AccountStatus& status) { return dump_json(account_status_json(status)); }

// Answers from the last published state, so it neither waits for the manager's strand nor asks the
// site.
void account_status_command(fw::CommandRequest& request) {
  request.resolve_json_text(status_text_json(request.app().state<AccountManager>().status()));
}

void account_sign_in_cancel_command(fw::CommandRequest& request) {
  auto& manager = request.app().state<AccountManager>();
  // No event is emitted here: cancel_sign_in tells the page itself when it ends a sign-in, and
  // stays silent when there was none.
  request.resolve_json_text(status_text_json(manager.cancel_sign_in(request.app())));
}

asio::awaitable<void> account_sign_in_begin_command(fw::CommandRequest& call) {
  auto& manager = call.app().state<AccountManager>();
  auto begun = co_await manager.begin_sign_in(call.app());
  // An account that is already signed in also arrives here as a success, with its current status;
  // an error means that the state was left as it was.
  if (begun) {
    call.resolve_json_text(status_text_json(begun.value()));
  } else {
    call.reject(nlohmann::json(begun.error()));
  }
}

asio::awaitable<void> account_refresh_command(fw::CommandRequest& call) {
  auto& manager = call.app().state<AccountManager>();
  // There is no reject path because check_session never fails; whatever the check found, the page
  // gets a status.
  call.resolve_json_text(status_text_json(co_await manager.check_session(call.app())));
}

asio::awaitable<void> account_sign_out_command(fw::CommandRequest& call) {
  auto& manager = call.app().state<AccountManager>();
  // A sign-in that finishes after this look is signed out below rather than the sign-out
  // being lost to a cancel of a sign-in that is no longer there.
  if (auto cancelled = manager.try_cancel_sign_in(call.app())) {
    // The cancel has already told the page, so returning here avoids a second event and a session
    // end for an account that was not signed in.
    call.resolve_json_text(status_text_json(*cancelled));
    co_return;
  }
  // Without a reason the page receives "reason": null, as for a sign-out the user asked for.
  SignedOut end{};
  AccountStatus status = co_await manager.sign_out(std::move(end));
  // sign_out leaves the event to its caller; it is emitted before the command is answered.
  emit_account_changed(call.app(), status, "signed out");
  call.resolve_json_text(status_text_json(status));
}

}  // namespace

commands::CommandTable account_commands() {
  using commands::no_args;
  // The two synchronous entries finish without awaiting; the others await the manager and need the
  // coroutine form.
  return {
      {"account_refresh", no_args, commands::AsyncBody(&account_refresh_command)},
      {"account_sign_in_begin", no_args, commands::AsyncBody(&account_sign_in_begin_command)},
      {"account_sign_in_cancel", no_args, commands::SyncBody(&account_sign_in_cancel_command)},
      {"account_sign_out", no_args, commands::AsyncBody(&account_sign_out_command)},
      {"account_status", no_args, commands::SyncBody(&account_status_command)},
  };
}

}  // namespace palv::account
