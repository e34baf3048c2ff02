/*
 * Runs a small relay on one asio thread: a coroutine serves each accepted connection, and the
 * first frame decides whether it is a listener's control link, a dial or an accept. A dial makes a
 * random ticket, queues it to the listener it names and sleeps on a timer. The accept that brings
 * the ticket back leaves its link in the pending entry and cancels the timer, and the dial then
 * splices the two links. The connection tables stay on the io thread, while the counters and the
 * tap sit behind a mutex for callers on other threads.
 */
#include "relay/relay_server.hpp"

#include <sodium.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/ssl/context.hpp>
#include <asio/use_awaitable.hpp>

#include "p2p/relay_link.hpp"
#include "p2p/relay_protocol.hpp"

namespace palv::testkit {

using asio::awaitable;
using asio::ip::tcp;
using p2p::RelayLink;
namespace relay = p2p::relay;

namespace {
constexpr std::size_t splice_buffer_bytes = 16 * 1024;

using Ticket = std::array<std::uint8_t, relay::ticket_bytes>;

std::span<const std::uint8_t> bytes(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

// Null unless both paths are set. url() picks its scheme from the same pointer.
std::shared_ptr<asio::ssl::context> server_context(const RelayServerOptions& o) {
  if (o.tls_certificate.empty() || o.tls_key.empty()) return nullptr;
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->use_certificate_chain_file(o.tls_certificate.string());
  context->use_private_key_file(o.tls_key.string(), asio::ssl::context::pem);
  return context;
}
}  // namespace

struct RelayServer::State : std::enable_shared_from_this<RelayServer::State> {
  explicit State(RelayServerOptions o)
      : options(o), tls(server_context(options)), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  // One dial waiting for its accept. `taken` stays null until serve_accept() fills it, and that is
  // how the dial tells a match from a timeout once `wake` ends.
  struct Pending {
    p2p::NodeId target{};
    std::shared_ptr<asio::steady_timer> wake;
    std::shared_ptr<RelayLink> taken;
  };
  // A listener's control link and the frames waiting to be written on it, one write at a
  // time so that two dials never interleave their frames.
  struct Listener {
    std::shared_ptr<RelayLink> link;
    std::deque<std::vector<std::uint8_t>> outbox;
    bool writing = false;
    // Set by flood(); flush() then half-closes the link after its write loop ends.
    bool hang_up_when_written = false;
  };

  // The order of these members matters: `tls` is built from `options`, and `acceptor` needs `io`
  // to exist first.
  RelayServerOptions options;
  std::shared_ptr<asio::ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;

  // Touched on the io thread only.
  std::map<p2p::NodeId, std::shared_ptr<Listener>> listeners;
  // serve_dial() adds and erases the entries; serve_accept() only fills them in.
  std::map<Ticket, Pending> pending;
  bool holding_unmatched_accepts = false;
  std::set<std::shared_ptr<RelayLink>> held;

  mutable std::mutex mutex;  // guards the members below
  mutable std::condition_variable changed;
  // Counts live control links per id rather than keeping a flag, because a new link may register
  // before the old one has ended: 1, then 2, then 1 again, and the id stays registered throughout.
  std::map<p2p::NodeId, int> registered;
  // Grows with each registration and never falls, unlike `registered`.
  std::map<p2p::NodeId, std::size_t> registrations;
  std::string tap;
  std::size_t largest_buffer = 0;
  std::size_t held_now = 0;
  std::size_t held_most = 0;

  void set_registered(const p2p::NodeId& id, int delta) {
    std::lock_guard lock(mutex);
    registered[id] += delta;
    if (registered[id] <= 0) registered.erase(id);
    if (delta > 0) ++registrations[id];
    changed.notify_all();
  }

  void count_held(std::size_t now) {
    std::lock_guard lock(mutex);
    held_now = now;
    held_most = std::max(held_most, now);
    changed.notify_all();
  }

  void record(const std::uint8_t* data, std::size_t n, std::size_t buffer) {
    std::lock_guard lock(mutex);
    largest_buffer = std::max(largest_buffer, buffer);
    // The comparison keeps the unsigned subtraction from wrapping. With a limit of 10 and 8 bytes
    // kept, a 5-byte chunk has room for 2, so 2 are appended and the rest is left out of the tap,
    // though still relayed.
    const std::size_t room = options.tap_limit > tap.size() ? options.tap_limit - tap.size() : 0;
    tap.append(reinterpret_cast<const char*>(data), std::min(room, n));
  }

