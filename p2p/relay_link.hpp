#pragma once
// One connection to or from a relay server: plain TCP for an http:// relay, TLS over TCP for
// an https:// one. A TLS link trusts the system's roots (SSL_CERT_FILE and SSL_CERT_DIR
// included, as the TLS library reads them) and checks the relay URL's host name or IP address
// against the certificate; there is no way to switch that check off. The end-to-end layer
// above protects the traffic either way.
//
// One read and one write may be in flight at once, started from any threads; a TLS link runs
// them on its executor, which must be a strand (or a single-threaded context).

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>

#include "core/url.hpp"

namespace palv::p2p {

class RelayLink {
 public:
  // A link not connected yet, to be connected with connect().
  explicit RelayLink(asio::any_io_executor executor);
  // The relay's side of an accepted TCP connection; TLS with `tls` (a server context) once
  // accept_tls() has run.
  RelayLink(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls);
  RelayLink(RelayLink&&) noexcept;
  RelayLink& operator=(RelayLink&&) noexcept;
  ~RelayLink();

  // Connects to the relay `url` names. Empty on success, else the sentence that says why not
  // ("relay URL could not be reached: ...").
  asio::awaitable<std::string> connect(const Url& url);
  // The server's TLS handshake (nothing for a plain link).
  asio::awaitable<std::error_code> accept_tls();

  // eof when the peer ended the connection (a TLS end without close_notify included).
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer, std::error_code& ec);
  asio::awaitable<std::size_t> write_some(asio::const_buffer buffer, std::error_code& ec);
  // Waits until the connection would take bytes, writing none.
  asio::awaitable<void> wait_writable(std::error_code& ec);

  bool is_tls() const noexcept { return tls_ != nullptr; }
  bool is_open() const noexcept;
  // Ends this side's sending: a TCP half-close on a plain link. A TLS link sends nothing (a
  // half-closed TCP under TLS reads as a cut connection); the end-to-end stream marks its
  // own end.
  void shutdown_send() noexcept;
  // Closes the connection at once; pending operations end with an error.
  void close() noexcept;

 private:
  asio::ip::tcp::socket& lowest() noexcept;
  const asio::ip::tcp::socket& lowest() const noexcept;

  asio::any_io_executor executor_;
  asio::ip::tcp::socket socket_;  // the plain link, and the TCP connection before TLS starts
  std::shared_ptr<asio::ssl::context> context_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> tls_;
};

namespace detail {
// Reads exactly `out.size()` bytes, or writes all of `bytes`; errors as the link gives them.
asio::awaitable<void> read_exact(RelayLink& link, std::span<std::uint8_t> out, std::error_code& ec);
asio::awaitable<void> write_all(RelayLink& link, std::span<const std::uint8_t> bytes, std::error_code& ec);
}  // namespace detail

}  // namespace palv::p2p
