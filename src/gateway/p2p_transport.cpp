/*
 * Dials a gateway on another machine and presents the connection's single bidirectional stream as
 * a GatewayTransport. The dialer keeps one shared environment, and each call runs a dial that
 * checks sign-in, binds the endpoint, connects and opens the stream, stopping at the first step
 * that fails. The two stream halves then go into thin adapters behind the byte reader and writer
 * interfaces.
 */
#include "gateway/p2p_transport.hpp"

#include <algorithm>
#include <memory>

#include <asio/error.hpp>

namespace palv::gateway {
namespace {

class P2pReader final : public ByteReader {
 public:
  explicit P2pReader(p2p::RecvStream stream) : stream_(std::move(stream)) {}
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer, std::error_code& ec) override {
    co_return co_await stream_.read_some(buffer, ec);
  }

 private:
  p2p::RecvStream stream_;
};

class P2pWriter final : public ByteWriter {
 public:
  explicit P2pWriter(p2p::SendStream stream) : stream_(std::move(stream)) {}
  asio::awaitable<std::size_t> write_some(asio::const_buffer buffer, std::error_code& ec) override {
    co_return co_await stream_.write_some(buffer, ec);
  }
  asio::awaitable<void> wait_writable(std::error_code& ec) override { co_await stream_.wait_writable(ec); }
  asio::awaitable<void> flush(std::error_code& ec) override {
    ec.clear();  // every write is a whole record on the socket
    co_return;
  }
  void shutdown() override { stream_.close(); }

 private:
  p2p::SendStream stream_;
};

// A missing token decides it alone; otherwise one configured relay is enough. With a token, relays
// {null, unconfigured} give false, since null entries are skipped.
bool needs_sign_in(const P2pTarget& target, const P2pDialEnvironment& env) {
  if (!target.token) return true;
  return std::any_of(target.relays.begin(), target.relays.end(),
                     [&](const std::shared_ptr<const Url>& url) { return url && env.is_configured_relay(*url); });
}

}  // namespace

asio::awaitable<Result<GatewayTransport>> dial_p2p(const P2pTarget& target, const P2pDialEnvironment& env) {
  const bool signed_in = env.signed_in();
  if (needs_sign_in(target, env) && !signed_in) co_return err(std::string(relay_sign_in_text));
  std::vector<Url> relays;
  for (const auto& url : target.relays) {
    if (url) relays.push_back(*url);
  }
  // Passes a copy of the list, because the same relays are moved into the peer's address below.
  Result<p2p::Endpoint> endpoint = co_await env.bind_endpoint(relays);
  if (!endpoint) co_return err(std::move(endpoint).error());
  p2p::EndpointAddr addr{target.endpoint_id, std::move(relays)};
  Result<p2p::Connection> connection = co_await endpoint->connect(std::move(addr), std::string(gateway_alpn));
  if (!connection) co_return err("p2p connect failed: " + connection.error());
  auto stream = connection->open_bi();
  if (!stream) {
    // No transport owns the connection yet, so it is closed here before the error is returned.
    connection->close();
    co_return err("p2p open_bi failed: " + stream.error());
  }
  GatewayTransport transport;
  transport.connection = std::make_shared<p2p::Connection>(std::move(connection).value());
  transport.target = target;
  // The pair holds the send half first and the receive half second.
  transport.writer = std::make_unique<P2pWriter>(std::move(stream->first));
  transport.reader = std::make_unique<P2pReader>(std::move(stream->second));
  co_return transport;
}

P2pDialer make_p2p_dialer(P2pDialEnvironment env) {
  auto shared = std::make_shared<const P2pDialEnvironment>(std::move(env));
  // The coroutine reads `shared` through the closure and `target` by reference, so the dialer and
  // the target must both outlive the awaited dial.
  return [shared](const P2pTarget& target) -> asio::awaitable<Result<GatewayTransport>> {
    co_return co_await dial_p2p(target, *shared);
  };
}

}  // namespace palv::gateway
