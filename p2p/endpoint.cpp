/*
 * Dials peers by their id through relays, keeps the endpoint registered on relays to take incoming
 * dials, and hands out both as connections with one stream pair each. Each relay has a
 * listen_loop, which spawns take_incoming for the tickets it admits; finished handshakes pass
 * through the incoming channel to accept(), while connect() runs dial and gets its connection
 * straight back. These coroutines and their timers run on the endpoint's strand, so they need no
 * locks among themselves. The relay list, the listening links and the closed flag are also used by
 * callers' threads and sit behind a mutex.
 */
#include "p2p/endpoint.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "p2p/channel.hpp"
#include "p2p/errors.hpp"
#include "p2p/handshake.hpp"
#include "p2p/relay_protocol.hpp"
#include "p2p/sodium_init.hpp"

namespace palv::p2p {
namespace detail {

using Strand = asio::strand<asio::any_io_executor>;

// Shared by a Connection and the two streams opened from it, so the channel lives until the last
// of them is gone. The mutex guards stream_taken and closed; remote and alpn are set before the
// state is handed out.
struct ConnectionState {
  std::shared_ptr<Channel> channel;
  NodeId remote{};
  std::string alpn;
  std::mutex mutex;
  bool stream_taken = false;
  bool closed = false;
};

// Closes the link it watches when the time is up; shared with its timer's handler.
struct Watchdog {
  // The timer runs on the strand of the coroutine it guards, so its handler cannot run while that
  // coroutine is between two suspensions.
  explicit Watchdog(const Strand& strand) : timer(strand) {}
  asio::steady_timer timer;
  RelayLink* watched = nullptr;
  bool expired = false;

  // The handler holds its own reference, so the watchdog outlives a coroutine that ends first.
  // Closing the link makes the pending operation on it fail, which is how the coroutine wakes up;
  // it then reads expired to learn why.
  static void arm(const std::shared_ptr<Watchdog>& self, std::chrono::milliseconds limit) {
    self->timer.expires_after(limit);
    self->timer.async_wait([self](const std::error_code& ec) {
      if (ec) return;
      self->expired = true;
      if (self->watched) self->watched->close();
    });
  }
  void disarm() {
    // Cleared as well as cancelled: a handler already queued when the timer is cancelled still
    // runs, and must not reach a link that is gone.
    watched = nullptr;
    timer.cancel();
  }
};

// A null connection means failure, and only then does error hold the reason.
struct DialOutcome {
  std::shared_ptr<ConnectionState> connection;
  std::string error;
};

struct EndpointState : std::enable_shared_from_this<EndpointState> {
  // incoming takes its capacity from the member options, which must therefore stay declared before
  // it: o has been moved from by then.
  EndpointState(asio::any_io_executor ex, EndpointOptions o)
      : executor(ex), strand(asio::make_strand(ex)), options(std::move(o)), incoming(ex, options.max_pending_accepts) {}

  asio::any_io_executor executor;
  Strand strand;
  EndpointOptions options;
  // The concurrent kind, because takes send from the strand while accept() may receive on another
  // thread.
  asio::experimental::concurrent_channel<void(std::error_code, std::shared_ptr<ConnectionState>)> incoming;

  mutable std::mutex mutex;                 // guards the members below
  std::vector<RelayMapEntry> relays;
  std::set<std::shared_ptr<RelayLink>> listening;  // control connections, for close()
  bool closed = false;

