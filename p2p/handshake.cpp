/*
 * Turns a raw relay link into an encrypted channel, one coroutine for each side. Fixed-size
 * messages cross channel.link() first; then both sides derive the same pair of directional keys
 * and move to encrypted records for the protocol name and its one-byte answer. The two coroutines
 * mirror each other, so a change to a layout, a hash context or the order of steps must be made in
 * both. A failed step ends the coroutine with a fault and leaves closing the link to the caller.
 */
#include "p2p/handshake.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <variant>

#include <asio/error.hpp>

#include "p2p/errors.hpp"
#include "p2p/sodium_init.hpp"

namespace palv::p2p::detail {
namespace {

// Seven characters and a zero byte fill the eight bytes that open M1. The listener compares all
// eight before it looks at the rest.
constexpr std::array<std::uint8_t, 8> magic = {'P', 'V', 'P', '2', 'P', '/', '1', 0};
// Offsets in M1: magic at 0, dialer's key at 8, its ephemeral key at 40, target id at 72, 104
// bytes in all.
constexpr std::size_t m1_bytes = 8 + 32 + 32 + 32;
// Offsets in M2: listener's key at 0, its ephemeral key at 32, signature at 64, 128 bytes in all.
// The signature covers M1 and the first 64 bytes here, since it cannot cover itself.
constexpr std::size_t m2_bytes = 32 + 32 + 64;
constexpr std::size_t m3_bytes = 64 + stream_header_bytes;
constexpr std::size_t max_alpn_bytes = 255;
constexpr std::uint8_t alpn_accepted = 0;
constexpr std::uint8_t alpn_refused = 1;

using Hash = std::array<std::uint8_t, 32>;

// Parts are hashed back to back without lengths or separators. That stays unambiguous because the
// callers pass parts of fixed size. Their differing contexts keep a signature made for one step
// from verifying as another.
Hash hash_of(std::string_view context, std::initializer_list<std::span<const std::uint8_t>> parts) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 32);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(context.data()), context.size());
  for (auto part : parts) crypto_generichash_update(&state, part.data(), part.size());
  Hash out{};
  crypto_generichash_final(&state, out.data(), out.size());
  return out;
}

// A session key bound to the transcript hash.
Key bind_key(const std::uint8_t* kx_key, const Hash& transcript) {
  // The key exchange result is the hash key and the transcript is the message, so both ends get
  // equal keys only if they saw the same M1 and M2 byte for byte.
  Key out{};
  crypto_generichash(out.data(), out.size(), transcript.data(), transcript.size(), kx_key, crypto_kx_SESSIONKEYBYTES);
  return out;
}

// A new pair for each handshake. The destructor wipes the secret half on every way out of the
// coroutine, early returns included.
struct Ephemeral {
  std::array<std::uint8_t, crypto_kx_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_kx_SECRETKEYBYTES> sk{};
  Ephemeral() { crypto_kx_keypair(pk.data(), sk.data()); }
  ~Ephemeral() { sodium_memzero(sk.data(), sk.size()); }
};

struct SessionKeys {
  std::array<std::uint8_t, crypto_kx_SESSIONKEYBYTES> rx{}, tx{};
  ~SessionKeys() {
    sodium_memzero(rx.data(), rx.size());
    sodium_memzero(tx.data(), tx.size());
  }
};

