#pragma once
// The road to a gateway on another machine: one bidirectional stream of a peer-to-peer
// connection through the relays that the target names, with the gateway protocol's name.

#include <functional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/url.hpp"
#include "gateway/transport.hpp"
#include "p2p/endpoint.hpp"

namespace palv::gateway {

inline constexpr std::string_view gateway_alpn = "palvenor-gw/1";
// Compared byte for byte by the actor to tell the page that signing in helps.
inline constexpr std::string_view relay_sign_in_text = "Sign in to reach machines over the Palvenor relay";

// What the dial needs of the rest of the client; all set.
struct P2pDialEnvironment {
  std::function<bool()> signed_in;                        // read once, at the start of a dial
  std::function<bool(const Url&)> is_configured_relay;    // one of the configured relays?
  // The process's one endpoint, ready for these relays; its error text is passed on unchanged.
  std::function<asio::awaitable<Result<p2p::Endpoint>>(std::vector<Url>)> bind_endpoint;
};

// A target that names a configured relay, or has no token, is dialled only while signed in
// (refused with relay_sign_in_text before anything goes on the network). Errors: the
// endpoint's text, "p2p connect failed: ...", "p2p open_bi failed: ...". Writes nothing and
// sets no deadline of its own (the layer's connect deadline bounds the connect). Never logs.
asio::awaitable<Result<GatewayTransport>> dial_p2p(const P2pTarget& target, const P2pDialEnvironment& env);

// dial_p2p as the GatewayManager's dialer.
P2pDialer make_p2p_dialer(P2pDialEnvironment env);

}  // namespace palv::gateway