  // Runs the callback in place, on the endpoint's strand, so a slow one holds up dials and
  // registrations. It is called with the mutex free, so the callback may call back into the
  // endpoint.
  void note(const std::string& text) const {
    if (options.on_event) options.on_event(text);
  }
  std::vector<RelayMapEntry> relays_copy() const {
    std::lock_guard lock(mutex);
    return relays;
  }
  bool is_closed() const {
    std::lock_guard lock(mutex);
    return closed;
  }
  void start_listening(const Url& url);
};

namespace {

// The pause doubles after each failed round up to the maximum: 250, 500, 1000, 2000, 4000, then
// 5000 ms. A registration that gets ready sets it back to 250.
constexpr auto listen_backoff_start = std::chrono::milliseconds(250);
constexpr auto listen_backoff_max = std::chrono::milliseconds(5000);

// Only a view: the vector has to live until the write that uses it has been awaited.
std::span<const std::uint8_t> as_bytes(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

std::string payload_text(const relay::Frame& frame) {
  std::string text(frame.payload.begin(), frame.payload.end());
  // A relay's text goes into our messages: keep it printable and short.
  for (char& ch : text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control characters, which would ruin UTF-8 text.
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) == 0x7f) ch = ' ';
  }
  return text;
}

// The calls in dial report failure as text or as an error code, so a cancellation would look like
// one relay's failure and the loop would try the next. Throwing here ends the whole dial instead.
void throw_if_cancelled(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
}

// Tries the relays one after another, in the order given and without repeats, until one splices
// the connection. A relay's failure moves on to the next; a fault in the handshake with the peer
// ends the dial. If none works, the error is that of the last relay tried.
asio::awaitable<DialOutcome> dial(std::shared_ptr<EndpointState> ep, EndpointAddr addr, std::string alpn) {
  const std::string target = node_id_text(addr.id);
  std::vector<Url> relays;
  for (auto& url : addr.relays) {
    if (std::find(relays.begin(), relays.end(), url) == relays.end()) relays.push_back(url);
  }
  // The endpoint's own relays serve only when the address names none.
  if (relays.empty()) {
    for (const auto& entry : ep->relays_copy()) relays.push_back(entry.url);
  }
  if (relays.empty()) co_return DialOutcome{nullptr, "no relay to reach endpoint " + target + " by"};

  auto dog = std::make_shared<Watchdog>(ep->strand);
  // One deadline for all relays together: with a limit of 10000 ms, a first relay that takes 7000
  // leaves 3000 for the rest.
  Watchdog::arm(dog, ep->options.connect_timeout);
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  const std::string timed_out =
      "timed out after " + std::to_string(ep->options.connect_timeout.count()) + "ms";
  std::string last_error;
  for (const Url& url : relays) {
    auto link = std::make_unique<RelayLink>(ep->strand);
    dog->watched = link.get();
    std::string failed = co_await link->connect(url);
    throw_if_cancelled(cancel);
    // Looked at before the failure text, because the watchdog's close makes the connect fail too,
    // and the caller should hear of the timeout.
    if (dog->expired) break;
    if (!failed.empty()) {
      last_error = std::move(failed);
      continue;
    }
    std::error_code ec;
    std::vector<std::uint8_t> payload(addr.id.begin(), addr.id.end());
    co_await relay::write_frame(*link, relay::FrameType::dial, as_bytes(payload), ec);
    std::string bad;
    relay::Frame answer;
    if (!ec) answer = co_await relay::read_frame(*link, ec, bad);
    throw_if_cancelled(cancel);
    if (dog->expired) break;
    if (ec || !bad.empty()) {
      last_error = "relay " + url.href() + " failed: " + (bad.empty() ? ec.message() : bad);
      continue;
    }
    if (answer.type == relay::FrameType::error) {
      last_error = "relay " + url.href() + ": " + payload_text(answer);
      continue;
    }
    if (answer.type != relay::FrameType::connected) {
      last_error = "relay " + url.href() + " answered the dial with an unknown frame";
      continue;
    }
    // From here the relay only passes bytes on, and the link belongs to the channel. The
    // watchdog's pointer has to move with it before the next suspension, or the deadline would
    // close the emptied link.
    auto channel = std::make_shared<Channel>(std::move(*link));
    dog->watched = &channel->link();
    auto fault = co_await dial_handshake(*channel, ep->options.secret_key, addr.id, alpn);
    throw_if_cancelled(cancel);
    if (dog->expired) break;
    dog->disarm();
    if (fault) {
      channel->close();
      co_return DialOutcome{nullptr, fault->text};
    }
    auto state = std::make_shared<ConnectionState>();
    state->channel = std::move(channel);
    state->remote = addr.id;
    state->alpn = std::move(alpn);
    co_return DialOutcome{std::move(state), {}};
  }
  const bool expired = dog->expired;
  dog->disarm();
  if (expired) co_return DialOutcome{nullptr, timed_out};
  co_return DialOutcome{nullptr, last_error};
}

// The takes of one relay's tickets that have not ended yet. Touched on the endpoint's strand only.
struct TakesInFlight {
  std::size_t count = 0;
  bool dropping_noted = false;  // this flood's one note is out; again once the takes are done
};

// One of a relay's takes, counted from its ticket to the end of its handshake.
class TakeSlot {
 public:
  // Counts at construction, in listen_loop, so a burst of tickets meets the limit before their
  // coroutines have run.
  explicit TakeSlot(std::shared_ptr<TakesInFlight> takes) : takes_(std::move(takes)) { ++takes_->count; }
  // Moving empties the source's pointer, so a slot handed on to a coroutine is counted down once.
  TakeSlot(TakeSlot&&) noexcept = default;
  TakeSlot& operator=(TakeSlot&&) = delete;
  ~TakeSlot() {
    // The flag falls only at zero. With a limit of 3, the fourth ticket is noted and the fifth
    // dropped silently, and so are later ones until all three takes have ended.
    if (takes_ && --takes_->count == 0) takes_->dropping_noted = false;
  }

