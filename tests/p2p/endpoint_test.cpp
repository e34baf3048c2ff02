// Endpoints dialling each other through the loopback relay.
#include "p2p_fixture.hpp"

#include <asio/error.hpp>

namespace palv::test {
namespace {

// Writes until everything is taken, since write_some may accept only part of what it is offered.
// The stream is finished only after a complete write, so a reader that sees eof has the whole
// message. Empty input goes straight to finish.
asio::awaitable<std::error_code> send_all(p2p::SendStream& out, std::string_view bytes) {
  std::error_code ec;
  std::size_t done = 0;
  while (done < bytes.size() && !ec) {
    done += co_await out.write_some(asio::buffer(bytes.data() + done, bytes.size() - done), ec);
  }
  if (!ec) co_await out.finish(ec);
  co_return ec;
}

// Holds whatever arrived before the end, even when the end is an error, so a caller must look at
// the end before relying on the bytes.
struct ReadAll {
  std::string bytes;
  std::error_code end;  // eof for a finished stream
};

asio::awaitable<ReadAll> read_all(p2p::RecvStream& in) {
  ReadAll got;
  std::array<char, 4096> buffer{};
  for (;;) {
    const std::size_t n = co_await in.read_some(asio::buffer(buffer), got.end);
    // Appended before the error is looked at, so bytes delivered together with the end are kept.
    got.bytes.append(buffer.data(), n);
    if (got.end) co_return got;
  }
}

// Accepts one connection and sends back what it reads, once the dialler has finished.
asio::awaitable<p2p::NodeId> echo_once(p2p::Endpoint server) {
  auto conn = co_await server.accept();
  // A failure returns a default id, which the caller's comparison with the dialler's id then turns
  // into a test failure.
  if (!conn) co_return p2p::NodeId{};
  auto stream = conn->open_bi();
  if (!stream) co_return p2p::NodeId{};
  // Waits for the dialler to finish its sending side. A dialler that neither finishes nor closes
  // would leave this coroutine waiting here.
  ReadAll got = co_await read_all(stream->second);
  (void)co_await send_all(stream->first, got.bytes);
  co_return conn->remote_id();
}

// Dials `id`, checks the connection, sends `message` and expects it back: "ok" or what failed.
asio::awaitable<std::string> dial_and_echo(p2p::Endpoint client, p2p::NodeId id, std::string relay_url,
                                           std::string message) {
  p2p::EndpointAddr addr{id, {Url::parse(relay_url).value()}};
  auto conn = co_await client.connect(std::move(addr), std::string(gw_alpn));
  if (!conn) co_return "dial: " + conn.error();
  if (conn->remote_id() != id) co_return std::string("wrong remote id");
  if (conn->alpn() != gw_alpn) co_return std::string("wrong alpn");
  auto stream = conn->open_bi();
  if (!stream) co_return "open_bi: " + stream.error();
  // Asked while the first stream is still held: a connection carries one stream, and the second
  // request must fail with exactly this text.
  auto again = conn->open_bi();
  if (again || again.error() != "the connection's stream is already open") co_return std::string("a second stream opened");
  std::error_code sent = co_await send_all(stream->first, message);
  if (sent) co_return "send: " + sent.message();
  ReadAll back = co_await read_all(stream->second);
  // Only eof means the peer finished its side; a cut connection ends with another error and is
  // reported even if all the bytes came.
  if (back.end != asio::error::eof) co_return "read: " + back.end.message();
  co_return back.bytes == message ? std::string("ok") : std::string("the echo differs");
}

TEST_F(P2pTest, DialledStreamCarriesBytesBothWaysWhileTheRelaySeesOnlyCiphertext) {
  testkit::RelayServer relay;
  auto server = listener(relay);
  auto client = endpoint({});
  // Started before the dial, on the fixture's threads, so that a listener is accepting while run()
  // blocks the test's own thread.
  auto echoed = asio::co_spawn(io_, echo_once(server), asio::use_future);

  // Over 200 KiB, far more than the relay's 16 KiB buffer, so the message must cross in many
  // pieces. Each mark carries the length so far ("secret-marker-0;secret-marker-16;"), so a lost
  // or swapped piece would change the text.
  std::string message;
  while (message.size() < 200 * 1024) message += "secret-marker-" + std::to_string(message.size()) + ";";
  auto result = run(dial_and_echo(client, server.id(), relay.url(), message));
  EXPECT_EQ(result, "ok");
  ASSERT_EQ(echoed.wait_for(bounded_wait), std::future_status::ready);
  EXPECT_EQ(echoed.get(), client.id()) << "the listener learns the dialler's key";

  const std::string seen = relay.spliced_bytes();
  // The message crosses the relay once each way, and the encryption adds to it, so the total must
  // exceed twice its size. This also shows that the searches below look at real traffic.
  EXPECT_GT(seen.size(), 2 * message.size());
  EXPECT_EQ(seen.find("secret-marker"), std::string::npos);
  EXPECT_EQ(seen.find(gw_alpn), std::string::npos);
  EXPECT_EQ(relay.largest_splice_buffer(), 16u * 1024);
}

TEST_F(P2pTest, DialFailuresSayWhatWentWrong) {
  testkit::RelayServer relay;

  auto server = listener(relay, &notes_);
  auto client = endpoint({});
  // A fresh key that no endpoint has registered, so the relay has nobody to connect the dial to.
  const p2p::NodeId absent = p2p::SecretKey::generate().public_key();

  struct Case {
    const char* name;
    p2p::NodeId id;
    std::vector<std::string> relays;
    std::string alpn;
    std::string expected;
  };
  // The client is bound without relays of its own, so a case that names none has nothing to fall
  // back on. The second case reaches the listener and fails there, because the listener serves
  // only gw_alpn.
  const std::vector<Case> cases = {
      {"not on the relay", absent, {relay.url()}, std::string(gw_alpn),
       "relay " + relay.url() + ": endpoint " + p2p::node_id_text(absent) + " is not on this relay"},
      {"another application protocol", server.id(), {relay.url()}, "other/1",
       "the peer does not accept the application protocol other/1"},
      {"no relay at all", server.id(), {}, std::string(gw_alpn),
       "no relay to reach endpoint " + p2p::node_id_text(server.id()) + " by"},
      {"a relay that is neither http nor https", server.id(), {"ftp://relay.invalid/"}, std::string(gw_alpn),
       "relay ftp://relay.invalid/ cannot be reached: only http:// and https:// relays are supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = run(dial(client, c.id, c.relays, c.alpn));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.expected);
  }
  // The refusal is also noted on the listener's side, by another thread, hence the wait.
  EXPECT_TRUE(notes_.wait_for(
      "refused a connection: the dialer asked for an application protocol this endpoint does not serve"));
}

TEST_F(P2pTest, ADialTriesTheNextRelayAndTheRelayMapWhenTheAddressNamesNone) {
  testkit::RelayServer empty_relay;
  testkit::RelayServer relay;
  auto server = listener(relay);
  auto client = endpoint({relay.url()});
  auto first = asio::co_spawn(io_, echo_once(server), asio::use_future);
  // The server is registered only on the second relay, so the dial has to get past the first one's
  // refusal. The third entry should not be needed.
  auto via_second = run(dial(client, server.id(), {empty_relay.url(), relay.url(), empty_relay.url()}));
  EXPECT_TRUE(via_second) << (via_second ? "" : via_second.error());
  // The echo coroutine is still reading until the end of the stream. Closing the connection ends
  // that read and lets its future become ready.
  if (via_second) via_second->close();
  ASSERT_EQ(first.wait_for(bounded_wait), std::future_status::ready);

  auto second = asio::co_spawn(io_, echo_once(server), asio::use_future);
  // With no relay in the address, the dial uses the client's own relay map, which names the right
  // relay.
  auto via_map = run(dial(client, server.id(), {}));
  EXPECT_TRUE(via_map) << (via_map ? "" : via_map.error());
  if (via_map) via_map->close();
  ASSERT_EQ(second.wait_for(bounded_wait), std::future_status::ready);
}

TEST_F(P2pTest, TheRelayMapTakesEachUrlOnce) {
  // Both spellings parse to the same address, with the trailing slash. Together with the entry
  // added next, that makes three offers of one relay, of which the map keeps one, in the order of
  // first arrival.
  auto ep = endpoint({"http://127.0.0.1:9/", "http://127.0.0.1:9"});
  ep.add_relay(p2p::RelayMapEntry{url("http://127.0.0.1:9/"), 7842});
  ep.add_relay(p2p::RelayMapEntry{url("http://127.0.0.2:9/"), 7842});
  auto map = ep.relay_map();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[0].url.href(), "http://127.0.0.1:9/");
  EXPECT_EQ(map[1].url.href(), "http://127.0.0.2:9/");
  EXPECT_EQ(map[1].quic_port, 7842);
}

}  // namespace
}  // namespace palv::test
