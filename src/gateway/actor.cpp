#include "gateway/actor.hpp"

#include <algorithm>
#include <cassert>
#include <deque>
#include <unordered_set>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "gateway/deadline.hpp"
#include "gateway/frames.hpp"
#include "gateway/line_step.hpp"
#include "core/text.hpp"
#include "core/shipped_gw.hpp"

namespace palv::gateway {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
constexpr const char* log_target = "gateway";

struct Shutdown {};
struct Redial {};
struct Retry {
  std::string message;
};
struct Fatal {
  std::string message;
};
using SessionOutcome = std::variant<Shutdown, Redial, Retry, Fatal>;

struct OutgoingFrame {
  std::string text;
  std::size_t written = 0;  // bytes the transport has accepted
  std::optional<std::string> attach_subscription;
  std::optional<std::string> retry_subscription;
  std::uint64_t id = 0;
  bool is_ping = false;
  bool abandonable = false;
};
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
struct WriteDone {
  Status status;
};
struct QueueReady {};
struct Tick {};
struct RetryDue {
  std::uint64_t generation = 0;
};
using MailEvent = std::variant<std::monostate, LineEvent, WriteDone, QueueReady, Tick, RetryDue>;
using Mailbox = asio::experimental::channel<void(std::error_code, MailEvent)>;
constexpr std::size_t mailbox_capacity = 64;

constexpr auto auth_wait_token = 5s;
constexpr auto auth_wait_account = 12s;
constexpr auto hello_wait = 5s;

// One live connection, owned by connect_once on the actor's strand. Helper coroutines (the
// line pump, the frame writer, the queue watcher, the timers) feed its mailbox and hold it by
// shared pointer; close() cancels them.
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
        mailbox(executor, mailbox_capacity) {}

  std::shared_ptr<const ActorEnvironment> env;
  ActorInputs& in;
  std::uint64_t& next_id;
  asio::any_io_executor ex;
  LineReader reader;
  std::unique_ptr<ByteWriter> writer;
  std::shared_ptr<void> peer_connection;
  Mailbox mailbox;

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

  bool intake_armed = false;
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
    asio::co_spawn(ex, std::move(body),
                   asio::bind_cancellation_slot(signal->slot(), [keep = signal](std::exception_ptr) {}));
  }

  void close() {
    if (closed) return;
    closed = true;
    for (auto& s : helpers) s->emit(asio::cancellation_type::terminal);
    helpers.clear();
    mailbox.close();
    if (writer) writer->shutdown();
  }
};

using ConnPtr = std::shared_ptr<Connection>;