 private:
  std::shared_ptr<TakesInFlight> takes_;
};

// Takes one dial the relay announced: a new TCP connection that accepts the ticket, then
// the listener's handshake under its deadline. `slot` counts it among its relay's takes.
asio::awaitable<void> take_incoming(std::shared_ptr<EndpointState> ep, Url url, std::vector<std::uint8_t> ticket,
                                    [[maybe_unused]] TakeSlot slot) {
  auto link = std::make_unique<RelayLink>(ep->strand);
  auto dog = std::make_shared<Watchdog>(ep->strand);
  dog->watched = link.get();
  Watchdog::arm(dog, ep->options.handshake_timeout);
  std::string failed = co_await link->connect(url);
  if (!failed.empty()) {
    dog->disarm();
    ep->note("could not take a connection: " + failed);
    co_return;
  }
  std::vector<std::uint8_t> payload(ep->options.secret_key.public_key().begin(),
                                    ep->options.secret_key.public_key().end());
  // The accept frame is this endpoint's public key followed by the ticket, in that order.
  payload.insert(payload.end(), ticket.begin(), ticket.end());
  std::error_code ec;
  co_await relay::write_frame(*link, relay::FrameType::accept, as_bytes(payload), ec);
  std::string bad;
  relay::Frame answer;
  if (!ec) answer = co_await relay::read_frame(*link, ec, bad);
  if (ec || !bad.empty() || answer.type != relay::FrameType::connected) {
    const bool expired = dog->expired;
    dog->disarm();
    ep->note(expired ? std::string("could not take a connection: the relay did not splice it in time")
                     : "could not take a connection: the relay refused the ticket");
    co_return;
  }
  auto channel = std::make_shared<Channel>(std::move(*link));
  dog->watched = &channel->link();
  auto outcome = co_await accept_handshake(*channel, ep->options.secret_key, ep->options.alpns);
  const bool expired = dog->expired;
  dog->disarm();
  // A timeout also surfaces as a fault, since the watchdog closed the link under the handshake;
  // expired picks the message that names the real cause.
  if (auto* fault = std::get_if<HandshakeFault>(&outcome)) {
    channel->close();
    ep->note("refused a connection: " + (expired ? std::string("the handshake timed out after ") +
                                                       std::to_string(ep->options.handshake_timeout.count()) + "ms"
                                                 : fault->text));
    co_return;
  }
  auto& accepted = std::get<Accepted>(outcome);
  auto state = std::make_shared<ConnectionState>();
  state->channel = std::move(channel);
  state->remote = accepted.peer;
  state->alpn = std::move(accepted.alpn);
  // try_send does not wait: with the queue full and no accept() waiting it returns false, and the
  // finished connection is closed so that slow accepting cannot pile up connections. state is
  // passed as a copy because it is still needed for that.
  if (!ep->incoming.try_send(std::error_code{}, state)) {
    state->channel->close();
    ep->note("refused a connection: too many connections wait to be accepted");
  }
}

// Keeps this endpoint registered on one relay, taking the dials it announces.
asio::awaitable<void> listen_loop(std::shared_ptr<EndpointState> ep, Url url) {
  auto backoff = listen_backoff_start;
  // Outlives a registration: takes of an earlier one still hold their connections.
  auto takes = std::make_shared<TakesInFlight>();
  asio::steady_timer pause(ep->strand);
  while (!ep->is_closed()) {
    auto link = std::make_shared<RelayLink>(ep->strand);
    {
      // Listed before connecting, so that close() can reach the link during the connect and the
      // registration too.
      std::lock_guard lock(ep->mutex);
      ep->listening.insert(link);
    }
    std::string failed = co_await link->connect(url);
    std::error_code ec;
    std::string bad;
    if (failed.empty()) {
      const NodeId& id = ep->options.secret_key.public_key();
      std::vector<std::uint8_t> payload(id.begin(), id.end());
      co_await relay::write_frame(*link, relay::FrameType::listen, as_bytes(payload), ec);
      relay::Frame challenge;
      if (!ec) challenge = co_await relay::read_frame(*link, ec, bad);
      // The size must match exactly, because the span built from the payload has a fixed extent.
      // Signing the nonce together with the id shows the relay that this endpoint holds the secret
      // key.
      if (!ec && bad.empty() && challenge.type == relay::FrameType::challenge &&
          challenge.payload.size() == relay::nonce_bytes) {
        auto message = relay::listen_proof_message(std::span<const std::uint8_t, relay::nonce_bytes>(
                                                       challenge.payload.data(), relay::nonce_bytes),
                                                   id);
        auto sig = ep->options.secret_key.sign(message);
        std::vector<std::uint8_t> proof(sig.begin(), sig.end());
        co_await relay::write_frame(*link, relay::FrameType::proof, as_bytes(proof), ec);
        relay::Frame ready;
        if (!ec) ready = co_await relay::read_frame(*link, ec, bad);
        if (!ec && bad.empty() && ready.type == relay::FrameType::ready) {
          backoff = listen_backoff_start;
          ep->note("ready on relay " + url.href());
          for (;;) {
            relay::Frame frame = co_await relay::read_frame(*link, ec, bad);
            if (ec || !bad.empty()) break;
            // Frames of another type or with a ticket of the wrong size are skipped, and the
            // registration goes on.
            if (frame.type != relay::FrameType::incoming || frame.payload.size() != relay::ticket_bytes) continue;
            if (takes->count >= ep->options.max_takes_per_relay) {
              if (!takes->dropping_noted) {
                takes->dropping_noted = true;
                ep->note("dropping dials from relay " + url.href() + ": " +
                         std::to_string(ep->options.max_takes_per_relay) + " are being taken already");
              }
              continue;
            }
            // Spawned and not awaited, so a slow handshake does not keep the loop from reading the
            // relay's next frame.
            asio::co_spawn(ep->strand, take_incoming(ep, url, std::move(frame.payload), TakeSlot(takes)),
                           asio::detached);
          }
          failed = "relay " + url.href() + " dropped the registration: " + (bad.empty() ? ec.message() : bad);
        } else if (!ec && bad.empty() && ready.type == relay::FrameType::error) {
          failed = "relay " + url.href() + " refused the registration: " + payload_text(ready);
        }
      }
      // Covers the failures that left no text of their own, such as a failed write or an
      // unexpected answer.
      if (failed.empty()) failed = "relay " + url.href() + " refused the registration";
    }
    {
      std::lock_guard lock(ep->mutex);
      ep->listening.erase(link);
    }
    // Asked again before the note, so that a link closed by close() is not reported as a failure.
    // The pause below is not cut short by close(): the loop notices the flag when it ends, after
    // at most 5 seconds.
    if (ep->is_closed()) break;
    ep->note(failed);
    pause.expires_after(backoff);
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    backoff = std::min(backoff * 2, std::chrono::duration_cast<std::chrono::milliseconds>(listen_backoff_max));
  }
}

}  // namespace

void EndpointState::start_listening(const Url& url) {
  // The loop holds a reference to the state, which therefore lives as long as the loop does, even
  // if the Endpoint is gone.
  asio::co_spawn(strand, listen_loop(shared_from_this(), url), asio::detached);
}

}  // namespace detail

