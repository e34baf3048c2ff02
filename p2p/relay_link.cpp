/*
 * Moves bytes to and from a relay through the same calls, whether the link is a plain socket or
 * TLS. Whether tls_ is set picks the path: connect and accept_tls move socket_ into it, and from
 * then on the TCP socket is reached through lowest(). TLS transfers run on the link's executor,
 * plain ones directly on the socket. read_exact and write_all build whole-message transfers on top
 * of the partial ones.
 */
#include "p2p/relay_link.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>

namespace palv::p2p {

namespace {

using asio::ip::tcp;

// Returned by value from the spawned coroutine, which therefore holds no reference to the caller's
// error code.
struct Transfer {
  std::size_t bytes = 0;
  std::error_code ec;
};

// A client context per link: the system's roots are read when the link is made, so that a
// change of SSL_CERT_FILE is seen by the next dial.
std::shared_ptr<asio::ssl::context> client_context(std::string& failure) {
  // Null is returned only with `failure` filled in; connect puts that text into its own sentence.
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  std::error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) {
    failure = "the system's trusted certificates could not be read: " + ec.message();
    return nullptr;
  }
  context->set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  return context;
}

// Asks for the URL's host in the certificate: an IP address as such, a name as a DNS name
// (also sent as the server name).
bool expect_host(SSL* ssl, const std::string& host) {
  // The parse serves only as a test: if it succeeds the host is an IP address, and no server name
  // is sent, since that extension carries DNS names only.
  std::error_code ec;
  (void)asio::ip::make_address(host, ec);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  return SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

// Changes stream_truncated alone; success and other errors pass through.
std::error_code as_end(std::error_code ec) {
  return ec == asio::ssl::error::stream_truncated ? std::error_code(asio::error::eof) : ec;
}

}  // namespace

RelayLink::RelayLink(asio::any_io_executor executor) : executor_(executor), socket_(executor) {}

// executor_ is taken from the socket before the socket is moved. This relies on executor_ being
// declared ahead of socket_ in the class.
RelayLink::RelayLink(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls)
    : executor_(socket.get_executor()), socket_(std::move(socket)), context_(std::move(tls)) {}

RelayLink::RelayLink(RelayLink&&) noexcept = default;
RelayLink& RelayLink::operator=(RelayLink&&) noexcept = default;
RelayLink::~RelayLink() = default;

// Once TLS has started socket_ is a moved-from object, so code that needs the TCP connection on
// either kind of link has to come through here.
tcp::socket& RelayLink::lowest() noexcept { return tls_ ? tls_->next_layer() : socket_; }
const tcp::socket& RelayLink::lowest() const noexcept { return tls_ ? tls_->next_layer() : socket_; }

asio::awaitable<std::string> RelayLink::connect(const Url& url) {
  const bool secure = url.scheme() == "https";
  // A missing or empty host gets the same sentence as an unsupported scheme.
  if ((!secure && url.scheme() != "http") || !url.host() || url.host()->empty()) {
    co_return "relay " + url.href() + " cannot be reached: only http:// and https:// relays are supported";
  }
  const std::string unreachable = "relay " + url.href() + " could not be reached: ";
  std::string host = *url.host();
  // An IPv6 host is bracketed in a URL, but the resolver and the certificate check need it bare.
  // For a host of 5 characters, substr(1, 3) keeps the middle 3.
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::string port = std::to_string(url.port().value_or(secure ? 443 : 80));
  tcp::resolver resolver(executor_);
  std::error_code ec;
  auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  // Skipped when resolving failed, so ec still holds that error below. Otherwise the resolved
  // addresses are tried in turn until one connects.
  if (!ec) co_await asio::async_connect(socket_, results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) co_return "operation aborted";
  if (ec) co_return unreachable + ec.message();
  // Lets small records go out without waiting for more data. The result is not checked, because
  // the link also works without the option.
  socket_.set_option(tcp::no_delay(true), ec);
  if (!secure) co_return std::string();

  std::string failure;
  context_ = client_context(failure);
  if (!context_) co_return unreachable + failure;
  tls_ = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket_), *context_);
  // Must precede the handshake, as the certificate is compared with the expected host while that
  // runs.
  if (!expect_host(tls_->native_handle(), host)) co_return unreachable + "the relay's host name cannot be checked";
  co_await tls_->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) co_return "operation aborted";
  if (ec) {
    // Tells a refused certificate from other TLS failures, so the sentence can give the
    // certificate's own reason.
    const long verified = SSL_get_verify_result(tls_->native_handle());
    if (verified != X509_V_OK) {
      co_return unreachable + "its certificate was refused: " + X509_verify_cert_error_string(verified);
    }
    co_return unreachable + "the TLS handshake failed: " + ec.message();
  }
  co_return std::string();
}

