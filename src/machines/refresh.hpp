#pragma once
// Refreshing the account's machine list: one fetch of GET /api/machines at a time in an
// application, the cache written after a good fetch (only while the same session holds), the
// cache shown when the fetch fails, this machine's gateway endpoint id looked up on the way, a
// session check after a 401, and `account-machines-changed` with every view.

#include <optional>

#include <asio/awaitable.hpp>

#include "framework/app_handle.hpp"
#include "machines/account_machines.hpp"
#include "machines/endpoint_id.hpp"

namespace palv::machines {

// The endpoint id of this machine's gateway: system.status's p2p_endpoint_id, else
// account.status's endpoint_id; none on any error or without a gateway connection.
asio::awaitable<std::optional<EndpointId>> find_local_endpoint_id(fw::AppHandle app);

// One complete refresh; every outcome is a view, which is also emitted. The refreshes of one
// application run one after another, in the order they asked, under its AccountManager's
// lock. Without the application's AccountManager, or signed out: the empty view, nothing sent.
asio::awaitable<AccountMachinesView> refresh_account_machines(fw::AppHandle app);

// Starts one session check in a task of its own.
void spawn_session_check(const fw::AppHandle& app);

}  // namespace palv::machines
