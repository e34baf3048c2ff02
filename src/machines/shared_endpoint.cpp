#include "machines/shared_endpoint.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include <asio/this_coro.hpp>

namespace palv::machines {

SharedEndpoint::SharedEndpoint(asio::any_io_executor executor, KeySource key)
    : executor_(std::move(executor)), key_(std::move(key)) {}

asio::awaitable<Result<p2p::Endpoint>> SharedEndpoint::bind_relay_endpoint(std::vector<Url> relays) {
  AsyncMutex::Guard guard = co_await lock_.lock();
  if (endpoint_) {
    for (const Url& url : relays) {
      if (std::find(known_relays_.begin(), known_relays_.end(), url) != known_relays_.end()) continue;
      endpoint_->add_relay(p2p::RelayMapEntry{url, relay_quic_port});
      known_relays_.push_back(url);
    }
    co_return *endpoint_;
  }
  Result<RelayKey> key = key_();
  if (!key) co_return err(std::move(key).error());
  std::vector<p2p::RelayMapEntry> map;
  for (const Url& url : relays) map.push_back(p2p::RelayMapEntry{url, relay_quic_port});
  auto bound = p2p::Endpoint::bind(executor_, p2p::EndpointOptions{.secret_key = p2p::SecretKey::from_seed(key->seed()),
                                                                   .relays = std::move(map)});
  if (!bound) co_return err("binding the peer-to-peer endpoint failed: " + bound.error());
  endpoint_ = *bound;
  known_relays_ = std::move(relays);
  co_return std::move(bound).value();
}

std::vector<Url> SharedEndpoint::known_relays() const {
  // Readers outside a call see a settled list: every change happens under lock_, and this is
  // for tests and diagnostics between calls.
  return known_relays_;
}

asio::awaitable<Result<p2p::Endpoint>> bind_relay_endpoint(std::vector<Url> relays) {
  // The endpoint's sockets and tasks live on the application's executor, which is gone by the
  // time static objects are destroyed; so the cell is never destroyed (the process's end closes
  // the sockets) rather than torn down at exit into a dead executor.
  static std::once_flag once;
  static SharedEndpoint* cell = nullptr;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::call_once(once, [&] {
    cell = new SharedEndpoint(executor, [] { return process_relay_key_store()->load_or_create(); });
  });
  co_return co_await cell->bind_relay_endpoint(std::move(relays));
}

}  // namespace palv::machines
