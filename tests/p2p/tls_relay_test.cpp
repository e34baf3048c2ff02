// Endpoints reaching each other through an https:// relay: TLS to the relay with the system's
// trust roots and the relay's host name checked, the end-to-end layer inside it.
#include "p2p_fixture.hpp"

#include <openssl/x509_vfy.h>

#include "http/test_certificate.hpp"
#include "support/scoped_env.hpp"

namespace palv::test {
namespace {

// The host ends up in the relay's address, and so becomes the name or IP address that an endpoint
// checks the certificate against.
testkit::RelayServerOptions tls_relay(const testkit::TestCertificate& cert, std::string host) {
  testkit::RelayServerOptions options;
  options.tls_certificate = cert.cert_file();
  options.tls_key = cert.key_file();
  options.url_host = std::move(host);
  return options;
}

// Accepts one connection and echoes one read back.
asio::awaitable<void> echo_one_read(p2p::Endpoint server) {
  auto conn = co_await server.accept();
  if (!conn) co_return;
  auto stream = conn->open_bi();
  if (!stream) co_return;
  std::array<char, 256> buffer{};
  std::error_code ec;
  // A single read of at most 256 bytes, answered without waiting for the dialler to finish. It
  // suits the one short message used here; a longer one might come back only in part.
  const std::size_t n = co_await stream->second.read_some(asio::buffer(buffer), ec);
  if (ec) co_return;
  (void)co_await stream->first.write_some(asio::buffer(buffer.data(), n), ec);
  // This finish gives the asking side its eof. Without it, ask() would go on reading after the
  // answer.
  co_await stream->first.finish(ec);
}

// Dials, sends `message` and reads the answer: the answer, or what failed.
asio::awaitable<std::string> ask(p2p::Endpoint client, p2p::NodeId id, std::string relay_url, std::string message) {
  p2p::EndpointAddr addr{id, {Url::parse(relay_url).value()}};
  auto conn = co_await client.connect(std::move(addr), std::string(gw_alpn));
  if (!conn) co_return "dial: " + conn.error();
  auto stream = conn->open_bi();
  if (!stream) co_return "open_bi: " + stream.error();
  std::error_code ec;
  (void)co_await stream->first.write_some(asio::buffer(message), ec);
  if (ec) co_return "send: " + ec.message();
  std::string answer;
  std::array<char, 256> buffer{};
  for (;;) {
    const std::size_t n = co_await stream->second.read_some(asio::buffer(buffer), ec);
    // Added before the error is checked, so bytes that come together with the end are not lost.
    answer.append(buffer.data(), n);
    if (ec) break;
  }
  if (ec != asio::error::eof) co_return "read: " + ec.message();
  co_return answer;
}

TEST_F(P2pTest, AnHttpsRelayCarriesTheEndToEndStreamWhenItsCertificateIsTrusted) {
  auto cert = testkit::TestCertificate::create();
  ASSERT_TRUE(cert) << cert.error();
  // OpenSSL takes its default trust file from this variable. It is set before the endpoints are
  // made and stays set through both rounds, since the listener reaches the relay over TLS just as
  // the dialler does.
  testkit::ScopedEnv trust("SSL_CERT_FILE", cert->cert_file().string());
  // A host name and an IP address are matched against different kinds of certificate entries, so
  // each gets its own round.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    testkit::RelayServer relay(tls_relay(*cert, host));
    ASSERT_TRUE(relay.url().starts_with("https://"));
    auto server = listener(relay);
    auto client = endpoint({});
    auto echoed = asio::co_spawn(io_, echo_one_read(server), asio::use_future);
    EXPECT_EQ(run(ask(client, server.id(), relay.url(), "secret-marker over tls")), "secret-marker over tls");
    ASSERT_EQ(echoed.wait_for(bounded_wait), std::future_status::ready);
    // Inside TLS the relay still sees only the end-to-end ciphertext.
    const std::string seen = relay.spliced_bytes();
    // Without any recorded traffic, the search below would pass and prove nothing.
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(seen.find("secret-marker"), std::string::npos);
  }
}

TEST_F(P2pTest, AnHttpsRelayIsRefusedWithoutATrustedCertificateForItsHost) {
  auto trusted = testkit::TestCertificate::create();
  auto other_name = testkit::TestCertificate::create("DNS:relay.test");
  auto name_only = testkit::TestCertificate::create("DNS:localhost");
  ASSERT_TRUE(trusted && other_name && name_only);
  struct Case {
    const char* name;
    // A reference, so the certificates created above must outlive the table of cases.
    const testkit::TestCertificate& served;
    std::string host;
    bool trust_it;  // SSL_CERT_FILE names the served certificate; else the system's roots alone
    int verify_error;
  };
  // Each case breaks one condition. The first certificate signs itself and is not among the
  // trusted ones. The second is trusted but names relay.test, not localhost. The third names
  // localhost only as a DNS entry, which does not cover the address 127.0.0.1.
  const std::vector<Case> cases = {
      {"a certificate the system does not trust", *trusted, "localhost", false,
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      {"a trusted certificate for another name", *other_name, "localhost", true, X509_V_ERR_HOSTNAME_MISMATCH},
      {"a trusted certificate without the address", *name_only, "127.0.0.1", true, X509_V_ERR_IP_ADDRESS_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::RelayServer relay(tls_relay(c.served, c.host));
    testkit::ScopedEnv trust("SSL_CERT_FILE", c.trust_it ? std::optional<std::string>(c.served.cert_file().string())
                                                         : std::nullopt);
    auto client = endpoint({});
    // The id is random and registered nowhere, which does not matter while TLS fails first. If the
    // certificate were accepted, the error would say that the endpoint is not on the relay.
    auto outcome = run(dial(client, p2p::SecretKey::generate().public_key(), {relay.url()}));
    ASSERT_FALSE(outcome);
    // The reason comes from OpenSSL's own text for the code, so the test does not depend on how
    // the library words it.
    EXPECT_EQ(outcome.error(), "relay " + relay.url() + " could not be reached: its certificate was refused: " +
                                   X509_verify_cert_error_string(c.verify_error));
  }
}

}  // namespace
}  // namespace palv::test
