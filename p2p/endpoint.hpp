#pragma once
// Endpoints of the peer-to-peer network: each is named by its Ed25519 public key and reached
// through relay servers. A dial names the endpoint id and relay URLs; the relay splices the
// dialler's TCP connection to the one the listening endpoint opens for it, and both ends then
// authenticate each other's keys and encrypt end to end, so the relay sees ciphertext only.
// A connection carries one bidirectional stream and the application protocol name the two
// ends agreed on.
//
// Thread safety: an Endpoint handle may be copied and used from any thread. A connection's
// send half and receive half may each be used by one caller at a time, both at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

#include "core/result.hpp"
#include "core/url.hpp"
#include "p2p/keys.hpp"

namespace palv::p2p {

namespace detail {
struct ConnectionState;
struct EndpointState;
}  // namespace detail

// One relay of an endpoint's relay map: the URL, and the port of the relay's address
// discovery service (kept for the caller; this build reaches relays over TCP only).
struct RelayMapEntry {
  Url url;
  std::uint16_t quic_port = 0;
};

// Where to find an endpoint: its id and the relays it can be reached through.
struct EndpointAddr {
  NodeId id{};
  std::vector<Url> relays;
};

// The receive half of a connection's stream. Ends with asio::error::eof when the peer
// finished its side; other errors (p2p::errc, socket errors) carry their own messages.
class RecvStream {
 public:
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer, std::error_code& ec);

 private:
  friend class Connection;
  std::shared_ptr<detail::ConnectionState> state_;
};

// The send half. Every write is one encrypted record of up to 16 KiB; finish() ends this side.
class SendStream {
 public:
  asio::awaitable<std::size_t> write_some(asio::const_buffer buffer, std::error_code& ec);
  // Waits until a write would be taken, writing nothing.
  asio::awaitable<void> wait_writable(std::error_code& ec);
  asio::awaitable<void> finish(std::error_code& ec);
  // Closes the whole connection at once (both halves).
  void close();

 private:
  friend class Connection;
  std::shared_ptr<detail::ConnectionState> state_;
};

// An authenticated, encrypted connection. It stays open while the connection or either half
// is held, and closes when all are released.
class Connection {
 public:
  const NodeId& remote_id() const;
  const std::string& alpn() const;
  // The connection's one bidirectional stream. Writes nothing. Fails once the stream has been
  // taken or the connection is closed.
  Result<std::pair<SendStream, RecvStream>> open_bi();
  void close();

 private:
  friend struct detail::EndpointState;
  friend class Endpoint;
  std::shared_ptr<detail::ConnectionState> state_;
};

struct EndpointOptions {
  SecretKey secret_key;
  std::vector<RelayMapEntry> relays{};
  // Application protocols this endpoint accepts. When there are any, the endpoint registers
  // on every relay of its map and takes incoming connections; otherwise it only dials.
  std::vector<std::string> alpns{};
  std::chrono::milliseconds connect_timeout{15000};    // a whole dial, relays and handshake
  std::chrono::milliseconds handshake_timeout{10000};  // an incoming connection's handshake
  std::size_t max_pending_accepts = 16;                // authenticated, not yet accepted
  // A relay's tickets taken at once: each holds a TCP connection until its handshake ends.
  // Tickets beyond these are dropped, with one note per flood.
  std::size_t max_takes_per_relay = 16;
  // Notes of a listening endpoint ("ready on relay URL", "refused a connection: TEXT", ...),
  // from the endpoint's own strand. Never holds key material. What it captures must outlive
  // the executor's work, or the endpoint must be closed first.
  std::function<void(const std::string&)> on_event{};
};

class Endpoint {
 public:
  // An endpoint on `executor`'s context. Fails only when the crypto library cannot start.
  static Result<Endpoint> bind(asio::any_io_executor executor, EndpointOptions options);

  NodeId id() const;
  // Adds a relay unless one with the same URL is in the map; a listening endpoint registers
  // there too.
  void add_relay(RelayMapEntry entry);
  std::vector<RelayMapEntry> relay_map() const;

  // Dials `addr` (its relays in order, each once; the relay map when it names none) and
  // agrees on `alpn`, within the connect timeout. The error is the sentence that follows
  // "p2p connect failed: ". Abandoning the call drops what it was making.
  asio::awaitable<Result<Connection>> connect(EndpointAddr addr, std::string alpn);
  // The next authenticated incoming connection; an error once the endpoint is closed.
  asio::awaitable<Result<Connection>> accept();
  // Stops listening and refuses further accepts. Open connections stay.
  void close();

 private:
  std::shared_ptr<detail::EndpointState> state_;
};

}  // namespace palv::p2p
