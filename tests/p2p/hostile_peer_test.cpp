// Peers that do not play by the rules: impostors on the relay, garbage, stalls and floods.
// Each is cut off with a clear text, and nothing grows with what the peer sends.
#include "p2p_fixture.hpp"

#include <sodium.h>
#include <sys/socket.h>

#include <cstring>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "p2p/channel.hpp"
#include "p2p/handshake.hpp"
#include "p2p/relay_protocol.hpp"

namespace palv::test {
namespace {

using asio::ip::tcp;
namespace relay = p2p::relay;

// Blocking relay conversation of a raw test peer.
class RawPeer {
 public:
  // The io_context is never run: each call is synchronous and blocks the calling thread, so a peer
  // can be driven from a plain thread. Since the context cannot be moved, the helpers below pass
  // peers around by pointer or reference.
  explicit RawPeer(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval limit{20, 0};  // a peer that never answers must not hang the test
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void frame(relay::FrameType type, std::vector<std::uint8_t> payload) {
    asio::write(socket_, asio::buffer(relay::encode_frame(type, payload)));
  }
  // The two leading bytes are a big-endian length that counts the type byte as well as the
  // payload: 0x00 0x21 announces 33 bytes, one of type and 32 of payload. The length must be at
  // least one, because the type is taken from the first byte of the body.
  relay::Frame read_frame() {
    std::array<std::uint8_t, 2> head{};
    asio::read(socket_, asio::buffer(head));
    std::vector<std::uint8_t> body((std::size_t{head[0]} << 8) | head[1]);
    asio::read(socket_, asio::buffer(body));
    return relay::Frame{static_cast<relay::FrameType>(body[0]), {body.begin() + 1, body.end()}};
  }
  // Returns exactly n bytes and throws if the connection ends sooner.
  std::vector<std::uint8_t> read(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    asio::read(socket_, asio::buffer(out));
    return out;
  }
  void write(const std::vector<std::uint8_t>& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Reads until the other side closes; false when the wait ran out first.
  bool wait_closed() {
    std::array<char, 4096> buffer{};
    std::error_code ec;
    while (!ec) socket_.read_some(asio::buffer(buffer), ec);
    // A reset counts as closed just as eof does; only the errors of an unfinished wait do not.
    return ec != asio::error::would_block && ec != asio::error::try_again && ec != asio::error::timed_out;
  }
  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

std::vector<std::uint8_t> id_bytes(const p2p::NodeId& id) { return {id.begin(), id.end()}; }

// A raw connection the relay has spliced to `target`.
std::unique_ptr<RawPeer> raw_dial(testkit::RelayServer& r, const p2p::NodeId& target) {
  auto peer = std::make_unique<RawPeer>(r.port());
  peer->frame(relay::FrameType::dial, id_bytes(target));
  // From this answer on the relay passes bytes through unframed, so the caller uses write() and
  // read() instead of the frame calls.
  EXPECT_EQ(peer->read_frame().type, relay::FrameType::connected);
  return peer;
}

// An impostor registered under `victim` on a relay that checks no proof; it takes one dial
// and hands the spliced connection to `behave`.
std::thread impostor(testkit::RelayServer& r, p2p::NodeId victim, std::function<void(RawPeer&)> behave) {
  // Registration runs on the caller's thread, so the victim is listed by the time this function
  // returns and a dial can start at once. The connection is shared with the thread because it must
  // stay open after the return.
  auto control = std::make_shared<RawPeer>(r.port());
  control->frame(relay::FrameType::listen, id_bytes(victim));
  EXPECT_EQ(control->read_frame().type, relay::FrameType::challenge);
  // Sixty-four zero bytes stand where the signature belongs, so this only gets its ready frame
  // from a relay started with verify_listeners off.
  control->frame(relay::FrameType::proof, std::vector<std::uint8_t>(64, 0));
  EXPECT_EQ(control->read_frame().type, relay::FrameType::ready);
  // The relay is captured by reference, and so may be what the behaviour uses: the caller has to
  // join the thread before any of that goes out of scope.
  return std::thread([&r, control, victim, behave = std::move(behave)] {
    relay::Frame incoming = control->read_frame();
    RawPeer taken(r.port());
    // The dial is taken on a second connection. Its accept frame is the victim's id followed by
    // the payload of the announcement, which tells the relay which waiting dial is meant.
    std::vector<std::uint8_t> accept = id_bytes(victim);
    accept.insert(accept.end(), incoming.payload.begin(), incoming.payload.end());
    taken.frame(relay::FrameType::accept, accept);
    if (taken.read_frame().type != relay::FrameType::connected) return;
    behave(taken);
  });
}

// Hashes a fixed context, the dialler's first message and the key part of the answer, in this
// order and without a key. Because the first message is included, a signature over the hash holds
// for one dial only. The context goes in without a terminating zero, as a string_view has none.
std::array<std::uint8_t, 32> m2_hash(const std::vector<std::uint8_t>& m1, const std::vector<std::uint8_t>& keys) {
  static constexpr std::string_view context = "palvenor-p2p/1 m2";
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 32);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(context.data()), context.size());
  crypto_generichash_update(&state, m1.data(), m1.size());
  crypto_generichash_update(&state, keys.data(), keys.size());
  std::array<std::uint8_t, 32> out{};
  crypto_generichash_final(&state, out.data(), out.size());
  return out;
}

TEST_F(P2pTest, AnImpostorOnTheRelayCannotPassForTheEndpointDialled) {
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>(const p2p::NodeId& victim, const std::vector<std::uint8_t>& m1)> answer;
  };
  // The two cases fail for opposite reasons. In the first, id and signature belong together but
  // the id is not the one dialled; in the second, the id is right but another key signed.
  const std::vector<Case> cases = {
      {"its own key, properly signed",
       [](const p2p::NodeId&, const std::vector<std::uint8_t>& m1) {
         auto own = p2p::SecretKey::generate();
         std::vector<std::uint8_t> m2 = id_bytes(own.public_key());
         // Fills the answer up to 64 bytes behind the id. The filler is part of what gets hashed
         // and signed, so it has to be in place before the signature is made.
         m2.resize(64, 7);
         auto sig = own.sign(m2_hash(m1, m2));
         m2.insert(m2.end(), sig.begin(), sig.end());
         return m2;
       }},
      {"the victim's key without its signature",
       [](const p2p::NodeId& victim, const std::vector<std::uint8_t>& m1) {
         std::vector<std::uint8_t> m2 = id_bytes(victim);
         m2.resize(64, 7);
         auto sig = p2p::SecretKey::generate().sign(m2_hash(m1, m2));
         m2.insert(m2.end(), sig.begin(), sig.end());
         return m2;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the proof checked, the impostor could not register at all and the dialler's own check
    // would never be reached.
    testkit::RelayServer relay(testkit::RelayServerOptions{.verify_listeners = false});
    const p2p::NodeId victim = p2p::SecretKey::generate().public_key();
    auto fake = impostor(relay, victim, [&](RawPeer& peer) {
      // Takes the dialler's complete first message of 104 bytes, since the answer's hash depends
      // on it.
      auto m1 = peer.read(104);
      peer.write(c.answer(victim, m1));
      // Stays connected after answering, so that it is the dialler's verdict that ends the
      // connection and not a hang-up from this side.
      peer.wait_closed();
    });
    auto client = endpoint({});
    auto outcome = run(dial(client, victim, {relay.url()}));
    // Joined before the assertion, which leaves the test when it fails: destroying a thread that
    // is still joinable would terminate the whole program.
    fake.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "the peer did not prove it holds the key of endpoint " + p2p::node_id_text(victim));
  }
}

TEST_F(P2pTest, APeerThatStallsTheDialIsCutOffAtTheConnectDeadline) {
  // Set before endpoint() is called, because the timeout is handed over when the endpoint is
  // bound. The expected text at the end repeats the number.
  connect_timeout_ = std::chrono::milliseconds(300);
  testkit::RelayServer relay(testkit::RelayServerOptions{.verify_listeners = false});
  const p2p::NodeId victim = p2p::SecretKey::generate().public_key();
  auto fake = impostor(relay, victim, [](RawPeer& peer) {
    (void)peer.read(104);
    EXPECT_TRUE(peer.wait_closed()) << "the dialler hangs up at its deadline";
  });
  auto client = endpoint({});
  auto outcome = run(dial(client, victim, {relay.url()}));
  fake.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "timed out after 300ms");
}

TEST_F(P2pTest, GarbageAndStallsFromADiallerAreRefusedWithTheirTexts) {
  handshake_timeout_ = std::chrono::milliseconds(300);
  testkit::RelayServer relay;

  auto server = listener(relay, &notes_);

  auto garbage = raw_dial(relay, server.id());
  // As long as a genuine first message, so the listener has all it waits for and must refuse it by
  // its content rather than by the deadline.
  garbage->write(std::vector<std::uint8_t>(104, 'A'));
  EXPECT_TRUE(notes_.wait_for("refused a connection: not a peer-to-peer handshake"));
  EXPECT_TRUE(garbage->wait_closed());

  auto stall = raw_dial(relay, server.id());
  // Ten bytes fall short of the 104 expected, so the listener goes on waiting for the rest until
  // the handshake deadline of 300ms cuts it off.
  stall->write(std::vector<std::uint8_t>(10, 'P'));
  EXPECT_TRUE(notes_.wait_for("refused a connection: the handshake timed out after 300ms"));
  EXPECT_TRUE(stall->wait_closed());
}

TEST_F(P2pTest, AFloodingDiallerIsCutOffWithoutBeingBuffered) {
  testkit::RelayServer relay;

  auto server = listener(relay, &notes_);
  auto flood = raw_dial(relay, server.id());
  // 256 MiB, or 4096 chunks of 64 KiB. Bytes count as pushed once the local socket takes them, so
  // some are counted that the listener never reads. The limit is set far above what socket buffers
  // hold, and reaching it means that nobody hung up.
  constexpr std::size_t flood_bytes = 256u << 20;
  const std::vector<std::uint8_t> chunk(64 * 1024, 0xEE);
  std::size_t pushed = 0;
  std::error_code ec;
  while (pushed < flood_bytes && !ec) pushed += flood->socket().write_some(asio::buffer(chunk), ec);
  // The write error is the desired outcome: it shows that the connection was closed while the
  // flood was still running.
  EXPECT_TRUE(ec) << "every byte of the flood was taken";
  EXPECT_LT(pushed, flood_bytes);
  EXPECT_TRUE(notes_.wait_for("refused a connection: not a peer-to-peer handshake"));
  EXPECT_EQ(relay.largest_splice_buffer(), 16u * 1024);
}

asio::awaitable<std::optional<p2p::NodeId>> accepted_peer(p2p::Endpoint server) {
  auto conn = co_await server.accept();
  if (!conn) co_return std::nullopt;
  co_return conn->remote_id();
}

// A relay that announces thousands of dials and never answers the accepts: the listener takes
// a few at a time (each a TCP connection of its own) and drops the rest with one note; once
// the relay lets go of those, a genuine dial through it connects.
TEST_F(P2pTest, ARelaysFloodOfTicketsIsTakenAFewAtATime) {
  // The expected note further down spells this number out, so the two have to change together.
  constexpr std::size_t takes_at_once = 16;  // the endpoint's default cap per relay
  testkit::RelayServer relay;
  auto server = listener(relay, &notes_);
  relay.flood_listener(server.id(), 3000);
  // The relay hangs up after the flood: by that note the listener has read every ticket.
  ASSERT_TRUE(notes_.wait_for("relay " + relay.url() + " dropped the registration"));
  // The relay holds the accepts without answering, so the 16 places stay taken while the rest of
  // the 3000 announcements arrive.
  ASSERT_TRUE(relay.wait_for_held_accepts(takes_at_once, bounded_wait));
  EXPECT_EQ(relay.most_held_accepts(), takes_at_once);
  // The wait ends at the first match but returns the full count, so a second note would fail the
  // comparison. That works because the note awaited earlier shows that every announcement has been
  // read.
  EXPECT_EQ(notes_.wait_for_count("dropping dials from relay " + relay.url() + ": 16 are being taken already", 1), 1u);

  relay.release_held_accepts();
  // Each abandoned take leaves a note of its own. Sixteen of them mean that all the places are
  // free again.
  EXPECT_EQ(notes_.wait_for_count("could not take a connection: ", takes_at_once), takes_at_once);
  // The first registration was made in listener() and ended when the relay hung up. Dialling
  // before the second one would find no such endpoint on the relay.
  ASSERT_TRUE(relay.wait_for_registrations(server.id(), 2, bounded_wait));
  auto client = endpoint({});
  auto accepted = asio::co_spawn(io_, accepted_peer(server), asio::use_future);
  auto dialled = run(dial(client, server.id(), {relay.url()}));
  ASSERT_TRUE(dialled) << dialled.error();
  ASSERT_EQ(accepted.wait_for(bounded_wait), std::future_status::ready);
  EXPECT_EQ(accepted.get(), client.id());
  // The highest count seen so far has not moved, so the genuine dial went through one of the freed
  // places.
  EXPECT_EQ(relay.most_held_accepts(), takes_at_once);
}

// Completes a real handshake with `target`, then writes `bytes` raw: "ok" once the peer hangs up.
asio::awaitable<std::string> forge(std::uint16_t port, p2p::SecretKey key, p2p::NodeId target,
                                   std::vector<std::uint8_t> bytes) {
  tcp::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  p2p::RelayLink link(std::move(socket), nullptr);
  auto dial_payload = id_bytes(target);
  co_await relay::write_frame(link, relay::FrameType::dial, dial_payload, ec);
  // The relay's answer is read only to get it out of the way; the handshake has to start at the
  // first byte behind it.
  std::string bad;
  (void)co_await relay::read_frame(link, ec, bad);
  p2p::detail::Channel channel(std::move(link));
  const std::string alpn(gw_alpn);
  // A genuine handshake with a valid key, so that the listener accepts the connection and treats
  // what follows as records.
  auto fault = co_await p2p::detail::dial_handshake(channel, key, target, alpn);
  if (fault) co_return fault->text;
  // Writes to the link beneath the channel, so nothing encrypts or frames the bytes and the peer
  // receives them exactly as the case lists them.
  co_await p2p::detail::write_all(channel.link(), bytes, ec);
  std::array<std::uint8_t, 16> sink{};
  co_await p2p::detail::read_exact(channel.link(), sink, ec);  // until the server hangs up
  co_return std::string("ok");
}

// Accepts one connection and reads: the text of the error that ends the read.
asio::awaitable<std::string> first_read_error(p2p::Endpoint server) {
  auto conn = co_await server.accept();
  if (!conn) co_return conn.error();
  auto stream = conn->open_bi();
  std::array<char, 64> buffer{};
  std::error_code ec;
  (void)co_await stream->second.read_some(asio::buffer(buffer), ec);
  // The message of the error code is where the stream's own texts reach the test.
  co_return ec.message();
}

// After a proper handshake, records the peer makes up itself.
TEST_F(P2pTest, ForgedRecordsAfterTheHandshakeEndTheStreamWithTheirTexts) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string expected;
  };
  // A record starts with its length in four big-endian bytes. This one announces 40 and is filled
  // up to 44 bytes in all, so it is complete and of an allowed size, and only its decryption can
  // fail.
  std::vector<std::uint8_t> corrupt = {0, 0, 0, 40};
  corrupt.resize(44, 0x55);
  // The oversized header announces 2147483647 bytes and only three follow. The error must
  // therefore come from the length alone, without waiting for the rest or making room for it.
  const std::vector<Case> cases = {
      {"an oversized record", {0x7f, 0xff, 0xff, 0xff, 1, 2, 3}, "the peer sent a record larger than 16401 bytes"},
      {"a record that does not decrypt", corrupt, "the peer sent a record that does not decrypt"},
  };
  testkit::RelayServer relay;
  auto server = listener(relay);
  // One listener serves both cases in turn, so the second also shows that a connection ended by a
  // forged record leaves the endpoint able to accept another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = p2p::SecretKey::generate();
    auto forger = asio::co_spawn(io_, forge(relay.port(), key, server.id(), c.bytes), asio::use_future);
    auto read = run(first_read_error(server));
    EXPECT_EQ(read, c.expected);
    ASSERT_EQ(forger.wait_for(bounded_wait), std::future_status::ready);
    EXPECT_EQ(forger.get(), "ok");
  }
}

}  // namespace
}  // namespace palv::test