// Marks the fault as a transport one, which tells the caller that the socket failed rather than
// that the peer broke the protocol.
HandshakeFault transport_fault(const std::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::error::connection_reset) {
    return {"the peer closed the connection during the handshake", true};
  }
  return {"the handshake failed: " + ec.message(), true};
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Needs a connected link. On success both directions are keyed and the answer byte has been
// consumed from the channel.
asio::awaitable<std::optional<HandshakeFault>> dial_handshake(Channel& channel, const SecretKey& me,
                                                              const NodeId& target, const std::string& alpn) {
  // Must come before Ephemeral, whose constructor already calls libsodium.
  ensure_sodium();
  const std::string target_text = node_id_text(target);
  const HandshakeFault unproven{"the peer did not prove it holds the key of endpoint " + target_text};
  const HandshakeFault malformed{"the peer sent a malformed handshake"};
  Ephemeral eph;
  std::array<std::uint8_t, m1_bytes> m1{};
  auto* p = m1.data();
  std::memcpy(p, magic.data(), 8);
  std::memcpy(p + 8, me.public_key().data(), 32);
  std::memcpy(p + 40, eph.pk.data(), 32);
  std::memcpy(p + 72, target.data(), 32);
  std::error_code ec;
  co_await write_all(channel.link(), m1, ec);
  if (ec) co_return transport_fault(ec);

  std::array<std::uint8_t, m2_bytes> m2{};
  co_await read_exact(channel.link(), m2, ec);
  if (ec) co_return transport_fault(ec);
  NodeId their_key{};
  std::memcpy(their_key.data(), m2.data(), 32);
  // Checked apart from the signature: a valid signature by some other key would say nothing about
  // the endpoint that was dialled.
  if (their_key != target) co_return unproven;
  // M1 holds this dial's fresh ephemeral key, so an M2 recorded from an earlier handshake does not
  // verify here.
  const Hash signed_m2 = hash_of("palvenor-p2p/1 m2", {m1, std::span<const std::uint8_t>(m2.data(), 64)});
  if (!verify_signature(their_key, signed_m2, std::span<const std::uint8_t, 64>(m2.data() + 64, 64))) co_return unproven;

  SessionKeys keys;
  // The client call pairs with the server call in accept_handshake: this side's tx is the other
  // side's rx. It returns nonzero when the peer's ephemeral key is not acceptable.
  if (crypto_kx_client_session_keys(keys.rx.data(), keys.tx.data(), eph.pk.data(), eph.sk.data(), m2.data() + 32) != 0) {
    co_return malformed;
  }
  const Hash transcript = hash_of("palvenor-p2p/1 keys", {m1, m2});
  const Key tx = bind_key(keys.tx.data(), transcript);
  const Key rx = bind_key(keys.rx.data(), transcript);

  std::array<std::uint8_t, m3_bytes> m3{};
  const auto sig = me.sign(hash_of("palvenor-p2p/1 m3", {m1, m2}));
  std::memcpy(m3.data(), sig.data(), 64);
  std::array<std::uint8_t, stream_header_bytes> header{};
  // Sending is keyed before M3 leaves, so the protocol name can follow it as a record at once,
  // without waiting for the listener.
  channel.start_sending(tx, header);
  std::memcpy(m3.data() + 64, header.data(), header.size());
  co_await write_all(channel.link(), m3, ec);
  if (ec) co_return transport_fault(ec);
  (void)co_await channel.send_record(bytes_of(alpn), false, ec);
  if (ec) co_return transport_fault(ec);

  std::array<std::uint8_t, stream_header_bytes> their_header{};
  co_await read_exact(channel.link(), their_header, ec);
  if (ec) co_return transport_fault(ec);
  if (!channel.start_receiving(rx, their_header)) co_return malformed;
  co_await channel.receive_record(ec);
  if (ec == asio::error::operation_aborted) co_return transport_fault(ec);
  // A p2p category error means the record itself was bad and counts as malformed; the rest are
  // socket errors and keep the transport flag.
  if (ec) co_return ec.category() == p2p_category() ? malformed : transport_fault(ec);
  const auto answer = channel.pending();
  if (answer.size() != 1) co_return malformed;
  channel.consume(1);
  if (answer[0] == alpn_refused) co_return HandshakeFault{"the peer does not accept the application protocol " + alpn};
  if (answer[0] != alpn_accepted) co_return malformed;
  co_return std::nullopt;
}