  // Copies one direction.
  awaitable<void> pump(std::shared_ptr<RelayLink> from, std::shared_ptr<RelayLink> to) {
    std::vector<std::uint8_t> buffer(splice_buffer_bytes);
    std::error_code ec;
    for (;;) {
      const std::size_t n = co_await from->read_some(asio::buffer(buffer), ec);
      // Bytes that arrive together with an error are still passed on before the error ends the
      // loop.
      if (n > 0) {
        record(buffer.data(), n, buffer.size());
        std::error_code write_ec;
        co_await p2p::detail::write_all(*to, std::span<const std::uint8_t>(buffer.data(), n), write_ec);
        // A failed write takes the place of the read's result, so it ends the loop by way of the
        // closes below and not as a clean end of stream.
        if (write_ec) ec = write_ec;
      }
      if (ec) break;
    }
    // A plain link's end is passed on as a half-close. A TLS link never half-closes, so its end
    // means the peer is gone: both ends close, as after a failure.
    if (ec == asio::error::eof && !from->is_tls()) {
      to->shutdown_send();
      co_return;
    }
    from->close();
    to->close();
  }

  // Each pump shares ownership of both links, so they live until both directions are done, and a
  // half-close in one leaves the other running.
  void splice(std::shared_ptr<RelayLink> a, std::shared_ptr<RelayLink> b) {
    asio::co_spawn(io, pump(a, b), asio::detached);
    asio::co_spawn(io, pump(b, a), asio::detached);
  }

  awaitable<void> flush(std::shared_ptr<Listener> listener) {
    listener->writing = true;
    while (!listener->outbox.empty()) {
      // Moved into the coroutine so that the bytes stay valid for the whole write, while
      // announce() may add to the outbox in the meantime.
      const std::vector<std::uint8_t> frame = std::move(listener->outbox.front());
      listener->outbox.pop_front();
      std::error_code ec;
      co_await p2p::detail::write_all(*listener->link, frame, ec);
      if (ec) {
        listener->link->close();
        break;
      }
    }
    listener->writing = false;
    if (listener->hang_up_when_written) listener->link->shutdown_send();
  }

  // A running flush() looks at the outbox again after each write, so a frame added meanwhile goes
  // out without a second writer.
  void announce(const std::shared_ptr<Listener>& listener, const std::vector<std::uint8_t>& payload) {
    listener->outbox.push_back(relay::encode_frame(relay::FrameType::incoming, payload));
    if (!listener->writing) asio::co_spawn(io, flush(listener), asio::detached);
  }

  void flood(const p2p::NodeId& id, std::size_t tickets) {
    auto listener = listeners.find(id);
    if (listener == listeners.end()) return;
    // Both flags are set before the first frame is queued: accepts for the made-up tickets must
    // find holding switched on, and flush() must see the hang-up request when it runs out of
    // frames. The tickets never enter `pending`, so no accept can match them.
    holding_unmatched_accepts = true;
    listener->second->hang_up_when_written = true;
    for (std::size_t i = 0; i < tickets; ++i) {
      std::vector<std::uint8_t> made_up(relay::ticket_bytes);
      randombytes_buf(made_up.data(), made_up.size());
      announce(listener->second, made_up);
    }
  }

  // Keeps an unmatched accept's link open, reading nothing from it, until either side closes it.
  awaitable<void> hold(std::shared_ptr<RelayLink> socket) {
    held.insert(socket);
    count_held(held.size());
    // Whatever the peer sends lands here and is dropped; the read is there to notice the link
    // closing.
    std::array<std::uint8_t, 64> ignored{};
    std::error_code ec;
    while (!ec) co_await socket->read_some(asio::buffer(ignored), ec);
    held.erase(socket);
    count_held(held.size());
  }

  void release_held() {
    // Cleared first, so that later unmatched accepts are not held. The loop only closes links;
    // each hold() removes its own from `held` when its read fails, so the set does not change
    // during the iteration.
    holding_unmatched_accepts = false;
    for (const auto& socket : held) socket->close();
  }

