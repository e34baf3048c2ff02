#pragma once
// A loopback relay for tests: it registers listening endpoints (each proves its key), hands
// each dial to the endpoint it names and then copies bytes between the two links (plain TCP,
// or TLS with a certificate of the test's).
// It keeps a copy of every byte it spliced, so a test can check that it saw no plaintext.
// Runs on a thread of its own; every member may be called from any thread.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "p2p/keys.hpp"

namespace palv::testkit {

struct RelayServerOptions {
  // False lets any connection register under any id (no proof), so a test can put an
  // impostor in a real endpoint's place.
  bool verify_listeners = true;
  std::chrono::milliseconds accept_wait{10000};   // how long a dial waits to be taken
  std::chrono::milliseconds first_frame_wait{10000};
  std::size_t max_pending_per_listener = 64;
  std::size_t tap_limit = 16u << 20;  // spliced bytes kept for the test
  // With both: every link is TLS with this certificate chain and key (PEM files), and url()
  // names an https:// relay.
  std::filesystem::path tls_certificate{};
  std::filesystem::path tls_key{};
  std::string url_host = "127.0.0.1";  // the host url() names (it listens on 127.0.0.1)
};

class RelayServer {
 public:
  explicit RelayServer(RelayServerOptions options = {});
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // "http://127.0.0.1:PORT/", or "https://HOST:PORT/" with TLS.
  std::string url() const;
  std::uint16_t port() const;
  // Every byte spliced so far, both directions, in arrival order (up to tap_limit).
  std::string spliced_bytes() const;
  // Whether `id` is registered, waiting up to `limit` for it.
  bool wait_for_listener(const p2p::NodeId& id, std::chrono::milliseconds limit) const;
  // Whether `id` has registered `count` times in all (each control link once), waiting up to
  // `limit`: after a registration was lost, whether the new one is in place.
  bool wait_for_registrations(const p2p::NodeId& id, std::size_t count, std::chrono::milliseconds limit) const;

  // A hostile relay's flood: announces `tickets` made-up dials to the listener `id`, then
  // hangs up on its control link, so that the listener has read every one once it has lost
  // the registration. Until release_held_accepts(), each accept this relay cannot match is
  // held open unanswered (the listener's take stays in flight); after it, closed at once.
  void flood_listener(const p2p::NodeId& id, std::size_t tickets);
  void release_held_accepts();
  // Whether `count` unmatched accepts are held open at once, waiting up to `limit`.
  bool wait_for_held_accepts(std::size_t count, std::chrono::milliseconds limit) const;
  // The most unmatched accepts that were held open at once.
  std::size_t most_held_accepts() const;
  // The largest buffer a splice ever held at once (fixed by design; tests check it).
  std::size_t largest_splice_buffer() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace palv::testkit
