#pragma once
// The encrypted byte stream of one connection, over one link to a relay: records of
// [4-byte big-endian length][secretstream ciphertext], at most max_record_plain bytes of
// plaintext each, a final record for the end of a side's stream. Internal to the library.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include <sodium.h>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

#include "p2p/relay_link.hpp"

namespace palv::p2p::detail {

inline constexpr std::size_t max_record_plain = 16 * 1024;
inline constexpr std::size_t record_overhead = crypto_secretstream_xchacha20poly1305_ABYTES;
inline constexpr std::size_t max_record_cipher = max_record_plain + record_overhead;
inline constexpr std::size_t stream_header_bytes = crypto_secretstream_xchacha20poly1305_HEADERBYTES;

using Key = std::array<std::uint8_t, crypto_secretstream_xchacha20poly1305_KEYBYTES>;

// One side's send state and the other's receive state; one reader and one writer at a time,
// which may run at once. Buffers are fixed: a peer cannot make it hold more than one record.
class Channel {
 public:
  explicit Channel(RelayLink link);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  RelayLink& link() noexcept { return link_; }

  // The sending side: `header_out` gets the header the peer needs to open the stream.
  void start_sending(const Key& key, std::array<std::uint8_t, stream_header_bytes>& header_out);
  // False when the header does not open a stream with `key`.
  bool start_receiving(const Key& key, const std::array<std::uint8_t, stream_header_bytes>& header);

  // Encrypts up to max_record_plain bytes of `data` into one record and writes it; returns
  // how many bytes it carried. `final` marks the end of this side's stream.
  asio::awaitable<std::size_t> send_record(std::span<const std::uint8_t> data, bool final, std::error_code& ec);
  // Reads and opens the next record into the plaintext buffer. Progress survives a
  // cancelled call. eof once the peer's final record has been read.
  asio::awaitable<void> receive_record(std::error_code& ec);
  // Plaintext received and not yet taken.
  std::span<const std::uint8_t> pending() const noexcept;
  void consume(std::size_t n) noexcept;

  // Stream-style access for the application.
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer, std::error_code& ec);
  asio::awaitable<std::size_t> write_some(asio::const_buffer buffer, std::error_code& ec);
  asio::awaitable<void> wait_writable(std::error_code& ec) { co_await link_.wait_writable(ec); }
  asio::awaitable<void> finish(std::error_code& ec);
  void close() noexcept;

 private:
  RelayLink link_;
  crypto_secretstream_xchacha20poly1305_state tx_{};
  crypto_secretstream_xchacha20poly1305_state rx_{};
  std::array<std::uint8_t, 4 + max_record_cipher> in_{};  // the record being read
  std::size_t in_have_ = 0;
  std::array<std::uint8_t, max_record_plain> plain_{};
  std::size_t plain_begin_ = 0, plain_end_ = 0;
  bool rx_final_ = false;
  std::error_code rx_error_;
  std::array<std::uint8_t, 4 + max_record_cipher> out_{};
  bool tx_final_ = false;
};

}  // namespace palv::p2p::detail