  // `payload` refers to the frame in serve(), which stays alive because serve() awaits this
  // coroutine.
  awaitable<void> serve_dial(std::shared_ptr<RelayLink> socket, const std::vector<std::uint8_t>& payload) {
    std::error_code ec;
    if (payload.size() != 32) {
      co_await relay::write_error(*socket, "a dial names one 32-byte endpoint id", ec);
      co_return;
    }
    p2p::NodeId target{};
    std::memcpy(target.data(), payload.data(), 32);
    auto listener = listeners.find(target);
    if (listener == listeners.end()) {
      co_await relay::write_error(*socket, "endpoint " + p2p::node_id_text(target) + " is not on this relay", ec);
      co_return;
    }
    // Entries are keyed by ticket, so the dials for one endpoint are counted by a scan. With a
    // limit of 64, the 65th dial waiting at the same time is refused.
    std::size_t waiting = 0;
    for (const auto& [t, p] : pending) waiting += p.target == target ? 1 : 0;
    if (waiting >= options.max_pending_per_listener) {
      co_await relay::write_error(*socket, "too many dials wait for this endpoint", ec);
      co_return;
    }
    Ticket ticket{};
    randombytes_buf(ticket.data(), ticket.size());
    auto wake = std::make_shared<asio::steady_timer>(io);
    wake->expires_after(options.accept_wait);
    // The entry must be in place before the ticket is announced, because the accept is matched
    // against it.
    pending[ticket] = Pending{target, wake, nullptr};
    announce(listener->second, std::vector<std::uint8_t>(ticket.begin(), ticket.end()));
    std::error_code wait_ec;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
    // The wait ends by timeout or by cancel, and `wait_ec` is not consulted: `taken` alone
    // decides. The entry stays until here, so a second accept with the same ticket finds it
    // already taken.
    auto taken = pending[ticket].taken;
    pending.erase(ticket);
    if (!taken) {
      co_await relay::write_error(*socket, "the endpoint did not take the connection", ec);
      co_return;
    }
    std::error_code a, b;
    // Both sides get their `connected` frame before the splice starts, so no relayed byte can come
    // ahead of it.
    co_await relay::write_frame(*socket, relay::FrameType::connected, {}, a);
    co_await relay::write_frame(*taken, relay::FrameType::connected, {}, b);
    if (a || b) co_return;
    splice(socket, taken);
  }

  awaitable<void> serve_listen(std::shared_ptr<RelayLink> socket, const std::vector<std::uint8_t>& payload) {
    std::error_code ec;
    if (payload.size() != 32) co_return;
    p2p::NodeId id{};
    std::memcpy(id.data(), payload.data(), 32);
    // A fresh nonce for each attempt keeps a signature recorded from an earlier registration from
    // passing.
    std::array<std::uint8_t, relay::nonce_bytes> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    std::vector<std::uint8_t> challenge(nonce.begin(), nonce.end());
    co_await relay::write_frame(*socket, relay::FrameType::challenge, bytes(challenge), ec);
    std::string bad;
    relay::Frame proof;
    if (!ec) proof = co_await relay::read_frame(*socket, ec, bad);
    if (ec || !bad.empty()) co_return;
    const auto message = relay::listen_proof_message(nonce, id);
    // The size test has to come before the verification, since the fixed span reads exactly 64
    // bytes. With verify_listeners off a proof frame is still awaited, but its contents do not
    // matter.
    const bool proven = proof.type == relay::FrameType::proof && proof.payload.size() == 64 &&
                        p2p::verify_signature(id, message, std::span<const std::uint8_t, 64>(proof.payload.data(), 64));
    if (options.verify_listeners && !proven) {
      co_await relay::write_error(*socket, "the listener did not prove it holds its key", ec);
      co_return;
    }
    co_await relay::write_frame(*socket, relay::FrameType::ready, {}, ec);
    if (ec) co_return;
    auto listener = std::make_shared<Listener>();
    listener->link = socket;
    // Replaces an older link of the same id. The table is filled before set_registered() wakes
    // waiting threads, so a test that dials right after wait_for_listener() finds the listener.
    listeners[id] = listener;
    set_registered(id, 1);
    // The control connection carries nothing more from the listener; its end unregisters.
    for (;;) {
      relay::Frame ignored = co_await relay::read_frame(*socket, ec, bad);
      if (ec || !bad.empty()) break;
    }
    // Erases only its own entry: if a newer link has registered this id, the end of the old one
    // must leave it in place.
    if (auto it = listeners.find(id); it != listeners.end() && it->second == listener) listeners.erase(it);
    set_registered(id, -1);
  }