// A link without a context is plain: this reports success and leaves socket_ in use.
asio::awaitable<std::error_code> RelayLink::accept_tls() {
  if (!context_) co_return std::error_code();
  tls_ = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket_), *context_);
  std::error_code ec;
  co_await tls_->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

namespace {

// One read (Read) or write on the TLS stream, run by the caller on the link's executor.
template <bool Read, typename Buffer>
asio::awaitable<Transfer> tls_transfer(asio::ssl::stream<tcp::socket>* stream, Buffer buffer) {
  Transfer t;
  if constexpr (Read) {
    t.bytes = co_await stream->async_read_some(buffer, asio::redirect_error(asio::use_awaitable, t.ec));
  } else {
    t.bytes = co_await stream->async_write_some(buffer, asio::redirect_error(asio::use_awaitable, t.ec));
  }
  co_return t;
}

}  // namespace

asio::awaitable<std::size_t> RelayLink::read_some(asio::mutable_buffer buffer, std::error_code& ec) {
  if (!tls_) {
    co_return co_await socket_.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
  }
  auto read = tls_transfer<true>(tls_.get(), buffer);
  // Reads and writes share one SSL object, which two threads must not enter together, so both are
  // run on executor_. The caller waits here and must keep the buffer alive until the transfer
  // ends.
  Transfer done = co_await asio::co_spawn(executor_, std::move(read), asio::use_awaitable);
  ec = as_end(done.ec);
  co_return done.bytes;
}

asio::awaitable<std::size_t> RelayLink::write_some(asio::const_buffer buffer, std::error_code& ec) {
  if (!tls_) {
    co_return co_await socket_.async_write_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
  }
  auto write = tls_transfer<false>(tls_.get(), buffer);
  Transfer done = co_await asio::co_spawn(executor_, std::move(write), asio::use_awaitable);
  // Passed on unmapped, unlike in read_some: a truncated stream is an error for a writer, not an
  // end.
  ec = done.ec;
  co_return done.bytes;
}

asio::awaitable<void> RelayLink::wait_writable(std::error_code& ec) {
  // Asks the TCP socket even on a TLS link, so it reports room in the system's send buffer.
  co_await lowest().async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
}

bool RelayLink::is_open() const noexcept { return lowest().is_open(); }

void RelayLink::shutdown_send() noexcept {
  if (tls_) return;
  std::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

// Goes straight to the TCP socket, so a TLS peer gets no close_notify. Errors are dropped because
// the socket may already be closed or never have connected.
void RelayLink::close() noexcept {
  std::error_code ignored;
  lowest().shutdown(tcp::socket::shutdown_both, ignored);
  lowest().close(ignored);
}

namespace detail {

// Loops because a read may return less than asked: 104 bytes arriving as 60 and 44 take two
// rounds. On an error `out` may be partly filled.
asio::awaitable<void> read_exact(RelayLink& link, std::span<std::uint8_t> out, std::error_code& ec) {
  ec.clear();
  std::size_t done = 0;
  while (done < out.size()) {
    done += co_await link.read_some(asio::buffer(out.data() + done, out.size() - done), ec);
    if (ec) co_return;
  }
}

asio::awaitable<void> write_all(RelayLink& link, std::span<const std::uint8_t> bytes, std::error_code& ec) {
  // An empty span never enters the loop, so an old error in ec would otherwise look like a failure
  // of this call.
  ec.clear();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t n = co_await link.write_some(asio::buffer(bytes.data() + done, bytes.size() - done), ec);
    if (ec) co_return;
    // No progress and no error would repeat forever, so it is turned into an error.
    if (n == 0) {
      ec = asio::error::connection_aborted;
      co_return;
    }
    done += n;
  }
}

}  // namespace detail

}  // namespace palv::p2p
