#include "p2p/relay_protocol.hpp"

#include <algorithm>
#include <cstring>

#include "p2p/relay_link.hpp"

namespace palv::p2p::relay {

std::vector<std::uint8_t> listen_proof_message(std::span<const std::uint8_t, nonce_bytes> nonce, const NodeId& id) {
  static constexpr std::string_view context = "palvenor-relay/1 listen";
  std::vector<std::uint8_t> out(context.size() + nonce.size() + id.size());
  std::memcpy(out.data(), context.data(), context.size());
  std::memcpy(out.data() + context.size(), nonce.data(), nonce.size());
  std::memcpy(out.data() + context.size() + nonce.size(), id.data(), id.size());
  return out;
}

std::vector<std::uint8_t> encode_frame(FrameType type, std::span<const std::uint8_t> payload) {
  const std::size_t len = payload.size() + 1;
  std::vector<std::uint8_t> bytes(len + 2);
  bytes[0] = static_cast<std::uint8_t>(len >> 8);
  bytes[1] = static_cast<std::uint8_t>(len);
  bytes[2] = static_cast<std::uint8_t>(type);
  if (!payload.empty()) std::memcpy(bytes.data() + 3, payload.data(), payload.size());
  return bytes;
}

asio::awaitable<void> write_frame(RelayLink& link, FrameType type, std::span<const std::uint8_t> payload,
                                  std::error_code& ec) {
  const std::vector<std::uint8_t> bytes = encode_frame(type, payload);
  co_await detail::write_all(link, bytes, ec);
}

asio::awaitable<Frame> read_frame(RelayLink& link, std::error_code& ec, std::string& bad) {
  std::array<std::uint8_t, 2> head{};
  co_await detail::read_exact(link, head, ec);
  if (ec) co_return Frame{};
  const std::size_t len = (std::size_t{head[0]} << 8) | head[1];
  if (len == 0 || len > max_control_frame) {
    bad = "a relay frame of " + std::to_string(len) + " bytes (the limit is " + std::to_string(max_control_frame) + ")";
    co_return Frame{};
  }
  std::vector<std::uint8_t> body(len);
  co_await detail::read_exact(link, body, ec);
  if (ec) co_return Frame{};
  Frame frame;
  frame.type = static_cast<FrameType>(body[0]);
  frame.payload.assign(body.begin() + 1, body.end());
  co_return frame;
}

}  // namespace palv::p2p::relay
