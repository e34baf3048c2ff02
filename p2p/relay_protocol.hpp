#pragma once
// The relay's control protocol over a relay link (TCP, or TLS over TCP for an https:// relay),
// spoken before a connection is spliced. Frames are
// [2-byte big-endian length][1-byte type][payload], length counting type and payload, at most
// max_control_frame. The relay learns endpoint ids and nothing else: once it has answered
// `connected`, it copies bytes between the two links, and everything after that is
// end-to-end encrypted between the endpoints.
//
//   dialer   -> relay  dial {target id}             relay -> dialer   connected | error {text}
//   listener -> relay  listen {own id}              relay -> listener challenge {32-byte nonce}
//   listener -> relay  proof {signature of listen_proof_message(nonce, id)}
//   relay -> listener  ready | error; later incoming {16-byte ticket} per dial
//   listener -> relay  accept {own id, ticket} on a new link  -> connected | error

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>

#include "p2p/keys.hpp"
#include "p2p/relay_link.hpp"

namespace palv::p2p::relay {

inline constexpr std::size_t max_control_frame = 512;
inline constexpr std::size_t ticket_bytes = 16;
inline constexpr std::size_t nonce_bytes = 32;

enum class FrameType : std::uint8_t {
  dial = 0x10,
  connected = 0x11,
  error = 0x1f,
  listen = 0x20,
  challenge = 0x21,
  proof = 0x22,
  ready = 0x23,
  incoming = 0x24,
  accept = 0x30,
};

struct Frame {
  FrameType type{};
  std::vector<std::uint8_t> payload;
};

// What a listener signs to prove to the relay that it holds its key.
std::vector<std::uint8_t> listen_proof_message(std::span<const std::uint8_t, nonce_bytes> nonce, const NodeId& id);

// One frame's bytes.
std::vector<std::uint8_t> encode_frame(FrameType type, std::span<const std::uint8_t> payload);
asio::awaitable<void> write_frame(RelayLink& link, FrameType type, std::span<const std::uint8_t> payload,
                                  std::error_code& ec);
inline asio::awaitable<void> write_error(RelayLink& link, const std::string& text, std::error_code& ec) {
  co_await write_frame(link, FrameType::error,
                       std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                     std::min(text.size(), max_control_frame - 1)),
                       ec);
}
// Reads one frame. A length of 0 or above max_control_frame is refused without reading on:
// `bad` is set, with the text of the fault.
asio::awaitable<Frame> read_frame(RelayLink& link, std::error_code& ec, std::string& bad);

}  // namespace palv::p2p::relay