// ---- streams and connections ----

asio::awaitable<std::size_t> RecvStream::read_some(asio::mutable_buffer buffer, std::error_code& ec) {
  co_return co_await state_->channel->read_some(buffer, ec);
}

asio::awaitable<std::size_t> SendStream::write_some(asio::const_buffer buffer, std::error_code& ec) {
  co_return co_await state_->channel->write_some(buffer, ec);
}

asio::awaitable<void> SendStream::wait_writable(std::error_code& ec) { co_await state_->channel->wait_writable(ec); }

asio::awaitable<void> SendStream::finish(std::error_code& ec) { co_await state_->channel->finish(ec); }

void SendStream::close() {
  // A stream that was never given a connection has nothing to close; the other methods need one.
  if (state_) state_->channel->close();
}

const NodeId& Connection::remote_id() const { return state_->remote; }
const std::string& Connection::alpn() const { return state_->alpn; }

// Gives out the connection's single stream pair. stream_taken is not reset, so a second call fails
// even after both halves are gone. Both halves use the same channel, one for each direction.
Result<std::pair<SendStream, RecvStream>> Connection::open_bi() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed || !state_->channel->link().is_open()) return err("the connection is closed");
  if (state_->stream_taken) return err("the connection's stream is already open");
  state_->stream_taken = true;
  SendStream send;
  send.state_ = state_;
  RecvStream recv;
  recv.state_ = state_;
  return std::pair<SendStream, RecvStream>(std::move(send), std::move(recv));
}