asio::awaitable<void> send_mail(ConnPtr c, MailEvent event) {
  co_await c->mailbox.async_send(std::error_code{}, std::move(event), asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> line_pump(ConnPtr c) {
  try {
    for (;;) {
      auto line = co_await c->reader.read_line();
      const bool last = line.kind != LineReader::Line::Kind::line;
      MailEvent event{LineEvent{std::move(line)}};
      auto sent = co_await c->mailbox.async_send(std::error_code{}, std::move(event),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
      if (std::get<0>(sent) || last) co_return;
    }
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> frame_writer(ConnPtr c) {
  try {
    const std::string_view rest = std::string_view(c->outgoing->text).substr(c->outgoing->written);
    Status st = co_await write_all(*c->writer, rest);
    MailEvent event{WriteDone{std::move(st)}};
    co_await send_mail(c, std::move(event));
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> queue_watcher(ConnPtr c, std::shared_ptr<RequestQueue> q) {
  try {
    co_await q->wait_ready();
    MailEvent event{QueueReady{}};
    co_await send_mail(c, std::move(event));
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> health_ticker(ConnPtr c) {
  try {
    auto next = c->clock().steady_now() + health_period;
    for (;;) {
      co_await c->clock().sleep_until(next);
      next += health_period;  // missed ticks are not skipped
      MailEvent event{Tick{}};
      co_await send_mail(c, std::move(event));
    }
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> retry_timer(ConnPtr c, Clock::time_point due, std::uint64_t generation) {
  try {
    co_await c->clock().sleep_until(due);
    MailEvent event{RetryDue{generation}};
    co_await send_mail(c, std::move(event));
  } catch (const std::exception&) {
  }
}

bool is_cancellation(const std::error_code& code) {
  return code == asio::error::operation_aborted || code == asio::experimental::error::channel_cancelled;
}

void throw_if_cancelled(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
}

// ---- rating ----

void rate_gateway_version(Connection& c, std::optional<std::string> gateway_version,
                          std::optional<std::string> platform, const std::string& expected, CompatState state) {
  CompatRecord record{std::move(gateway_version), expected, std::move(platform), state};
  c.in.compat->set(record);
  if (state != CompatState::compatible) {
    PALV_WARN(log_target, "gateway version skew", {"host_id", c.host_id()},
              {"state", std::string(compat_state_name(state).value_or("unrated"))},
              {"gateway_version", record.gateway_version.value_or("none")}, {"expected", expected});
  }
  emit_gateway_event(c.in.sink, c.host_id(), "gateway.compat", compat_payload(record, local_platform_now()));
}

// ---- subscriptions ----

void queue_resubscribes(Connection& c, const std::string& why) {
  std::unordered_set<std::string> queued;
  for (const auto& job : c.resubscribe_queue) {
    if (auto* a = std::get_if<AttachJob>(&job)) queued.insert(a->subscription_id);
  }
  for (const auto& [id, record] : c.in.subscriptions) {
    if (c.attached.count(id) || queued.count(id)) continue;
    c.resubscribe_queue.push_back(AttachJob{id, why, false});
  }
}

void resubscribe_all(Connection& c) {
  while (!c.outgoing && !c.resubscribe_queue.empty()) {
    ResubscribeJob job = std::move(c.resubscribe_queue.front());
    c.resubscribe_queue.pop_front();
    if (c.blocked) continue;
    const std::uint64_t id = c.take_id();
    if (auto* d = std::get_if<DetachJob>(&job)) {
      c.outgoing = OutgoingFrame{request_frame_line(id, "session.detach", Json{{"subscription_id", d->subscription_id}}), 0,
                                 std::nullopt, std::nullopt, id, false, false};
      return;
    }
    auto& a = std::get<AttachJob>(job);
    auto rec = c.in.subscriptions.find(a.subscription_id);
    if (rec == c.in.subscriptions.end()) continue;
    if (a.retry && !c.attach_retries.count(a.subscription_id)) continue;
    if (!a.retry && c.attached.count(a.subscription_id)) continue;
    Json params = rec->second.params;
    if (params.is_object()) {
      if (rec->second.seq) {
        params["since_seq"] = *rec->second.seq;
      } else {
        params.erase("since_seq");
      }
    }
    std::string text = request_frame_line(id, "session.attach", params);
    PALV_INFO(log_target, "resubscribed", {"host_id", c.host_id()}, {"subscription_id", a.subscription_id},
              {"since_seq", rec->second.seq ? std::to_string(*rec->second.seq) : std::string("none")}, {"why", a.why});
    c.attached.insert(a.subscription_id);
    c.outgoing = OutgoingFrame{std::move(text), 0, std::nullopt,
                               a.retry ? std::optional<std::string>(a.subscription_id) : std::nullopt, id, false, false};
    return;
  }
}

void set_blocked(Connection& c, bool now_blocked) {
  if (now_blocked && !c.blocked) {
    c.blocked = true;
    if (!c.attach_retries.empty()) {
      PALV_INFO(log_target, "gateway newly blocked by version skew; cancelling attach retries", {"host_id", c.host_id()},
                {"cancelled", c.attach_retries.size()});
    }
    c.attach_retries.clear();
  } else if (!now_blocked && c.blocked) {
    c.blocked = false;
    c.attach_retries.clear();
    queue_resubscribes(c, "gateway no longer blocked");
  }
}

// ---- intake ----

void replay_state_to_page(Connection& c) {
  const CompatRecord record = c.in.compat->get().value;
  if (record.state != CompatState::unrated) {
    emit_gateway_event(c.in.sink, c.host_id(), "gateway.compat", compat_payload(record, local_platform_now()));
  }
  emit_gateway_event(c.in.sink, c.host_id(), "gateway.connected", c.hello_result);
}

void take_page_reloaded(Connection& c, const PageReloaded& m) {
  std::vector<std::string> released;
  for (const auto& [id, rec] : c.in.subscriptions) {
    if (rec.page && *rec.page != m.page) released.push_back(id);
  }
  if (!released.empty()) {
    const bool blocked = gateway_blocked_error(c.in.compat->get().value).has_value();
    for (const auto& id : released) {
      c.in.subscriptions.erase(id);
      c.attach_retries.erase(id);
      const bool was_attached = c.attached.erase(id) > 0;
      if (!blocked && was_attached) c.resubscribe_queue.push_back(DetachJob{id});
    }
    PALV_INFO(log_target, "page reloaded; released its subscriptions", {"host_id", c.host_id()},
              {"released", released.size()});
  }
  if (m.replay_state) replay_state_to_page(c);
}

void take_request(Connection& c, Request r) {
  assert(!c.outgoing && "one bounded writer slot");
  const std::uint64_t queued_ms = whole_ms(c.clock().steady_now() - r.queued_at);
  if (queued_ms > 1000) {
    PALV_WARN(log_target, "request sat queued before the actor read it", {"method", r.method}, {"queued_ms", queued_ms});
  }
  const auto sid = string_member(r.params, "subscription_id");
  bool abandonable = true;
  if (r.method == "session.detach" && sid) {
    c.in.subscriptions.erase(*sid);
    c.attach_retries.erase(*sid);
    const bool blocked = gateway_blocked_error(c.in.compat->get().value).has_value();
    if (!blocked && c.attached.count(*sid)) {
      abandonable = false;
    } else {
      c.attached.erase(*sid);
      r.reply.send(ReplyValue(Json(nullptr)));
      return;
    }
  } else {
    if (r.reply.is_closed()) {
      PALV_WARN(log_target, "dropping queued request whose caller already gave up", {"method", r.method},
                {"queued_ms", queued_ms});
      return;
    }
    if (!allowed_while_blocked(r.method)) {
      if (auto e = gateway_blocked_error(c.in.compat->get().value)) {
        r.reply.send(ReplyValue(Err(std::move(*e))));
        return;
      }
      if (r.method == "session.attach" && sid) {
        c.in.subscriptions[*sid] = SubscriptionRecord{r.params, r.page, unsigned_member(r.params, "since_seq")};
      }
    }
  }
  const std::uint64_t wait_ms = params_wait_ms(r.params);
  const std::uint64_t id = c.take_id();
  const bool is_attach = r.method == "session.attach" && sid;
  c.outgoing = OutgoingFrame{request_frame_line(id, r.method, r.params), 0,
                             is_attach ? sid : std::nullopt, std::nullopt, id, false, abandonable};
  if (sid) {
    if (r.method == "session.attach") c.attached.insert(*sid);
    if (r.method == "session.detach") c.attached.erase(*sid);
  }
  c.pending.emplace(id, PendingRequest{wait_ms, c.clock().steady_now(), std::move(r.reply), std::move(r.method)});
}

void take_message(Connection& c, ActorMessage m) {
  if (auto* r = std::get_if<Request>(&m)) {
    take_request(c, std::move(*r));
  } else {
    take_page_reloaded(c, std::get<PageReloaded>(m));
  }
}

std::deque<Request> drain_handshake_queue(Connection& c) {
  std::deque<Request> held;
  for (;;) {
    auto m = c.in.requests->try_receive();
    if (!m.ok()) break;
    if (auto* p = std::get_if<PageReloaded>(&m.value())) {
      std::erase_if(c.in.subscriptions, [&](const auto& kv) { return kv.second.page && *kv.second.page != p->page; });
      continue;
    }
    auto& r = std::get<Request>(m.value());
    if (r.method == "session.detach") {
      if (auto sid = string_member(r.params, "subscription_id")) c.in.subscriptions.erase(*sid);
    }
    held.push_back(std::move(r));
  }
  return held;
}

void fail_in_flight(Connection& c) {
  auto pending = std::move(c.pending);
  c.pending.clear();
  const auto now = c.clock().steady_now();
  for (auto& [id, p] : pending) {
    PALV_WARN(log_target, "failing in-flight request: connection lost", {"method", p.method},
              {"waited_ms", whole_ms(now - p.sent_at)});
    p.reply.send(ReplyValue(Err(GwError{GwTransport{"connection lost"}})));
  }
}

void drop_abandoned_frame(Connection& c) {
  if (!c.outgoing || c.writing || c.outgoing->written > 0 || !c.outgoing->abandonable) return;
  auto it = c.pending.find(c.outgoing->id);
  if (it != c.pending.end() && !it->second.reply.is_closed()) return;
  if (it != c.pending.end()) c.pending.erase(it);
  if (auto& sid = c.outgoing->attach_subscription) {
    c.in.subscriptions.erase(*sid);
    c.attached.erase(*sid);
    c.attach_retries.erase(*sid);
  }
  c.outgoing.reset();
}

void complete_write(Connection& c) {
  OutgoingFrame frame = std::move(*c.outgoing);
  c.outgoing.reset();
  const auto now = c.clock().steady_now();
  if (frame.is_ping) {
    c.ping_in_slot = false;
    c.ping_sent_at = now;
  }
  if (auto it = c.pending.find(frame.id); it != c.pending.end()) it->second.sent_at = now;
  if (frame.retry_subscription) {
    if (auto it = c.attach_retries.find(*frame.retry_subscription); it != c.attach_retries.end()) {
      it->second.due = now + std::chrono::milliseconds(it->second.backoff_ms);
      it->second.backoff_ms = std::min(it->second.backoff_ms * 2, attach_retry_ceiling_ms);
    }
  }
}

// ---- health ----

std::optional<SessionOutcome> health_tick(Connection& c) {
  std::erase_if(c.pending, [](const auto& kv) { return kv.second.reply.is_closed(); });
  if (c.ping_in_slot) return std::nullopt;
  const auto now = c.clock().steady_now();
  if (!c.ping_outstanding) {
    if (!c.outgoing && c.resubscribe_queue.empty()) {
      const std::uint64_t id = c.take_id();
      c.outgoing = OutgoingFrame{hello_frame_line(id), 0, std::nullopt, std::nullopt, id, true, false};
      c.ping_in_slot = true;
      c.ping_outstanding = id;
    }
    return std::nullopt;
  }
  if (c.ping_sent_at && now - *c.ping_sent_at < health_period) return std::nullopt;
  const std::uint64_t last = c.in.activity->last_rx_ms.load(std::memory_order_relaxed);
  const std::uint64_t at = activity_clock_ms(c.clock());
  if (last != 0 && (at > last ? at - last : 0) < health_silence_ms) return std::nullopt;
  c.ping_outstanding.reset();
  emit_gateway_event(c.in.sink, c.host_id(), "gateway.health", Json{{"healthy", false}});
  return Retry{"health ping to `" + c.host_id() + "` timed out (no pong within " + std::to_string(health_silence_ms) + "ms)"};
}

asio::awaitable<void> handle_pong(Connection& c, const Json& reply) {
  c.ping_outstanding.reset();
  auto res = reply.find("result");
  if (res == reply.end()) co_return;
  const auto gateway_version = string_member(*res, "gateway_version");
  const CompatRecord record = c.in.compat->get().value;
  if (record.state != CompatState::unrated && record.gateway_version == gateway_version) co_return;
  const std::string expected = co_await expected_gw_version(c.env->blocking);
  const asio::cancellation_state after_probe = co_await asio::this_coro::cancellation_state;
  throw_if_cancelled(after_probe);
  const CompatState state = compare_gw_versions(gateway_version, expected);
  PALV_INFO(log_target, "gateway version changed under a live connection \u2014 re-rated", {"host_id", c.host_id()},
            {"gateway_version", gateway_version.value_or("none")},
            {"state", std::string(compat_state_name(state).value_or("unrated"))});
  rate_gateway_version(c, gateway_version, string_member(*res, "gateway_platform"), expected, state);
  set_blocked(c, is_blocking(state));
}

// ---- lines ----

asio::awaitable<void> handle_line(Connection& c, std::string& text) {
  LineState state{c.host_id(), c.in.sink, c.in.subscriptions, c.attach_retries, c.attached, c.pending, c.ping_outstanding};
  std::optional<Json> pong = gateway_line_step(state, text, c.clock().steady_now());
  if (pong) co_await handle_pong(c, *pong);
}

// ---- run loop ----

void arm_retry_timer(const ConnPtr& c) {
  std::optional<Clock::time_point> want;
  if (!c->outgoing && c->resubscribe_queue.empty() && !c->blocked) {
    for (const auto& [id, r] : c->attach_retries) {
      if (!want || r.due < *want) want = r.due;
    }
  }
  if (want == c->retry_armed_for) return;
  ++c->retry_generation;  // a timer already under way reports a stale generation
  c->retry_armed_for = want;
  if (want) c->spawn_helper(retry_timer(c, *want, c->retry_generation));
}

asio::awaitable<SessionOutcome> connection_run_loop(ConnPtr c, std::deque<Request> held) {
  c->spawn_helper(health_ticker(c));
  for (;;) {
    drop_abandoned_frame(*c);
    if (!c->outgoing) resubscribe_all(*c);
    if (!c->outgoing && c->resubscribe_queue.empty() && !held.empty()) {
      Request r = std::move(held.front());
      held.pop_front();
      take_request(*c, std::move(r));
      continue;
    }
    if (c->outgoing && !c->writing) {
      // Most frames fit the pipe at once: written here, they need no writer task and no
      // mailbox turn. The rest of a frame the transport did not take goes to the writer.
      OutgoingFrame& f = *c->outgoing;
      f.written += c->writer->try_write_now(asio::buffer(f.text.data() + f.written, f.text.size() - f.written));
      if (f.written == f.text.size()) {
        complete_write(*c);
        continue;
      }
      c->writing = true;
      c->spawn_helper(frame_writer(c));
    }
    if (!c->outgoing && c->resubscribe_queue.empty()) {
      auto m = c->in.requests->try_receive();
      if (m.ok()) {
        take_message(*c, std::move(m).value());
        continue;
      }
      if (m.error() == QueueError::closed) co_return Shutdown{};
      if (!c->intake_armed) {
        c->intake_armed = true;
        c->spawn_helper(queue_watcher(c, c->in.requests));
      }
    }
    arm_retry_timer(c);

    auto received = co_await c->mailbox.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (std::get<0>(received)) throw std::system_error(std::get<0>(received));
    MailEvent& event = std::get<1>(received);
    if (auto* l = std::get_if<LineEvent>(&event)) {
      switch (l->line.kind) {
        case LineReader::Line::Kind::end: co_return Retry{"connection closed by peer"};
        case LineReader::Line::Kind::error: co_return Retry{"read error: " + l->line.text};
        case LineReader::Line::Kind::line: co_await handle_line(*c, l->line.text); break;
      }
    } else if (auto* w = std::get_if<WriteDone>(&event)) {
      c->writing = false;
      if (!w->status.ok()) {
        const std::string text = "write failed: " + w->status.error();
        if (auto it = c->pending.find(c->outgoing->id); it != c->pending.end()) {
          it->second.reply.send(ReplyValue(Err(GwError{GwTransport{text}})));
          c->pending.erase(it);
        }
        co_return Retry{text};
      }
      complete_write(*c);
    } else if (std::holds_alternative<QueueReady>(event)) {
      c->intake_armed = false;
    } else if (std::holds_alternative<Tick>(event)) {
      if (auto end = health_tick(*c)) co_return std::move(*end);
    } else if (auto* d = std::get_if<RetryDue>(&event)) {
      if (d->generation != c->retry_generation) continue;
      c->retry_armed_for.reset();
      const auto now = c->clock().steady_now();
      for (const auto& [id, r] : c->attach_retries) {
        if (r.due <= now) c->resubscribe_queue.push_back(AttachJob{id, "transient detach", true});
      }
    }
  }
}

// ---- handshake ----

// Reads lines until the reply with `expected_id`; notifications before it go to the page.
asio::awaitable<Result<Json>> hello_reply_reader(ConnPtr c, std::uint64_t expected_id, Clock::time_point deadline,
                                                 bool& timed_out) {
  for (;;) {
    auto receive = c->mailbox.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    auto sleep = c->clock().sleep_until(deadline);
    auto got = co_await (std::move(receive) || std::move(sleep));
    if (got.index() == 1) {
      timed_out = true;
      co_return err("timed out");
    }
    auto& received = std::get<0>(got);
    if (std::get<0>(received)) throw std::system_error(std::get<0>(received));
    MailEvent& event = std::get<1>(received);
    auto* l = std::get_if<LineEvent>(&event);
    if (!l) continue;
    if (l->line.kind == LineReader::Line::Kind::end) co_return err("connection closed during hello");
    if (l->line.kind == LineReader::Line::Kind::error) co_return err("read error during hello: " + l->line.text);
    if (auto reply = handshake_line_step(c->host_id(), c->in.sink, l->line.text, expected_id)) co_return std::move(*reply);
  }
}

struct CloseOnExit {
  ConnPtr c;
  ~CloseOnExit() {
    if (c) c->close();
  }
};

asio::awaitable<SessionOutcome> connect_once(std::shared_ptr<const ActorEnvironment> env, ActorInputs& in,
                                             const GatewayTarget& target, std::uint64_t& next_id,
                                             std::chrono::milliseconds& backoff) {
  Result<GatewayTransport> dialled = co_await dial_gateway(target, env->p2p);
  if (!dialled) co_return Retry{dialled.error()};
  const bool peer = std::holds_alternative<P2pTarget>(dialled->target);
  std::optional<std::string> token;
  if (peer) token = std::get<P2pTarget>(dialled->target).token;
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<Connection>(env, in, next_id, ex, std::move(dialled).value());
  CloseOnExit guard{c};
  c->spawn_helper(line_pump(c));
  Clock& clock = *env->clock;

  if (peer) {
    const bool account_mode = !token.has_value();
    const std::uint64_t id = c->take_id();
    const std::string auth = to_compact(auth_frame(id, token));
    Status sent = co_await write_frame(*c->writer, auth);
    if (!sent) co_return Retry{"failed to send auth: " + sent.error()};
    bool timed_out = false;
    const auto auth_deadline = clock.steady_now() + (account_mode ? auth_wait_account : auth_wait_token);
    auto reply = co_await hello_reply_reader(c, id, auth_deadline, timed_out);
    if (timed_out) co_return Retry{"auth handshake timed out"};
    if (!reply) co_return Retry{reply.error()};
    if (auto e = reply->find("error"); e != reply->end()) {
      const auto refused = auth_error_text(*e, account_mode);
      if (refused.second) co_return Retry{refused.first};
      co_return Fatal{refused.first};
    }
  }

  const std::uint64_t hello_id = c->take_id();
  const std::string hello = hello_frame_line(hello_id);
  Status hello_sent = co_await write_all(*c->writer, hello);
  if (!hello_sent) co_return Retry{"failed to send hello: " + hello_sent.error()};
  bool timed_out = false;
  const auto hello_deadline = clock.steady_now() + hello_wait;
  auto reply = co_await hello_reply_reader(c, hello_id, hello_deadline, timed_out);
  if (timed_out) {
    co_return Retry{"hello handshake with `" + in.host_id + "` timed out after " +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(hello_wait).count()) + "ms"};
  }
  if (!reply) co_return Retry{reply.error()};
  bool too_old = false;
  Json hello_result = nullptr;
  if (auto e = reply->find("error"); e != reply->end()) {
    if (e->is_object() && e->contains("code") && e->at("code").is_number_integer() &&
        !e->at("code").is_number_unsigned() && e->at("code").get<std::int64_t>() == code_method_not_found) {
      too_old = true;
      if (auto r = reply->find("result"); r != reply->end()) hello_result = *r;
    } else {
      co_return Fatal{"gateway rejected hello: " + string_member(*e, "message").value_or("hello rejected")};
    }
  } else {
    if (auto r = reply->find("result"); r != reply->end()) hello_result = *r;
    const auto protocol = unsigned_member(hello_result, "protocol");
    if (!protocol) co_return Fatal{"hello response missing `protocol` field"};
    if (*protocol != protocol_version) {
      emit_gateway_event(in.sink, in.host_id, "gateway.protocol_mismatch",
                         Json{{"client", protocol_version}, {"gateway", *protocol}});
      co_return Fatal{"protocol mismatch: client=" + std::to_string(protocol_version) +
                      ", gateway=" + std::to_string(*protocol)};
    }
  }

  const auto gateway_version = string_member(hello_result, "gateway_version");
  const std::string expected = co_await expected_gw_version(env->blocking);
  // A session abandoned while the version was read (a new target, an abort) announces nothing.
  const asio::cancellation_state after_probe = co_await asio::this_coro::cancellation_state;
  throw_if_cancelled(after_probe);
  const CompatState state = too_old ? CompatState::too_old : compare_gw_versions(gateway_version, expected);
  rate_gateway_version(*c, gateway_version, string_member(hello_result, "gateway_platform"), expected, state);
  if (too_old) {
    PALV_WARN(log_target, "gateway has no `hello` method \u2014 too old, traffic blocked", {"host_id", in.host_id});
  } else {
    PALV_INFO(log_target, "hello ok, protocol 1 negotiated", {"host_id", in.host_id});
  }
  emit_gateway_event(in.sink, in.host_id, "gateway.connected", hello_result);
  c->hello_result = std::move(hello_result);
  backoff = backoff_start;
  c->blocked = is_blocking(state);
  auto held = drain_handshake_queue(*c);
  if (!c->blocked) {
    queue_resubscribes(*c, "reconnect");
  } else if (!in.subscriptions.empty()) {
    PALV_INFO(log_target, "gateway blocked by version skew; holding subscriptions instead of resubscribing",
              {"host_id", in.host_id}, {"held", in.subscriptions.size()});
  }
  const asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
  std::optional<SessionOutcome> outcome;
  try {
    outcome = co_await connection_run_loop(c, std::move(held));
  } catch (...) {
    // Callers in flight learn that the connection is gone, unless the session was abandoned:
    // then their replies close with the queue and they report not_connected.
    if (cancel_state.cancelled() == asio::cancellation_type::none) fail_in_flight(*c);
    throw;
  }
  // A closed queue (the host forgotten, the manager gone) is no lost connection: the callers'
  // replies close with it and they report not_connected.
  if (!std::holds_alternative<Shutdown>(*outcome)) fail_in_flight(*c);
  co_return std::move(*outcome);
}

// The session's outcome in a struct of its own: the awaitable operators flatten variants.
struct SessionEnd {
  SessionOutcome outcome;
};

asio::awaitable<SessionEnd> run_session(std::shared_ptr<const ActorEnvironment> env, ActorInputs& in,
                                        const GatewayTarget& target, std::uint64_t& next_id,
                                        std::chrono::milliseconds& backoff) {
  // An abandoned session (a new target, an abort) ends quietly, whatever error its
  // cancellation surfaced as (operation_aborted, a cancelled channel): no log, no event.
  const asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
  try {
    SessionOutcome outcome = co_await connect_once(env, in, target, next_id, backoff);
    co_return SessionEnd{std::move(outcome)};
  } catch (const std::system_error& e) {
    if (is_cancellation(e.code()) || cancel_state.cancelled() != asio::cancellation_type::none) throw;
    co_return SessionEnd{Retry{e.what()}};
  } catch (const std::exception& e) {
    if (cancel_state.cancelled() != asio::cancellation_type::none) throw;
    // A broken invariant inside one connection ends that connection, not the actor.
    PALV_ERROR(log_target, "gateway connection failed unexpectedly", {"host_id", in.host_id},
               {"err", std::string_view(e.what())});
    co_return SessionEnd{Retry{e.what()}};
  }
}

// Completes when the target watch holds a version newer than `seen`; never when it closed.
asio::awaitable<std::uint64_t> wait_redial_signal(const WatchReceiver<GatewayTarget>& watch, std::uint64_t seen) {
  auto r = co_await watch.changed(seen);
  if (r.ok()) co_return r->version;
  if (r.error() == WatchError::closed) {
    Notify never;
    co_await never.notified();  // only cancellation ends this
  }
  throw std::system_error(asio::error::operation_aborted);
}

}  // namespace

asio::awaitable<std::string> expected_gw_version(asio::thread_pool::executor_type blocking) {
  std::optional<std::string> read = shipped_gw_version_cached();
  if (!read) read = co_await shipped_gw_version_async(blocking);
  const std::string fallback(client_version);
  if (read) {
    if (parse_gw_version(*read)) co_return *read;
    PALV_DEBUG(log_target, "the shipped gw reported an unparseable version; rating gateways against the client's own version",
               {"version", *read}, {"fallback", fallback});
    co_return fallback;
  }
  if (!shipped_gw_path()) {
    PALV_DEBUG(log_target, "no shipped gw next to the client; rating gateways against the client's own version",
               {"fallback", fallback});
  } else {
    static std::once_flag warned;
    std::call_once(warned, [&] {
      PALV_WARN(log_target,
                "reading the shipped gw's version failed; rating gateways against the client's own version until a retry succeeds",
                {"fallback", fallback});
    });
  }
  co_return fallback;
}

asio::awaitable<Subscriptions> gateway_actor_loop(std::shared_ptr<const ActorEnvironment> env, ActorInputs in) {
  std::uint64_t next_id = 1;
  std::chrono::milliseconds backoff = backoff_start;
  Clock& clock = *env->clock;
  for (;;) {
    const auto current = in.target_updates.get();
    std::uint64_t seen = current.version;
    const GatewayTarget target = clone_gateway_target(current.value);

    auto session = run_session(env, in, target, next_id, backoff);
    auto redial = wait_redial_signal(in.target_updates, seen);
    auto raced = co_await (std::move(session) || std::move(redial));
    SessionOutcome outcome = raced.index() == 0 ? std::move(std::get<0>(raced).outcome) : SessionOutcome{Redial{}};
    in.compat->set(CompatRecord{});

    if (std::holds_alternative<Shutdown>(outcome)) {
      PALV_INFO(log_target, "gateway actor shutting down", {"host_id", in.host_id});
      break;
    }
    if (std::holds_alternative<Redial>(outcome)) {
      emit_gateway_event(in.sink, in.host_id, "gateway.connection_error",
                         Json{{"message", "reconnecting to the machine's new address"}, {"fatal", false}});
      backoff = backoff_start;
      continue;
    }
    if (auto* f = std::get_if<Fatal>(&outcome)) {
      PALV_ERROR(log_target, "gateway actor stopping (fatal)", {"host_id", in.host_id}, {"message", f->message});
      emit_gateway_event(in.sink, in.host_id, "gateway.connection_error", Json{{"message", f->message}, {"fatal", true}});
      break;
    }
    const std::string& message = std::get<Retry>(outcome).message;
    PALV_DEBUG(log_target, "gateway connection lost, retrying", {"host_id", in.host_id}, {"message", message},
               {"backoff_ms", backoff});
    emit_gateway_event(in.sink, in.host_id, "gateway.connection_error",
                       Json{{"message", message},
                            {"fatal", false},
                            {"needs_sign_in", message == "Sign in to reach machines over the Palvenor relay"}});
    auto pause = clock.sleep_for(backoff);
    auto woken = in.dial_now->notified();
    auto retargeted = wait_redial_signal(in.target_updates, seen);
    auto waited = co_await (std::move(pause) || std::move(woken) || std::move(retargeted));
    switch (waited.index()) {
      case 0: backoff = std::min(backoff * 2, backoff_ceiling); break;
      case 1:
        PALV_INFO(log_target, "reconnect requested; dialing now", {"host_id", in.host_id});
        backoff = backoff_start;
        break;
      default: backoff = backoff_start; break;
    }
  }
  // Closing the queue refuses later requests; those still queued are dropped, which closes
  // their reply channels, and their callers report not_connected.
  in.requests->close();
  while (in.requests->try_receive().ok()) {
  }
  co_return std::move(in.subscriptions);
}

}  // namespace palv::gateway
