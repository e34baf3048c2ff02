#pragma once
// The process's one peer-to-peer endpoint: bound on the first dial with this app's relay key,
// its relay map made of the relays of the machines dialled so far. Never closed or rebound;
// later dials only add relays it lacks.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/async_mutex.hpp"
#include "core/result.hpp"
#include "core/url.hpp"
#include "machines/relay_key.hpp"
#include "p2p/endpoint.hpp"

namespace palv::machines {

// The address-discovery port every relay map entry carries.
inline constexpr std::uint16_t relay_quic_port = 7842;

// The cell around the endpoint. Calls are served one at a time in arrival order; the lock is
// held across the key load and the bind (lock order: this, then relay.key's).
class SharedEndpoint {
 public:
  using KeySource = std::function<Result<RelayKey>()>;
  SharedEndpoint(asio::any_io_executor executor, KeySource key);

  // The endpoint, ready for `relays`: the first successful call binds it (a key error text
  // unchanged, or "binding the peer-to-peer endpoint failed: ..."); later calls add the
  // relays it does not know yet. An abandoned call leaves the cell as it was.
  asio::awaitable<Result<p2p::Endpoint>> bind_relay_endpoint(std::vector<Url> relays);
  // The relays given so far, in first-request order (those of the binding call with repeats).
  std::vector<Url> known_relays() const;

 private:
  asio::any_io_executor executor_;
  KeySource key_;
  AsyncMutex lock_;
  std::optional<p2p::Endpoint> endpoint_;  // guarded by lock_
  std::vector<Url> known_relays_;          // guarded by lock_
};

// The process's cell: relay.key of the data directory; the executor of the first caller.
asio::awaitable<Result<p2p::Endpoint>> bind_relay_endpoint(std::vector<Url> relays);

}  // namespace palv::machines