  // Whether the accept matched a waiting dial (which then has the link).
  bool serve_accept(std::shared_ptr<RelayLink> socket, const std::vector<std::uint8_t>& payload) {
    // The payload is the 32-byte endpoint id followed by the ticket.
    if (payload.size() != 32 + relay::ticket_bytes) return false;
    Ticket ticket{};
    std::memcpy(ticket.data(), payload.data() + 32, ticket.size());
    auto it = pending.find(ticket);
    // The ticket must be known, belong to the id given and not be taken yet.
    if (it == pending.end() || std::memcmp(it->second.target.data(), payload.data(), 32) != 0 || it->second.taken) {
      return false;
    }
    // Stored before the cancel, because a dial that wakes without a link reports that the endpoint
    // did not take it.
    it->second.taken = std::move(socket);
    it->second.wake->cancel();
    return true;
  }

  awaitable<void> serve(std::shared_ptr<RelayLink> socket) {
    // One deadline covers both the TLS handshake and the first frame. Returning early destroys the
    // timer, which cancels the wait.
    asio::steady_timer first(io);
    first.expires_after(options.first_frame_wait);
    first.async_wait([socket](const std::error_code& ec) {
      if (!ec) socket->close();
    });
    std::error_code ec = co_await socket->accept_tls();
    if (ec) co_return;
    std::string bad;
    relay::Frame frame = co_await relay::read_frame(*socket, ec, bad);
    // Stopped as soon as the frame is read, since a control link or a held accept may stay open
    // far longer.
    first.cancel();
    if (!bad.empty()) {
      co_await relay::write_error(*socket, "refused " + bad, ec);
      co_return;
    }
    if (ec) co_return;
    switch (frame.type) {
      case relay::FrameType::dial:
        co_await serve_dial(socket, frame.payload);
        break;
      case relay::FrameType::listen:
        co_await serve_listen(socket, frame.payload);
        break;
      case relay::FrameType::accept:
        // Matching is tried first; an unmatched accept is kept only during a flood, and otherwise
        // its link is let go on return.
        if (!serve_accept(socket, frame.payload) && holding_unmatched_accepts) co_await hold(socket);
        break;
      default:
        co_await relay::write_error(*socket, "unknown relay request", ec);
    }
  }

  awaitable<void> accept_loop() {
    for (;;) {
      std::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Sends small frames without waiting for earlier data to be acknowledged. An error here is
      // ignored and the connection is served anyway.
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(io, serve(std::make_shared<RelayLink>(std::move(socket), tls)), asio::detached);
    }
  }
};

RelayServer::RelayServer(RelayServerOptions options) : state_(std::make_shared<State>(options)) {
  // Has to succeed before the thread starts, as the coroutines draw tickets and nonces from
  // libsodium.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  // Spawned before run(), which would return at once if it had no work.
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  // A plain pointer is enough because the destructor joins the thread before it lets go of the
  // state.
  state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

RelayServer::~RelayServer() {
  // The accept loop keeps run() busy, so the join would never return without this stop.
  state_->io.stop();
  state_->thread.join();
}

// The acceptor binds to port 0, so this is the port the system picked.
std::uint16_t RelayServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string RelayServer::url() const {
  return std::string(state_->tls ? "https://" : "http://") + state_->options.url_host + ":" + std::to_string(port()) + "/";
}

std::string RelayServer::spliced_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->tap;
}

bool RelayServer::wait_for_listener(const p2p::NodeId& id, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->registered.count(id) > 0; });
}

// An id that has never registered gives false even for a count of 0. A registration that has
// already ended still counts.
bool RelayServer::wait_for_registrations(const p2p::NodeId& id, std::size_t count,
                                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] {
    auto it = state_->registrations.find(id);
    return it != state_->registrations.end() && it->second >= count;
  });
}

void RelayServer::flood_listener(const p2p::NodeId& id, std::size_t tickets) {
  // Posted because flood() uses tables that belong to the io thread; the call returns without
  // waiting for it to run.
  asio::post(state_->io, [s = state_, id, tickets] { s->flood(id, tickets); });
}

void RelayServer::release_held_accepts() {
  asio::post(state_->io, [s = state_] { s->release_held(); });
}

bool RelayServer::wait_for_held_accepts(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // Compares the current number, which falls as links close; most_held_accepts() keeps the peak.
  return state_->changed.wait_for(lock, limit, [&] { return state_->held_now >= count; });
}

std::size_t RelayServer::most_held_accepts() const {
  std::lock_guard lock(state_->mutex);
  return state_->held_most;
}

std::size_t RelayServer::largest_splice_buffer() const {
  std::lock_guard lock(state_->mutex);
  return state_->largest_buffer;
}

}  // namespace palv::testkit
