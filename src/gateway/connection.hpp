#pragma once
// One live connection of a host's actor: a class whose steps are spread by concern over the
// run loop and its mailbox (connection_run_loop.cpp), the lines read (connection_lines.cpp),
// the handshake (connection_handshake.cpp), request intake (connection_intake.cpp), session
// subscriptions (connection_subscriptions.cpp) and the health ping (connection_health.cpp),
// with its state private to them. Everything here runs on the gateway thread, where a
// request's caller and the connection's coroutines may wake one another inside a call: a ring
// inside a send, a reply inside the line pump's step.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <nlohmann/json.hpp>

#include "core/bounded_queue.hpp"
#include "core/spawn.hpp"
#include "gateway/actor.hpp"
#include "gateway/line_step.hpp"
#include "gateway/log_target.hpp"

namespace palv::gateway::conn {

using Json = nlohmann::json;

struct Shutdown {};
struct Redial {};
struct Retry {
  std::string message;
};
struct Fatal {
  std::string message;
};
using SessionOutcome = std::variant<Shutdown, Redial, Retry, Fatal>;

// A request that joined another's write: where its line starts in the frame's text.
struct GatheredRequest {
  std::uint64_t id = 0;
  std::size_t begin = 0;
  std::optional<std::string> attach_subscription;
  bool abandonable = false;
};

struct OutgoingFrame {
  std::string text;
  std::size_t written = 0;  // bytes the transport has accepted
  std::optional<std::string> attach_subscription;
  std::optional<std::string> retry_subscription;
  std::uint64_t id = 0;
  bool is_ping = false;
  bool abandonable = false;
  // A request taken from the queue: the requests queued behind it may join its write.
  bool gatherable = false;
  std::vector<GatheredRequest> gathered;  // the requests that joined it, in order
};
// Requests join a write until its text reaches this (a pipe's buffer).
constexpr std::size_t gathered_write_bytes = 64 * 1024;
struct AttachJob {
  std::string subscription_id;
  std::string why;
  bool retry = false;
};
struct DetachJob {
  std::string subscription_id;
};
using ResubscribeJob = std::variant<AttachJob, DetachJob>;

struct LineEvent {
  LineReader::Line line;
};
// The reply to the health ping, read by the line pump.
struct PongEvent {
  Json reply;
};
// A line scheduled a re-attach: the retry timer may need to fire sooner.
struct RetriesGrew {};
struct WriteDone {
  Status status;
};
struct QueueReady {};
struct Tick {};
struct RetryDue {
  std::uint64_t generation = 0;
};
using MailEvent = std::variant<std::monostate, LineEvent, PongEvent, RetriesGrew, WriteDone, QueueReady, Tick, RetryDue>;
// A mail wakes the run loop as a continuation of the mailing thread's work: no other worker
// is woken for it.
using Mailbox = BoundedQueue<MailEvent>;
constexpr std::size_t mailbox_capacity = 64;

// The request queue's doorbell: while the run loop waits with the queue empty, the thread that
// queues the next request mails QueueReady itself (no task watches the queue). `armed` is
// cleared before the mail, so a loop woken by it always arms the doorbell again. The bell holds
// the mailbox weakly (a ring may race the connection's end), and the connection withdraws it
// from the host's queue when it closes.
struct IntakeBell {
  IntakeBell(const std::shared_ptr<Mailbox>& box, const std::shared_ptr<RequestQueue>& queue)
      : mailbox(box), requests(queue) {}
  std::weak_ptr<Mailbox> mailbox;
  std::weak_ptr<RequestQueue> requests;
  std::atomic<bool> armed{false};
};

class Connection;
using ConnPtr = std::shared_ptr<Connection>;

// A mail in a struct of its own: the awaitable operators flatten variants.
struct WrappedMail {
  MailEvent event;
};

// One live connection: an actor on the gateway thread. connect_once makes it, runs its
// handshake and its run loop; its helper coroutines (the line pump that reads, the frame
// writer, the timers) and the request queue's doorbell feed its mailbox and hold it by shared
// pointer; close() cancels them. Its state is its own: each file named below holds one
// concern's steps, all of them members of this class.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<const ActorEnvironment> environment, ActorInputs& inputs, std::uint64_t& id_counter,
             asio::any_io_executor executor, GatewayTransport transport)
      : env(std::move(environment)),
        in(inputs),
        next_id(id_counter),
        ex(executor),
        reader(std::move(transport.reader), inputs.activity, *env->clock),
        writer(std::move(transport.writer)),
        peer_connection(std::move(transport.connection)),
        mailbox(std::make_shared<Mailbox>(mailbox_capacity)),
        intake_bell(std::make_shared<IntakeBell>(mailbox, inputs.requests)) {}

  // ---- handshake (connection_handshake.cpp) ----
  // Dials, authenticates (peer-to-peer), says hello, rates the gateway and runs the loop.
  static asio::awaitable<SessionOutcome> connect_once(std::shared_ptr<const ActorEnvironment> env, ActorInputs& in,
                                                      const GatewayTarget& target, std::uint64_t& next_id,
                                                      std::chrono::milliseconds& backoff);

 private:
  std::shared_ptr<const ActorEnvironment> env;
  ActorInputs& in;
  std::uint64_t& next_id;
  asio::any_io_executor ex;
  LineReader reader;
  std::unique_ptr<ByteWriter> writer;
  std::shared_ptr<void> peer_connection;
  std::shared_ptr<Mailbox> mailbox;
  std::shared_ptr<IntakeBell> intake_bell;
  RequestQueue::Doorbell intake_doorbell;

  Json hello_result = nullptr;
  bool blocked = false;
  std::optional<OutgoingFrame> outgoing;
  bool writing = false;
  PendingRequests pending;
  std::deque<ResubscribeJob> resubscribe_queue;
  AttachRetries attach_retries;
  std::unordered_set<std::string> attached;
  std::optional<std::uint64_t> ping_outstanding;
  bool ping_in_slot = false;
  std::optional<Clock::time_point> ping_sent_at;

  // Set once the run loop has taken the lines mailed during the handshake: from then on the
  // line pump handles each line where it reads it, once no line it mailed is still unhandled
  // (one may have waited for room in the mailbox): lines keep their order.
  bool lines_in_place = false;
  std::size_t lines_mailed = 0;  // line events mailed and not yet handled
  // A long line was handled since the allocator last gave freed memory back to the system.
  bool trim_due = false;
  std::optional<Clock::time_point> retry_armed_for;
  std::uint64_t retry_generation = 0;
  std::vector<std::shared_ptr<asio::cancellation_signal>> helpers;
  bool closed = false;

  const std::string& host_id() const { return in.host_id; }
  Clock& clock() const { return *env->clock; }
  std::uint64_t take_id() { return next_id++; }

  template <class Body>
  void spawn_helper(Body body) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    std::erase_if(helpers, [](const auto& s) { return s.use_count() == 1; });
    helpers.push_back(signal);
    spawn_logged(ex, std::move(body), {.target = log_target, .message = "gateway connection: a helper task failed"},
                 signal->slot(), [keep = signal] {});
  }

  void close() {
    if (closed) return;
    closed = true;
    for (auto& s : helpers) s->emit(asio::cancellation_type::terminal);
    helpers.clear();
    intake_doorbell.withdraw();
    mailbox->close();
    if (writer) writer->shutdown();
  }

  // The steps below take the connection as `c`, as the coroutines among them must (they hold
  // it by shared pointer for as long as they run).

  // ---- handshake (connection_handshake.cpp) ----
  struct CloseOnExit;
  static asio::awaitable<WrappedMail> receive_wrapped(ConnPtr c);
  // Reads lines until the reply with `expected_id`; notifications before it go to the page.
  static asio::awaitable<Result<Json>> hello_reply_reader(ConnPtr c, std::uint64_t expected_id,
                                                          Clock::time_point deadline, bool& timed_out);
  // Stores and announces the gateway's rating.
  static void rate_gateway_version(Connection& c, std::optional<std::string> gateway_version,
                                   std::optional<std::string> platform, const std::string& expected, CompatState state);

  // ---- mailbox and run loop (connection_run_loop.cpp) ----
  // Hands one event to the connection's mailbox, waiting while it is full; false when the
  // mailbox is closed.
  static asio::awaitable<bool> send_mail(ConnPtr c, MailEvent event);
  // The next mail; a closed mailbox or a cancelled wait throws operation_aborted.
  static asio::awaitable<MailEvent> receive_mail(Connection& c);
  // Serves the connection until it ends; `held` are the requests taken during the handshake.
  static asio::awaitable<SessionOutcome> connection_run_loop(ConnPtr c, std::deque<Request> held);
  // One mailed event; returns the connection's end when it ends it.
  static asio::awaitable<std::optional<SessionOutcome>> handle_mail(const ConnPtr& c, MailEvent& event);
  // Handles what was mailed during the handshake after the hello reply, in order, then lets the
  // line pump handle the following lines where it reads them (so "gateway.connected", sent
  // before, stays ahead of them). Returns the connection's end when one of them ended it.
  static asio::awaitable<std::optional<SessionOutcome>> take_early_mail(ConnPtr c);
  // Arms the request queue's doorbell unless it is armed; false when a request is queued (or
  // the queue closed) now, so the loop goes round instead of waiting.
  static bool arm_intake_bell(Connection& c);
  // Writes the rest of the slot's frame (the writer coroutine's work).
  static asio::awaitable<Status> write_outgoing(Connection& c);
  static asio::awaitable<void> frame_writer(ConnPtr c);
  static asio::awaitable<void> retry_timer(ConnPtr c, Clock::time_point due, std::uint64_t generation);
  static void complete_write(Connection& c);
  // Every request the failed write carried gets the write's error, once.
  static void fail_written_requests(Connection& c, const std::string& text);
  static void arm_retry_timer(const ConnPtr& c);

  // ---- lines (connection_lines.cpp) ----
  // Reads lines until the stream ends: mailed to the handshake and the run loop until the run
  // loop sets lines_in_place, then handled where they are read (ends of stream still mailed).
  static asio::awaitable<void> line_pump(ConnPtr c);
  // What the run loop must hear of a line read; `matched` gets the reply the line carried.
  static MailEvent take_line(Connection& c, LineReader::Line line, std::optional<MatchedReply>& matched);
  // Runs the per-line step on one line of the live connection: the records updated, the pong
  // (which the run loop rates) and the matched reply returned.
  static LineStepOutcome step_line(Connection& c, std::string& text);
  // The one way a gateway's reply reaches its caller, once the line's step is over (nothing of
  // it is in use then): a caller waiting on this thread runs here until it next waits, so it
  // queues its next request, which the run loop writes, before the connection reads on.
  static void hand_over_reply(std::optional<MatchedReply> matched);
  // Gives the memory freed since a long line back to the system, once per burst: when the line
  // pump has read all there was, and from the health tick.
  static void release_freed_memory(Connection& c);

  // ---- intake (connection_intake.cpp) ----
  static void take_request(Connection& c, Request r);
  static void take_message(Connection& c, ActorMessage m);
  static void replay_state_to_page(Connection& c);
  static void take_page_reloaded(Connection& c, const PageReloaded& m);
  // The queue's messages of the handshake's time: page reloads applied, requests held in order.
  static std::deque<Request> drain_handshake_queue(Connection& c);
  // Every request in flight gets the "connection lost" transport error.
  static void fail_in_flight(Connection& c);
  // True when the request's caller has gone: its pending entry and subscription records go too.
  static bool forget_if_abandoned(Connection& c, std::uint64_t id, bool abandonable,
                                  const std::optional<std::string>& attach_subscription);
  // Leaves out of the slot's frame every request not yet begun on the stream whose caller has
  // given up (its line is never sent); a request partly written stays, to be finished. An
  // emptied frame leaves the slot unless its writer is under way (which then ends it). Never
  // called while a write of the frame's text is in progress.
  static void drop_abandoned_requests(Connection& c);
  // Appends the requests queued now to the slot's unwritten request frame, in order, so that
  // they go out in one write; stops at a message that queues re-attach or detach jobs.
  static void gather_queued_requests(Connection& c);

  // ---- subscriptions (connection_subscriptions.cpp) ----
  // Queues a re-attach of every recorded subscription not attached or queued yet.
  static void queue_resubscribes(Connection& c, const std::string& why);
  // Fills the empty slot with the next re-attach or detach job's frame.
  static void resubscribe_all(Connection& c);
  // Follows a new rating: attach retries cancelled when blocked, re-attaches when unblocked.
  static void set_blocked(Connection& c, bool now_blocked);

  // ---- health (connection_health.cpp) ----
  // Sleeps from tick to tick (3 s), mailing each; missed ticks are not skipped.
  static asio::awaitable<void> health_ticker(ConnPtr c);
  // Prunes abandoned requests, puts a ping in the slot or ends the connection after silence.
  static std::optional<SessionOutcome> health_tick(Connection& c);
  // The ping's reply: re-rates the gateway when it reports another version.
  static asio::awaitable<void> handle_pong(Connection& c, const Json& reply);
};

// A cancellation surfaced as an error.
inline bool is_cancellation(const std::error_code& code) { return code == asio::error::operation_aborted; }

inline void throw_if_cancelled(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
}

}  // namespace palv::gateway::conn