void Connection::close() {
  std::lock_guard lock(state_->mutex);
  // Makes later open_bi calls fail. Streams already open share the channel, so they are cut off
  // too.
  state_->closed = true;
  state_->channel->close();
}

// ---- endpoint ----

Result<Endpoint> Endpoint::bind(asio::any_io_executor executor, EndpointOptions options) {
  // libsodium returns 1 when it has been started before, so only a negative result is a failure.
  if (sodium_init() < 0) return err("the crypto library could not start");
  std::vector<RelayMapEntry> relays;
  for (auto& entry : options.relays) {
    if (std::none_of(relays.begin(), relays.end(), [&](const RelayMapEntry& e) { return e.url == entry.url; })) {
      relays.push_back(entry);
    }
  }
  // From here the state's own list is the one that counts; add_relay fills it. The state must
  // already be owned by a shared_ptr then, because start_listening calls shared_from_this.
  options.relays.clear();
  Endpoint ep;
  ep.state_ = std::make_shared<detail::EndpointState>(executor, std::move(options));
  for (auto& entry : relays) ep.add_relay(std::move(entry));
  return ep;
}

NodeId Endpoint::id() const { return state_->options.secret_key.public_key(); }

void Endpoint::add_relay(RelayMapEntry entry) {
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& known : state_->relays) {
      if (known.url == entry.url) return;
    }
    state_->relays.push_back(entry);
    // The relay is kept for dialing either way. An endpoint without alpns accepts nothing, so it
    // does not register.
    if (state_->closed || state_->options.alpns.empty()) return;
  }
  state_->start_listening(entry.url);
}

std::vector<RelayMapEntry> Endpoint::relay_map() const { return state_->relays_copy(); }

asio::awaitable<Result<Connection>> Endpoint::connect(EndpointAddr addr, std::string alpn) {
  // The copy keeps the state alive if the Endpoint is destroyed while the dial runs. dial is
  // spawned on the strand, where its watchdog's timer also runs.
  auto state = state_;
  detail::DialOutcome outcome =
      co_await asio::co_spawn(state->strand, detail::dial(state, std::move(addr), std::move(alpn)), asio::use_awaitable);
  if (!outcome.connection) co_return err(std::move(outcome.error));
  Connection c;
  c.state_ = std::move(outcome.connection);
  co_return c;
}

asio::awaitable<Result<Connection>> Endpoint::accept() {
  auto state = state_;
  // as_tuple returns the error as a value, so a closed channel becomes an error result and not an
  // exception.
  auto [ec, conn] = co_await state->incoming.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec || !conn) co_return err("the endpoint is closed");
  Connection c;
  c.state_ = std::move(conn);
  co_return c;
}

void Endpoint::close() {
  std::set<std::shared_ptr<RelayLink>> links;
  {
    std::lock_guard lock(state_->mutex);
    // Set before the links are closed, so that a loop woken by its closed link sees the flag and
    // ends instead of reconnecting. Connections already made are left open.
    state_->closed = true;
    links = state_->listening;
  }
  // Posted because the listening coroutines use these links on the strand. The captured copies
  // keep them alive while the loops erase their own entries.
  asio::post(state_->strand, [state = state_, links] {
    for (const auto& link : links) link->close();
    state->incoming.close();
  });
}

}  // namespace palv::p2p