// M1 is only a claim until the signature in M3 verifies, so the dialer's key is not returned as
// the peer before that.
asio::awaitable<std::variant<Accepted, HandshakeFault>> accept_handshake(Channel& channel, const SecretKey& me,
                                                                         const std::vector<std::string>& alpns) {
  ensure_sodium();
  std::error_code ec;
  std::array<std::uint8_t, m1_bytes> m1{};
  co_await read_exact(channel.link(), m1, ec);
  if (ec) co_return transport_fault(ec);
  // Tested before a key pair is made or anything is signed, so unrelated traffic costs no more
  // than reading 104 bytes.
  if (!std::equal(magic.begin(), magic.end(), m1.begin())) co_return HandshakeFault{"not a peer-to-peer handshake"};
  NodeId dialer{};
  std::memcpy(dialer.data(), m1.data() + 8, 32);
  if (!std::equal(me.public_key().begin(), me.public_key().end(), m1.begin() + 72)) {
    co_return HandshakeFault{"the dial was meant for another endpoint"};
  }
  Ephemeral eph;
  std::array<std::uint8_t, m2_bytes> m2{};
  std::memcpy(m2.data(), me.public_key().data(), 32);
  std::memcpy(m2.data() + 32, eph.pk.data(), 32);
  const auto sig = me.sign(hash_of("palvenor-p2p/1 m2", {m1, std::span<const std::uint8_t>(m2.data(), 64)}));
  std::memcpy(m2.data() + 64, sig.data(), 64);
  co_await write_all(channel.link(), m2, ec);
  if (ec) co_return transport_fault(ec);

  std::array<std::uint8_t, m3_bytes> m3{};
  co_await read_exact(channel.link(), m3, ec);
  if (ec) co_return transport_fault(ec);
  // Covers the whole of M2 with this side's fresh ephemeral key, which ties the dialer's signature
  // to this one handshake.
  const Hash signed_m3 = hash_of("palvenor-p2p/1 m3", {m1, m2});
  if (!verify_signature(dialer, signed_m3, std::span<const std::uint8_t, 64>(m3.data(), 64))) {
    co_return HandshakeFault{"the dialer did not prove it holds its key"};
  }
  SessionKeys keys;
  if (crypto_kx_server_session_keys(keys.rx.data(), keys.tx.data(), eph.pk.data(), eph.sk.data(), m1.data() + 40) != 0) {
    co_return HandshakeFault{"not a peer-to-peer handshake"};
  }
  const Hash transcript = hash_of("palvenor-p2p/1 keys", {m1, m2});
  const Key tx = bind_key(keys.tx.data(), transcript);
  const Key rx = bind_key(keys.rx.data(), transcript);
  std::array<std::uint8_t, stream_header_bytes> their_header{};
  std::memcpy(their_header.data(), m3.data() + 64, their_header.size());
  if (!channel.start_receiving(rx, their_header)) co_return HandshakeFault{"the dialer's stream does not open"};
  co_await channel.receive_record(ec);
  if (ec) {
    if (ec.category() == p2p_category()) co_return HandshakeFault{"the dialer sent a malformed protocol record: " + ec.message()};
    co_return transport_fault(ec);
  }
  const auto name = channel.pending();
  // A name of 255 bytes passes and one of 256 does not. An empty name goes on to the lookup like
  // any other.
  if (name.size() > max_alpn_bytes) co_return HandshakeFault{"the dialer's protocol name is too long"};
  std::string alpn(name.begin(), name.end());
  channel.consume(name.size());

  std::array<std::uint8_t, stream_header_bytes> header{};
  channel.start_sending(tx, header);
  co_await write_all(channel.link(), header, ec);
  if (ec) co_return transport_fault(ec);
  const bool known = std::find(alpns.begin(), alpns.end(), alpn) != alpns.end();
  const std::uint8_t answer = known ? alpn_accepted : alpn_refused;
  (void)co_await channel.send_record(std::span<const std::uint8_t>(&answer, 1), false, ec);
  if (ec) co_return transport_fault(ec);
  // Returned only after the refusal has been sent, so the dialer can report the refused protocol
  // instead of a closed connection.
  if (!known) co_return HandshakeFault{"the dialer asked for an application protocol this endpoint does not serve"};
  co_return Accepted{dialer, std::move(alpn)};
}

}  // namespace palv::p2p::detail
