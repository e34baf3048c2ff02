#pragma once
// The end-to-end handshake of a connection, run over the spliced relay connection. Internal.
//
//   dialer -> listener  M1: magic, dialer's key, dialer's ephemeral X25519 key, target id
//   listener -> dialer  M2: listener's key, its ephemeral key, its signature of (M1, M2 keys)
//   dialer -> listener  M3: the dialer's signature of (M1, M2), its stream header, then an
//                           encrypted record with the application protocol name
//   listener -> dialer  its stream header and an encrypted record: accepted or refused
//
// Session keys come from crypto_kx over the ephemeral keys, bound to the transcript, so the
// relay (or anyone between) can neither read the stream nor pose as either end.

#include <optional>
#include <variant>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "p2p/channel.hpp"
#include "p2p/keys.hpp"

namespace palv::p2p::detail {

// Fault texts are the whole sentence after "p2p connect failed: ".
struct HandshakeFault {
  std::string text;
  bool transport = false;  // the socket failed (or was closed by the deadline)
};

// The dialer's side. Empty on success.
asio::awaitable<std::optional<HandshakeFault>> dial_handshake(Channel& channel, const SecretKey& me,
                                                              const NodeId& target, const std::string& alpn);

struct Accepted {
  NodeId peer{};
  std::string alpn;
};
// The listener's side: the dialer's key and the protocol it asked for, one of `alpns`.
asio::awaitable<std::variant<Accepted, HandshakeFault>> accept_handshake(Channel& channel, const SecretKey& me,
                                                                         const std::vector<std::string>& alpns);

}  // namespace palv::p2p::detail
