/*
 * Turns a relay link into an encrypted byte stream, sealing each write as one record and opening
 * incoming records one at a time. start_sending and start_receiving must set up the cipher states
 * before records move in their direction. Received bytes collect in in_, are decrypted into
 * plain_, and leave through read_some or through pending and consume. Receive errors other than
 * cancellation stay in rx_error_, so later calls report the same one.
 */
#include "p2p/channel.hpp"

#include <algorithm>
#include <cstring>

#include <asio/error.hpp>

#include "p2p/errors.hpp"

namespace palv::p2p {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "p2p"; }
  std::string message(int value) const override {
    switch (static_cast<errc>(value)) {
      case errc::record_too_large:
        return "the peer sent a record larger than " + std::to_string(detail::max_record_cipher) + " bytes";
      case errc::record_corrupt:
        return "the peer sent a record that does not decrypt";
      case errc::connection_lost:
        return "the peer's connection was lost";
      case errc::stream_finished:
        return "the stream has already been finished";
    }
    return "p2p error";
  }
};

std::uint32_t load_be32(const std::uint8_t* p) {
  // Widened before the shift, since a byte of 0x80 or more moved up 24 bits would overflow int.
  // Bytes 00 00 40 11 give 16401.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

const std::error_category& p2p_category() noexcept {
  // One object for the whole process: error codes compare their categories by address.
  static const Category category;
  return category;
}

std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), p2p_category()}; }

}  // namespace palv::p2p

namespace palv::p2p::detail {

Channel::Channel(RelayLink link) : link_(std::move(link)) {}

Channel::~Channel() {
  // sodium_memzero because the compiler may drop a plain memset on an object about to die.
  sodium_memzero(&tx_, sizeof tx_);
  sodium_memzero(&rx_, sizeof rx_);
  sodium_memzero(plain_.data(), plain_.size());
}

void Channel::start_sending(const Key& key, std::array<std::uint8_t, stream_header_bytes>& header_out) {
  crypto_secretstream_xchacha20poly1305_init_push(&tx_, header_out.data(), key.data());
}

bool Channel::start_receiving(const Key& key, const std::array<std::uint8_t, stream_header_bytes>& header) {
  return crypto_secretstream_xchacha20poly1305_init_pull(&rx_, header.data(), key.data()) == 0;
}

asio::awaitable<std::size_t> Channel::send_record(std::span<const std::uint8_t> data, bool final,
                                                  std::error_code& ec) {
  if (tx_final_) {
    ec = errc::stream_finished;
    co_return 0;
  }
  // A longer input is cut, and the caller sends the rest: 40000 bytes take three calls, of 16384,
  // 16384 and 7232.
  const std::size_t n = std::min(data.size(), max_record_plain);
  unsigned long long cipher_len = 0;
  const unsigned char tag = final ? crypto_secretstream_xchacha20poly1305_TAG_FINAL
                                  : crypto_secretstream_xchacha20poly1305_TAG_MESSAGE;
  // Sealing advances tx_, so records must reach the peer whole and in this order; the first 4
  // bytes of out_ are left for the length.
  crypto_secretstream_xchacha20poly1305_push(&tx_, out_.data() + 4, &cipher_len, data.data(), n, nullptr, 0, tag);
  store_be32(out_.data(), static_cast<std::uint32_t>(cipher_len));
  if (final) tx_final_ = true;
  co_await write_all(link_, std::span<const std::uint8_t>(out_.data(), 4 + cipher_len), ec);
  co_return ec ? 0 : n;
}

asio::awaitable<void> Channel::receive_record(std::error_code& ec) {
  ec.clear();
  if (rx_error_) {
    ec = rx_error_;
    co_return;
  }
  if (rx_final_) {
    ec = asio::error::eof;
    co_return;
  }
  // Asks for 4 bytes, then for exactly the record's remainder, so nothing of the next record is
  // read. A record of 5 plaintext bytes has length 22 and is complete at in_have_ 26.
  for (;;) {
    std::size_t need = 4;
    if (in_have_ >= 4) {
      const std::uint32_t len = load_be32(in_.data());
      // Checked before the length is used, as in_ has room for one largest record only.
      if (len > max_record_cipher || len < record_overhead) {
        rx_error_ = len > max_record_cipher ? errc::record_too_large : errc::record_corrupt;
        ec = rx_error_;
        co_return;
      }
      need = 4 + len;
    }
    if (in_have_ == need && need > 4) break;
    std::error_code read_ec;
    const std::size_t n = co_await link_.read_some(asio::buffer(in_.data() + in_have_, need - in_have_), read_ec);
    in_have_ += n;
    if (read_ec) {
      // Not stored in rx_error_: in_have_ keeps the partial record, and the next call reads on
      // from there.
      if (read_ec == asio::error::operation_aborted) {
        ec = read_ec;
        co_return;
      }
      // The link ended without a final record, so the stream was cut off and must not look like a
      // normal eof.
      rx_error_ = read_ec == asio::error::eof ? std::error_code(errc::connection_lost) : read_ec;
      ec = rx_error_;
      co_return;
    }
  }
  const std::size_t len = in_have_ - 4;
  unsigned long long plain_len = 0;
  unsigned char tag = 0;
  if (crypto_secretstream_xchacha20poly1305_pull(&rx_, plain_.data(), &plain_len, &tag, in_.data() + 4, len, nullptr,
                                                 0) != 0) {
    rx_error_ = errc::record_corrupt;
    ec = rx_error_;
    co_return;
  }
  // Reached only after decryption succeeded. It overwrites the plaintext positions, so callers
  // take what is pending first.
  in_have_ = 0;
  plain_begin_ = 0;
  plain_end_ = plain_len;
  // The final record may carry data itself, so eof is reported by the next call.
  if (tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL) rx_final_ = true;
}

std::span<const std::uint8_t> Channel::pending() const noexcept {
  return {plain_.data() + plain_begin_, plain_end_ - plain_begin_};
}

void Channel::consume(std::size_t n) noexcept { plain_begin_ = std::min(plain_end_, plain_begin_ + n); }

asio::awaitable<std::size_t> Channel::read_some(asio::mutable_buffer buffer, std::error_code& ec) {
  ec.clear();
  // A loop, because a record may hold no plaintext: the one finish sends is empty, and the next
  // round then returns eof.
  while (plain_begin_ == plain_end_) {
    co_await receive_record(ec);
    if (ec) co_return 0;
  }
  const std::size_t n = std::min(buffer.size(), plain_end_ - plain_begin_);
  std::memcpy(buffer.data(), plain_.data() + plain_begin_, n);
  consume(n);
  co_return n;
}

asio::awaitable<std::size_t> Channel::write_some(asio::const_buffer buffer, std::error_code& ec) {
  ec.clear();
  co_return co_await send_record(
      std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buffer.data()), buffer.size()), false, ec);
}

asio::awaitable<void> Channel::finish(std::error_code& ec) {
  ec.clear();
  if (tx_final_) co_return;
  (void)co_await send_record({}, true, ec);
  // The link's sending side is shut only once the final record is written, or the peer would see a
  // lost connection.
  if (!ec) link_.shutdown_send();
}

void Channel::close() noexcept { link_.close(); }

}  // namespace palv::p2p::detail
