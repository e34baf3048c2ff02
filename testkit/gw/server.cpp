/*
 * Answers JSON lines from its connections, while a scenario and a control socket can bend each
 * answer. Connection::read_loop cuts the input into lines, handle_line starts a handle_request
 * coroutine for an accepted frame, and that applies the scenario's rule, calls Server::builtin
 * where the rule gives no answer, and queues the reply for write_loop. Server holds what
 * connections share: rules, subscriptions, the gateway and the connection table; control_session
 * reaches them through run_action. The serve functions differ in where connections come from, and
 * set everything up before io.run, under which the coroutines take turns at their co_await points.
 */
#include "gw/server.hpp"

#include "gw/folder_lock.hpp"

#include "gw/gateway.hpp"
#include "gw/methods.hpp"
#include "gw/p2p.hpp"
#include "gw/relay.hpp"

#include "core/json.hpp"
#include "gw/as_tuple.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <memory>

// g++ 12 takes asio's recycling allocator of coroutine frames for a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace palv::testkit::gw {

namespace {

using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t max_line_bytes = 64u << 20;  // a line past this is a broken client
constexpr std::size_t socket_read_chunk_bytes = 64u << 10;
constexpr auto data_dir_check_period = 1s;
constexpr auto exit_flush_limit = 2s;

// Reads a duration leniently: a missing member, a string, zero or a negative number all give 0ms,
// which callers take as "no delay". Fractions are cut off, so 2.9 becomes 2ms.
std::chrono::milliseconds ms_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0ms;
  double value = it->get<double>();
  return value > 0 ? std::chrono::milliseconds(static_cast<long long>(value)) : 0ms;
}

// Only an unsigned JSON integer counts. For -1, 2.5 or "8" the fallback is returned, as it is for
// a missing member.
std::size_t size_member(const json& object, const char* key, std::size_t fallback) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return fallback;
  return it->get<std::size_t>();
}


// Decodes two digits at a time and stops at the first pair that is not hex, keeping what came
// before. "4a" gives one byte, 4 * 16 + 10 = 74; in "4a6" the lone last digit is dropped.
std::string hex_to_bytes(const std::string& hex) {
  std::string out;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = digit(hex[i]);
    int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// What the client sends is read strictly, with the nesting capped; invalid UTF-8 inside a
// string is repaired rather than refused, so that such a request still gets its answer.
constexpr JsonReadOptions line_options{.refuse_invalid_utf8 = false, .max_depth = 128};

// `error` may be null for callers such as Server::record that only ask whether the line parses.
std::optional<json> parse_line(const std::string& text, std::string* error) {
  auto parsed = parse_json(text, line_options);
  if (!parsed) {
    if (error != nullptr) *error = parsed.error().text();
    return std::nullopt;
  }
  return std::move(parsed.value());
}

// A reply and what follows it.
struct Outcome {
  json result;
  // Run by handle_request once the reply is queued, so that what a handler sends from here reaches
  // the client after its reply. It may be empty, and it is not run when the request failed.
  std::function<void()> after;
};

// One frame to write: the bytes, and how to pace them.
struct OutFrame {
  std::string bytes;
  // With 4 here, a frame of 10 bytes goes out as 4, 4 and 2, with `pause` between the pieces but
  // not after the last.
  std::size_t chunk_bytes = 0;  // 0: all at once
  std::chrono::milliseconds pause{0};
};

class Server;

// One client, held by shared_ptr: the server's table has one share and each running coroutine
// takes its own, so the object outlives its removal from the table until the last loop has
// returned.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, int id, asio::posix::stream_descriptor in,
             asio::posix::stream_descriptor out, bool auth_required)
      : server_(server),
        id_(id),
        auth_required_(auth_required),
        in_(std::move(in)),
        out_(std::move(out)),
        write_wake_(in_.get_executor()),
        read_wake_(in_.get_executor()) {
    // Both timers serve as wake-up signals rather than clocks. With the expiry at the far end of
    // time a wait ends only through cancel(); with the default expiry it would end at once and the
    // loops would spin.
    write_wake_.expires_at(Clock::time_point::max());
    read_wake_.expires_at(Clock::time_point::max());
  }

  int id() const { return id_; }
  bool alive() const { return alive_; }

  void start();

  // Queues one frame; dropped while the connection is silent or its output is closed.
  void enqueue(OutFrame frame) {
    // The cancel wakes write_loop if it is waiting for work. If it is busy with a frame the cancel
    // has no effect, which is fine because the loop looks at the queue again before it waits.
    if (!alive_ || silent_ || output_closed_) return;
    queue_.push_back(std::move(frame));
    write_wake_.cancel();
  }
  void send_line(const std::string& text) { enqueue(OutFrame{text + "\n"}); }
  void notify(const std::string& method, json params) {
    send_line(compact(json{{"method", method}, {"params", std::move(params)}}));
  }

  void set_silent(bool on) {
    silent_ = on;
    // Frames still in the queue are thrown away, but one that write_loop has already taken out is
    // written to its end. Frames offered while silent are lost, not held for later.
    if (on) queue_.clear();
  }
  void set_reading(bool on) {
    reading_ = on;
    if (on) {
      read_wake_.cancel();
    } else {
      // A read already waiting would still take the next bytes; call it back.
      asio::error_code ignored;
      // The cancelled read returns operation_aborted to read_loop, which goes round, finds
      // reading_ false and parks on read_wake_ until reading is turned on again.
      in_.cancel(ignored);
    }
  }
  void close_output() {
    output_closed_ = true;
    queue_.clear();
    // On a socket connection in_ and out_ are duplicates of one socket, so closing out_ alone
    // would not end the stream for the client; the shutdown does. On a pipe the shutdown merely
    // fails and the close does the work.
    if (out_.is_open()) {
      // A socket connection keeps its read side; shutting down only the write side is what
      // "closing stdout" means there.
      ::shutdown(out_.native_handle(), SHUT_WR);
      asio::error_code ignored;
      out_.close(ignored);
    }
  }
  void stop();

  // The terminal stream's far end; what arrived before it was given is handed over first.
  void take_over(std::shared_ptr<RawPeer> peer) {
    // The order matters to the peer: first the bytes held back, then the end if input is already
    // over. Both are taken out with std::exchange, so the backlog is not handed over twice and a
    // later stop() does not report the end again.
    raw_peer_ = std::move(peer);
    if (!raw_backlog_.empty()) raw_peer_->on_bytes(std::exchange(raw_backlog_, std::string()));
    if (input_ended_) std::exchange(raw_peer_, nullptr)->on_end();
  }

  // Nothing is queued or being written.
  bool drained() const { return queue_.empty() && !writing_; }

  json describe() const {
    return json{{"id", id_}, {"silent", silent_}, {"reading", reading_},
                {"output_closed", output_closed_}, {"queued", queue_.size()}};
  }

 private:
  awaitable<void> read_loop();
  awaitable<void> write_loop();
  void handle_line(std::string line);
  awaitable<void> handle_request(json id, std::string method, json params);
  // Bytes of a connection that left the line protocol.
  void feed_raw(std::string_view bytes) {
    // Until take_over supplies a peer the bytes are kept, up to 4 MiB in total. A piece that would
    // pass that limit is not stored at all.
    if (raw_peer_) {
      raw_peer_->on_bytes(bytes);
    } else if (raw_backlog_.size() + bytes.size() <= max_raw_backlog_bytes) {
      raw_backlog_.append(bytes);
    }
  }
  static constexpr std::size_t max_raw_backlog_bytes = 4u << 20;

  Server& server_;
  int id_;
  // A peer's connection over the relay: every request before a granted auth is refused.
  bool auth_required_ = false;
  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
  asio::steady_timer write_wake_;
  asio::steady_timer read_wake_;
  // Frames leave in the order they were queued, and one is written completely before the next
  // begins, so replies of requests that run side by side do not mix their bytes.
  std::deque<OutFrame> queue_;
  bool alive_ = true;
  bool silent_ = false;
  bool reading_ = true;
  bool output_closed_ = false;
  bool input_ended_ = false;
  bool writing_ = false;
  bool hello_answered_ = false;
  bool raw_ = false;  // past a request that takes the connection over: no more lines
  std::string raw_backlog_;
  std::shared_ptr<RawPeer> raw_peer_;
};

// Owns the state that outlives a single request and is the Link through which method handlers
// reach connections. Connections are named there by id, so a handler may go on after its client
// has left: the lookup then finds nothing and the call is dropped.
class Server : public Link {
 public:
  Server(asio::io_context& io, Settings& settings, bool daemon)
      : io_(io), settings_(settings), daemon_(daemon), gateway_(io, settings, *this) {
    version_ = reported_version(&settings_.data_dir);
    // A restart keeps the pid (it is an exec), so each start gets its own name as well.
    instance_ = std::to_string(::getpid()) + "-" +
                std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    // Seeding is left out here because gateway_.load gets the scenario right after. A scenario set
    // later by a control operation takes the seeding path instead.
    apply_scenario(settings_.scenario, false);
    gateway_.load(scenario_);
    std::string record = settings_.data_dir + "/received.jsonl";
    // O_APPEND puts each record at the file's current end, so a restarted process or a second one
    // on the same directory adds to the file instead of overwriting it.
    record_fd_ = ::open(record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }
  ~Server() override {
    if (record_fd_ >= 0) ::close(record_fd_);
  }

  asio::io_context& io() { return io_; }
  const Settings& settings() const { return settings_; }
  const json& scenario() const override { return scenario_; }
  const std::string& version() const override { return version_; }
  bool daemon() const { return daemon_; }
  Gateway& gateway() { return gateway_; }

  void apply_scenario(const json& scenario, bool seed = true) {
    // Anything but an object counts as an empty scenario. The rules are rebuilt from scratch,
    // which also forgets rules set one by one and how far their "times" counts had run down.
    scenario_ = scenario.is_object() ? scenario : json::object();
    rules_.clear();
    const json methods = member_object(scenario_, "methods");
    for (auto& [method, rule] : methods.items()) {
      if (rule.is_object()) rules_[method] = rule;
    }
    if (seed) gateway_.seed(scenario_);
  }

  // Link: what the method handlers reach through the gateway.
  void notify(int connection_id, const std::string& method, json params) override {
    if (auto c = connection(connection_id)) c->notify(method, std::move(params));
  }
  void deliver(const std::string& session_id, const json& envelope) override {
    deliver_event(session_id, envelope, envelope.value("seq", std::uint64_t{0}));
  }
  void subscribe(const std::string& subscription_id, const std::string& session_id,
                 int connection_id) override {
    subscriptions_[subscription_id] = SubscriptionEntry{session_id, connection_id};
  }
  void unsubscribe(const std::string& subscription_id) override { subscriptions_.erase(subscription_id); }
  void take_over(int connection_id, std::shared_ptr<RawPeer> peer) override {
    if (auto c = connection(connection_id)) {
      c->take_over(std::move(peer));
    } else {
      // The connection ended before its handler got this far, so the peer hears of the end at once
      // instead of waiting for bytes that cannot come.
      peer->on_end();
    }
  }
  void write_raw(int connection_id, std::string bytes) override {
    if (auto c = connection(connection_id)) c->enqueue(OutFrame{std::move(bytes)});
  }
  void close_connection(int connection_id) override {
    if (auto c = connection(connection_id)) c->stop();
  }
  void detach_session(const std::string& session_id, const std::string& reason) override {
    // The matches are gathered first because erasing inside the loop would invalidate its
    // iterator. Each subscription is gone from the table before its notice is queued.
    std::vector<std::pair<std::string, int>> gone;
    for (auto& [sub, entry] : subscriptions_) {
      if (entry.session == session_id) gone.emplace_back(sub, entry.connection);
    }
    for (auto& [sub, conn] : gone) {
      subscriptions_.erase(sub);
      send_detached(sub, conn, json(reason));
    }
  }

  // The rule for one request of `method`, used up when its "times" count runs out.
  json take_rule(const std::string& method) {
    auto it = rules_.find(method);
    if (it == rules_.end()) return json::object();
    // A copy, since the entry may be erased below. With "times": 2 the first request gets the rule
    // and leaves 1, the second gets it and erases the entry, and the third gets an empty object. A
    // rule without an integer "times" stays until it is replaced or removed.
    json rule = it->second;
    if (auto times = rule.find("times"); times != rule.end() && times->is_number_integer()) {
      long long left = times->get<long long>() - 1;
      if (left <= 0) {
        rules_.erase(it);
      } else {
        it->second["times"] = left;
      }
    }
    return rule;
  }

  std::shared_ptr<Connection> add_connection(asio::posix::stream_descriptor in,
                                             asio::posix::stream_descriptor out, bool auth_required = false) {
    int id = next_connection_++;
    auto connection = std::make_shared<Connection>(*this, id, std::move(in), std::move(out), auth_required);
    // Entered in the table before start(), so that handlers can find the connection by id from its
    // first request on. Ids count up from 1 and are not reused within a process.
    connections_[id] = connection;
    log("connection " + std::to_string(id) + " opened");
    connection->start();
    return connection;
  }

  void connection_ended(int id) {
    // Called from Connection::stop, which runs its body once per connection. Dropping the table's
    // share does not destroy the object under its caller, because whoever called stop() still
    // holds one.
    connections_.erase(id);
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
      it = it->second.connection == id ? subscriptions_.erase(it) : std::next(it);
    }
    log("connection " + std::to_string(id) + " closed");
    // A pipe lives as long as its own connection and those its socket took in.
    if (!daemon_ && connections_.empty()) io_.stop();
  }

  void record(int connection, const std::string& line) {
    // Every line counts towards the total, even a blank or unreadable one; the count per method
    // takes only objects with a string "method". handle_line calls this before anything else, so
    // requests that are later refused or dropped are counted too.
    ++received_total_;
    if (auto parsed = parse_line(line, nullptr); parsed && parsed->is_object()) {
      if (auto m = parsed->find("method"); m != parsed->end() && m->is_string()) {
        ++received_by_method_[m->get<std::string>()];
      }
    }
    if (record_fd_ >= 0) {
      std::string entry =
          compact(json{{"pid", ::getpid()}, {"conn", connection}, {"line", line}}) + "\n";
      [[maybe_unused]] auto written = ::write(record_fd_, entry.data(), entry.size());
    }
    // Wakes each wait_received without deciding anything for it: each one checks its own count
    // again and goes back to waiting if it is not met.
    for (auto* waiter : waiters_) waiter->cancel();
  }

  void log(const std::string& text) { log_line(settings_.data_dir, text); }

  // Built-in methods from the method table. Returns the result and what follows it, or
  // throws Failure with the error object.
  awaitable<Outcome> builtin(Connection& connection, const std::string& method, json params);

  // Runs one action or control operation; `only` limits connection effects to one
  // connection. Returns the control reply's members.
  awaitable<json> run_action(const json& op, std::shared_ptr<Connection> only);
  // The list is taken by reference and several callers pass a temporary. That holds because they
  // co_await the call in the same expression; spawning it and moving on would leave the reference
  // dangling. A standard exception from one action is logged, and the next action still runs.
  awaitable<void> run_actions(const json& list, std::shared_ptr<Connection> only) {
    if (!list.is_array()) co_return;
    for (const auto& op : list) {
      try {
        co_await run_action(op, only);
      } catch (const std::exception& e) {
        log(std::string("action failed: ") + e.what());
      }
    }
  }

  void start_watchdog() {
    co_spawn(io_, watch_data_dir(), asio::detached);
  }

  [[noreturn]] void restart();

 private:
  std::vector<std::shared_ptr<Connection>> targets(const json& op,
                                                   const std::shared_ptr<Connection>& only) {
    std::vector<std::shared_ptr<Connection>> out;
    // An explicit connection wins over the operation's "conn" member; with neither, the effect
    // reaches all connections. The result holds its own shares, so the table may change while a
    // caller walks the list.
    if (only) {
      out.push_back(only);
      return out;
    }
    auto conn = op.find("conn");
    for (auto& [id, connection] : connections_) {
      if (conn != op.end() && conn->is_number_integer() && conn->get<int>() != id) continue;
      out.push_back(connection);
    }
    return out;
  }

  std::shared_ptr<Connection> connection(int id) {
    auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : it->second;
  }

  void deliver_event(const std::string& session_id, const json& event, std::uint64_t seq) {
    // Sent once per subscription rather than once per connection: a client with two subscriptions
    // to the session gets the event twice, each time under a different subscription_id.
    for (auto& [sub, entry] : subscriptions_) {
      if (entry.session != session_id) continue;
      if (auto c = connection(entry.connection)) {
        c->notify("event", json{{"subscription_id", sub}, {"event", event}, {"seq", seq}});
      }
    }
  }

  void send_detached(const std::string& sub, int connection_id, const json& reason) {
    json params{{"subscription_id", sub}};
    // A null reason leaves the member out instead of sending null.
    if (!reason.is_null()) params["reason"] = reason;
    if (auto c = connection(connection_id)) c->notify("detached", params);
  }

  awaitable<void> watch_data_dir() {
    // A daemon whose data directory was removed belongs to a finished test: leave.
    asio::steady_timer timer(io_);
    for (;;) {
      timer.expires_after(data_dir_check_period);
      co_await timer.async_wait(as_tuple);
      struct stat st {};
      // Checked about once a second. The exit skips gateway_.flush(), as the directory it would
      // save to is no longer there.
      if (::stat(settings_.data_dir.c_str(), &st) != 0) {
        std::_Exit(0);
      }
    }
  }

  awaitable<json> wait_received(const json& op) {
    std::string method = op.value("method", "");
    std::uint64_t count = op.value("count", std::uint64_t{1});
    // A missing or zero timeout becomes 1ms, so such a call is little more than a look at the
    // present count.
    auto deadline = Clock::now() + std::max(ms_member(op, "timeout_ms"), 1ms);
    asio::steady_timer timer(io_);
    // The list holds the address of a timer inside this coroutine, so it has to be taken out again
    // before the coroutine ends, or record() would cancel a dead timer.
    waiters_.push_back(&timer);
    auto current = [&] {
      return method.empty() ? received_total_ : received_by_method_[method];
    };
    // Counts run from the start of the process, not from this call: with 2 hellos already
    // received, waiting for 3 needs one more, and waiting for 2 returns at once. A wake-up for
    // some other method fails the test and waits again with the same deadline.
    while (current() < count && Clock::now() < deadline) {
      timer.expires_at(deadline);
      co_await timer.async_wait(as_tuple);
    }
    waiters_.remove(&timer);
    co_return json{{"reached", current() >= count}, {"received", current()}};
  }

  struct SubscriptionEntry {
    std::string session;
    int connection;
  };

  asio::io_context& io_;
  Settings& settings_;
  bool daemon_;
  std::string version_;
  std::string instance_;
  json scenario_ = json::object();
  std::map<std::string, json> rules_;
  // Built with a reference to this server while the members below do not exist yet. Its
  // constructor may keep the reference but must not call back into subscriptions or connections.
  Gateway gateway_;
  std::map<std::string, SubscriptionEntry> subscriptions_;
  std::map<int, std::shared_ptr<Connection>> connections_;
  int next_connection_ = 1;
  int record_fd_ = -1;
  std::uint64_t received_total_ = 0;
  std::map<std::string, std::uint64_t> received_by_method_;
  std::list<asio::steady_timer*> waiters_;
};

void Connection::start() {
  // The on_connect actions finish before the first read, so no request is handled ahead of them.
  // Writing has its own coroutine, so what those actions queue goes out even while one of them
  // pauses.
  auto self = shared_from_this();
  co_spawn(
      in_.get_executor(),
      [self]() -> awaitable<void> {
        co_await self->server_.run_actions(
            self->server_.scenario().value("on_connect", json::array()), self);
        co_await self->read_loop();
      },
      asio::detached);
  co_spawn(out_.get_executor(), [self]() { return self->write_loop(); }, asio::detached);
}

void Connection::stop() {
  // Clearing alive_ first makes a second call harmless and tells the loops to leave. Closing the
  // descriptors and cancelling the timers then wakes whichever of them is suspended. The raw peer
  // hears of the end last, when the server has already forgotten the connection.
  if (!alive_) return;
  alive_ = false;
  asio::error_code ignored;
  in_.close(ignored);
  out_.close(ignored);
  write_wake_.cancel();
  read_wake_.cancel();
  server_.connection_ended(id_);
  if (auto peer = std::exchange(raw_peer_, nullptr)) peer->on_end();
}

// Keeps the unfinished tail of the input in `pending` between reads. It is the one place that
// reads in_, so the change from lines to raw bytes can happen exactly at a line's end.
awaitable<void> Connection::read_loop() {
  auto self = shared_from_this();
  std::string pending;
  std::vector<char> buffer(socket_read_chunk_bytes);
  while (alive_) {
    if (!reading_) {
      // Not reading: the client's writes pile up in the pipe until it fills.
      read_wake_.expires_at(Clock::time_point::max());
      co_await read_wake_.async_wait(as_tuple);
      continue;
    }
    auto [ec, n] = co_await in_.async_read_some(asio::buffer(buffer), as_tuple);
    // The connection is still alive, so it was set_reading(false) that called the read back, not
    // the end of the input.
    if (ec == asio::error::operation_aborted && alive_) continue;
    if (ec) {
      // A last line without a newline is still handled when the input ends.
      if (!pending.empty() && !raw_) handle_line(std::move(pending));
      input_ended_ = true;
      // Replies already queued still go out before the connection ends.
      if (queue_.empty() || output_closed_) {
        stop();
      } else {
        write_wake_.cancel();
      }
      co_return;
    }
    if (raw_) {
      feed_raw(std::string_view(buffer.data(), n));
      continue;
    }
    pending.append(buffer.data(), n);
    std::size_t start = 0;
    for (;;) {
      auto nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      // From "a\nb\nc" the lines "a" and "b" are handled and the erase below leaves "c" in pending
      // for the next read. Erasing once after the loop avoids shifting the buffer for every line.
      handle_line(pending.substr(start, nl - start));
      start = nl + 1;
      if (raw_) {
        // Frames follow the request line, possibly in the same read.
        feed_raw(std::string_view(pending).substr(start));
        // Marks the raw bytes as used up, so that the erase below removes them and they are not
        // fed a second time.
        start = pending.size();
        break;
      }
      if (!reading_ || !alive_) break;
    }
    pending.erase(0, start);
    // Measured after the complete lines are gone, so the cap applies to a line that has not ended
    // yet and not to many short lines arriving together.
    if (pending.size() > max_line_bytes) {
      server_.log("line longer than the cap; closing the connection");
      stop();
      co_return;
    }
  }
}

awaitable<void> Connection::write_loop() {
  auto self = shared_from_this();
  asio::steady_timer pause(out_.get_executor());
  while (alive_) {
    if (queue_.empty()) {
      // read_loop left the ending to this side because replies were still queued; now they are
      // out.
      if (input_ended_) {
        stop();
        co_return;
      }
      write_wake_.expires_at(Clock::time_point::max());
      co_await write_wake_.async_wait(as_tuple);
      continue;
    }
    // Moved out of the queue so that set_silent and close_output can clear the queue while the
    // bytes are in use by async_write.
    OutFrame frame = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    std::size_t offset = 0;
    // The conditions are tested again before every piece, so a paced frame is cut short when the
    // output is closed during one of its pauses.
    while (offset < frame.bytes.size() && alive_ && !output_closed_) {
      std::size_t n = frame.chunk_bytes == 0 ? frame.bytes.size() - offset
                                             : std::min(frame.chunk_bytes,
                                                        frame.bytes.size() - offset);
      auto [ec, written] =
          co_await asio::async_write(out_, asio::buffer(frame.bytes.data() + offset, n), as_tuple);
      if (ec) {
        stop();
        co_return;
      }
      offset += written;
      if (offset < frame.bytes.size() && frame.pause > 0ms) {
        pause.expires_after(frame.pause);
        co_await pause.async_wait(as_tuple);
      }
    }
    writing_ = false;
  }
}

// Turns one line into at most one running request. Blank lines, bad JSON, values that are not
// objects and frames without a string "method" get no reply; except for blank lines, each is noted
// in the log.
void Connection::handle_line(std::string line) {
  server_.record(id_, line);
  std::string text = trim(line);
  if (text.empty()) return;
  std::string error;
  auto parsed = parse_line(text, &error);
  if (!parsed) {
    server_.log("unparseable line: " + error);
    return;
  }
  json frame = std::move(*parsed);
  if (!frame.is_object()) {
    server_.log("line is not a JSON object");
    return;
  }
  auto method = frame.find("method");
  if (method == frame.end() || !method->is_string()) {
    server_.log("frame without a method");
    return;
  }
  // A missing id and an explicit null look the same from here on, and both make the frame a
  // notification, which gets no reply.
  json id = frame.contains("id") ? frame["id"] : json();
  json params = frame.contains("params") ? frame["params"] : json();
  // The check stands before raw_ is set, so a refused request cannot switch the connection to raw
  // bytes. A refused notification leaves only a log entry.
  if (auth_required_ && *method != "auth") {
    server_.log("refused " + method->get<std::string>() + " before auth");
    if (!id.is_null()) send_line(compact(json{{"id", id}, {"error", rpc_error(-32000, "authentication required")}}));
    return;
  }
  // Set here and not in the handler, which may run later: read_loop looks at the flag as soon as
  // this returns, to decide whether the rest of the same read is still lines.
  if (takes_over_connection(method->get<std::string>())) raw_ = true;
  // Each request runs as its own coroutine, so a delayed one does not hold up those behind it, and
  // replies may come back in a different order. The arguments are passed by value because `frame`
  // is gone when this function returns.
  co_spawn(in_.get_executor(),
           handle_request(std::move(id), method->get<std::string>(), std::move(params)),
           [self = shared_from_this()](std::exception_ptr e) {
             if (!e) return;
             try {
               std::rethrow_exception(e);
             } catch (const std::exception& ex) {
               self->server_.log(std::string("request failed: ") + ex.what());
             }
           });
}

// Works through the rule in a fixed order: exit, close, delay, drop, "before" actions, the answer,
// its changes, the reply, then the "after" actions. The early returns skip all that follows, so a
// rule with both "drop" and "after" runs no actions.
awaitable<void> Connection::handle_request(json id, std::string method, json params) {
  auto self = shared_from_this();
  // Taken before anything else, so a request that is dropped or closes the output still uses up
  // one of the rule's "times".
  json rule = server_.take_rule(method);
  if (auto code = rule.find("exit"); code != rule.end() && code->is_number_integer()) {
    server_.log("exiting on " + method + " as the scenario asks");
    std::_Exit(code->get<int>());
  }
  if (rule.value("close", false)) {
    close_output();
    co_return;
  }
  if (auto delay = ms_member(rule, "delay_ms"); delay > 0ms) {
    asio::steady_timer timer(in_.get_executor());
    timer.expires_after(delay);
    co_await timer.async_wait(as_tuple);
  }
  // The client may have left during the delay, so alive_ is tested again here and once more after
  // the answer is worked out.
  if (rule.value("drop", false) || !alive_) co_return;
  co_await server_.run_actions(rule.value("before", json::array()), self);

  bool is_notification = id.is_null();
  json reply;
  std::function<void()> after;
  bool failed = false;
  // The first source that applies decides the answer: a rejected parameter, the rule's "error",
  // its "result", then the built-in method. With a canned answer the built-in method does not run
  // at all, so it changes no state and leaves no `after`.
  if (auto reject = rule.find("reject_params"); reject != rule.end() && reject->is_array() &&
                                                params.is_object()) {
    for (const auto& name : *reject) {
      if (name.is_string() && params.contains(name.get<std::string>())) {
        reply = rpc_error(-32602, "unknown parameter `" + name.get<std::string>() + "`");
        failed = true;
        break;
      }
    }
  }
  if (!failed && rule.contains("error")) {
    reply = rule["error"];
    failed = true;
  } else if (!failed && rule.contains("result")) {
    reply = rule["result"];
  } else if (!failed) {
    try {
      Outcome outcome = co_await server_.builtin(*this, method, params);
      reply = std::move(outcome.result);
      after = std::move(outcome.after);
    } catch (const Failure& f) {
      reply = f.error;
      failed = true;
    }
  }
  // Applies to canned and built-in results alike. Merging {"b": null, "c": 3} into {"a": 1, "b":
  // 2} gives {"a": 1, "c": 3}.
  if (!failed && rule.contains("merge")) merge_members(reply, rule["merge"]);
  // Cleared only when auth ended without an error; a failed one leaves the connection refusing
  // other methods.
  if (!failed && method == "auth") auth_required_ = false;
  if (!alive_) co_return;

  if (!is_notification) {
    json frame = json::object();
    // Lets a scenario send the id back in another form. For id 7, "string" gives "7", "float"
    // gives 7.0, "negative" gives -7, "null" gives null and "omit" leaves the member out; without
    // this member the id goes back unchanged.
    std::string id_as = rule.value("id_as", "");
    if (id_as == "string") {
      frame["id"] = id.is_string() ? id.get<std::string>() : id.dump();
    } else if (id_as == "float") {
      frame["id"] = id.is_number() ? id.get<double>() : 0.0;  // written as 7.0
    } else if (id_as == "negative") {
      frame["id"] = id.is_number_integer() ? -id.get<long long>() : -1;
    } else if (id_as == "null") {
      frame["id"] = nullptr;
    } else if (id_as != "omit") {
      frame["id"] = id;
    }
    frame[failed ? "error" : "result"] = reply;
    std::string text = compact(frame);
    OutFrame out{text + rule.value("line_ending", std::string("\n")),
                 size_member(rule, "chunk_bytes", 0), ms_member(rule, "chunk_pause_ms")};
    // This method takes its pacing from the request, by default 4096 bytes every 10ms, unless the
    // rule sets "chunk_bytes" itself. Both values are replaced together.
    if (method == "test.stream" && !rule.contains("chunk_bytes") && params.is_object()) {
      out.chunk_bytes = size_member(params, "chunk_bytes", 4096);
      out.pause = params.contains("pause_ms") ? ms_member(params, "pause_ms") : 10ms;
    }
    enqueue(std::move(out));
  }
  if (!failed && after) after();
  if (method == "hello" && !hello_answered_) {
    // Set before the wait, so that a second hello arriving while these actions run does not start
    // them again.
    hello_answered_ = true;
    co_await server_.run_actions(server_.scenario().value("after_hello", json::array()), self);
  }
  co_await server_.run_actions(rule.value("after", json::array()), self);
}

// Looks the method up, checks its parameters and only then calls the handler. Each of the two
// refusals is thrown as a Failure, which handle_request turns into the error reply. Null
// parameters become an empty object first, so that handlers and the check see one form of "none".
awaitable<Outcome> Server::builtin(Connection& connection, const std::string& method, json params) {
  const Method* entry = find_method(method);
  if (entry == nullptr) throw Failure{rpc_error(code_method_not_found, "method not found: " + method)};
  if (params.is_null()) params = json::object();
  if (std::string problem = check_params(*entry, params); !problem.empty()) {
    throw Failure{rpc_error(code_invalid_params, problem)};
  }
  Call call{gateway_, params, connection.id(), {}};
  json result = co_await entry->handler(call);
  // `after` is read once the handler has finished, since the handler may fill it in while it runs.
  co_return Outcome{std::move(result), std::move(call.after)};
}

// One dispatcher for the scenario's actions and the control socket's operations. A bad operation
// throws; run_actions logs that and goes on, while control_session sends it back as the error
// text.
awaitable<json> Server::run_action(const json& op, std::shared_ptr<Connection> only) {
  if (!op.is_object() || !op.contains("op") || !op["op"].is_string()) {
    throw std::runtime_error("an action needs a string \"op\"");
  }
  const std::string name = op["op"].get<std::string>();
  json reply = json::object();
  if (name == "line" || name == "raw" || name == "notify") {
    // "line" and "notify" end their bytes with a newline and "raw" does not, so "raw" can send
    // half a line. For "raw", "file" comes before "hex" and "hex" before "text".
    OutFrame frame;
    if (name == "line") {
      frame.bytes = op.value("text", std::string()) + "\n";
    } else if (name == "raw" && op.contains("file")) {
      // A large text (a flood) from a file: the control line stays short, and the writing
      // starts as soon as the file is read.
      auto bytes = read_text_file(op.value("file", std::string()));
      if (!bytes) throw std::runtime_error("cannot read the raw op's file");
      frame.bytes = std::move(*bytes);
    } else if (name == "raw") {
      frame.bytes = op.contains("hex") ? hex_to_bytes(op.value("hex", std::string()))
                                       : op.value("text", std::string());
    } else {
      frame.bytes = compact(json{{"method", op.value("method", std::string())},
                                 {"params", op.contains("params") ? op["params"] : json()}}) +
                    "\n";
    }
    frame.chunk_bytes = size_member(op, "chunk_bytes", 0);
    frame.pause = ms_member(op, "pause_ms");
    // Each target gets its own copy, as every connection queues and paces the frame separately.
    for (auto& c : targets(op, only)) c->enqueue(frame);
  } else if (name == "event") {
    std::string session_id = op.value("session_id", std::string());
    if (session_id.empty()) {
      auto sub = subscriptions_.find(op.value("subscription_id", std::string()));
      if (sub == subscriptions_.end()) throw std::runtime_error("no such subscription");
      session_id = sub->second.session;
    }
    // Stays empty unless the operation names an unsigned number, which leaves the choice to
    // append_raw; the number it returns goes into the reply.
    std::optional<std::uint64_t> seq;
    if (op.contains("seq") && op["seq"].is_number_unsigned()) seq = op["seq"].get<std::uint64_t>();
    reply["seq"] = gateway_.append_raw(session_id, op.contains("event") ? op["event"] : json::object(), seq);
  } else if (name == "detach") {
    json reason = op.contains("reason") ? op["reason"] : json();
    std::vector<std::pair<std::string, int>> gone;
    // A subscription_id picks at most one entry and an unknown one is no error: the reply then
    // says 0 detached. Otherwise all subscriptions of the session go, and the reason
    // "session_gone" also erases the session itself.
    if (op.contains("subscription_id")) {
      auto it = subscriptions_.find(op.value("subscription_id", std::string()));
      if (it != subscriptions_.end()) gone.emplace_back(it->first, it->second.connection);
    } else {
      std::string session_id = op.value("session_id", std::string());
      for (auto& [sub, entry] : subscriptions_) {
        if (entry.session == session_id) gone.emplace_back(sub, entry.connection);
      }
      if (reason == "session_gone" && gateway_.find(session_id) != nullptr) gateway_.erase_session(session_id);
    }
    for (auto& [sub, conn] : gone) {
      subscriptions_.erase(sub);
      send_detached(sub, conn, reason);
    }
    reply["detached"] = gone.size();
  } else if (name == "pause") {
    asio::steady_timer timer(io_);
    timer.expires_after(ms_member(op, "ms"));
    co_await timer.async_wait(as_tuple);
  } else if (name == "silence") {
    for (auto& c : targets(op, only)) c->set_silent(op.value("on", true));
  } else if (name == "stop_reading" || name == "resume_reading") {
    for (auto& c : targets(op, only)) c->set_reading(name == "resume_reading");
  } else if (name == "close_stdout") {
    for (auto& c : targets(op, only)) c->close_output();
  } else if (name == "exit") {
    // Replies already queued go out first, so "answer, then exit" scenarios hold.
    asio::steady_timer timer(io_);
    // The wait is limited because a client that has stopped reading could keep a frame unfinished
    // for good. Until then the queues are looked at every millisecond.
    auto deadline = Clock::now() + exit_flush_limit;
    for (;;) {
      bool drained = true;
      for (auto& [id, c] : connections_) drained = drained && c->drained();
      if (drained || Clock::now() >= deadline) break;
      timer.expires_after(1ms);
      co_await timer.async_wait(as_tuple);
    }
    log("exiting with code " + std::to_string(op.value("code", 0)) + " as asked");
    // std::_Exit runs no destructors, so the state has to be flushed explicitly before it.
    gateway_.flush();
    std::_Exit(op.value("code", 0));
  } else if (name == "restart") {
    restart();
  } else if (name == "set_version") {
    version_ = op.value("version", version_);
    std::string path = version_file(settings_.data_dir);
    if (FILE* f = std::fopen(path.c_str(), "w")) {
      std::fputs(version_.c_str(), f);
      std::fclose(f);
    }
  } else if (name == "rule") {
    std::string method = op.value("method", std::string());
    // Without an object under "rule", the method's present rule is removed and its built-in answer
    // applies again.
    if (op.contains("rule") && op["rule"].is_object()) {
      rules_[method] = op["rule"];
    } else {
      rules_.erase(method);
    }
  } else if (name == "scenario") {
    apply_scenario(op.contains("scenario") ? op["scenario"] : json::object());
  } else if (name == "sequence") {
    // Errors inside the sequence are logged by run_actions and do not come back here, so the reply
    // is the same whether its actions worked or not.
    co_await run_actions(op.value("actions", json::array()), only);
  } else if (name == "wait_received") {
    reply = co_await wait_received(op);
  } else if (name == "status") {
    json conns = json::array();
    for (auto& [id, c] : connections_) conns.push_back(c->describe());
    json subs = json::object();
    for (auto& [sub, entry] : subscriptions_) subs[sub] = entry.session;
    json sessions = json::object();
    for (auto& [id, s] : gateway_.sessions()) sessions[id] = s.last_seq;
    reply = json{{"pid", ::getpid()},      {"mode", daemon_ ? "serve" : "pipe"},
                 {"instance", instance_},
                 {"version", version_},     {"data_dir", settings_.data_dir},
                 {"connections", conns},    {"subscriptions", subs},
                 {"sessions", sessions},    {"received", received_total_}};
  } else {
    throw std::runtime_error("unknown op \"" + name + "\"");
  }
  co_return reply;
}

// Flushes first, because neither way out returns or runs destructors. The daemon then replaces
// itself with a new image of the same program, started with the same arguments.
void Server::restart() {
  log("restarting as asked");
  gateway_.flush();
  if (!daemon_) {
    // A pipe is one connection: its restart is the end of the process, and the client's
    // next dial starts a fresh one.
    std::_Exit(0);
  }
  ::unlink(gateway_socket_path(settings_.data_dir).c_str());
  // Leave nothing but the standard streams open across the exec.
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    // Used when the close_range call fails, for instance on a kernel without it. Descriptors from
    // 1024 upwards are not reached this way.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  }
  std::vector<char*> argv;
  // execv wants pointers to non-const characters but does not change them, and the list has to end
  // with a null pointer. The strings stay owned by settings_.
  for (auto& a : settings_.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  // Reached only if the exec failed; 127 is the shell's usual code for a command that could not be
  // run.
  std::_Exit(127);
}

// Binds a unix socket at `path`, replacing whatever file is there. Returns the listening fd.
int bind_socket(const std::string& path, std::string& error) {
  // Has to live until bind has returned: for a long path the address leads through a folder
  // descriptor that its destructor closes.
  UnixAddress addr(path);
  if (!addr.ok()) {
    error = "no usable socket address for " + path;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  ::unlink(path.c_str());
  // bind fails when a file exists at the path, even one left by a dead process, hence the unlink
  // just before it. It also takes the path from a live listener, so callers that must not do that
  // check first.
  if (::bind(fd, addr.get(), addr.size()) != 0 || ::listen(fd, 64) != 0) {
    // The text is built before the close, which could change errno.
    error = "binding " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Handles the operations of one control client strictly one after another: the next line is not
// looked at until the reply to the last has been written.
awaitable<void> control_session(Server& server, asio::local::stream_protocol::socket socket) {
  std::string buffer;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n',
                                                   as_tuple);
    if (ec) co_return;
    // n counts up to and including the newline, and the buffer may hold more than that. With
    // "ab\ncd" n is 3, the line is "ab", and "cd" stays for the next round.
    std::string line = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    json reply;
    std::string name;
    try {
      std::string error;
      auto parsed = parse_line(line, &error);
      if (!parsed) throw std::runtime_error("unreadable operation: " + error);
      json op = std::move(*parsed);
      name = op.value("op", std::string());
      // exit and restart answer first, since they do not come back.
      if (name == "exit" || name == "restart") {
        std::string ok = compact(json{{"ok", true}}) + "\n";
        co_await asio::async_write(socket, asio::buffer(ok), as_tuple);
      }
      reply = co_await server.run_action(op, nullptr);
      reply["ok"] = true;
    } catch (const std::exception& e) {
      // A failed operation is answered with its message and the session goes on. This covers
      // unreadable JSON and a value that is not an object, on which op.value throws.
      reply = json{{"ok", false}, {"error", e.what()}};
    }
    std::string text = compact(reply) + "\n";
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(text), as_tuple);
    if (wec) co_return;
  }
}

awaitable<void> control_listener(Server& server, asio::local::stream_protocol::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple);
    if (ec) co_return;
    // Each client has its own coroutine, so one that sits in wait_received does not keep others
    // from being served.
    co_spawn(server.io(), control_session(server, std::move(socket)), asio::detached);
  }
}

// A socket file this process bound; removed at a clean end unless a newer process has
// bound its own in the meantime.
struct OwnedSocket {
  std::string path;
  ino_t inode = 0;
  void take(const std::string& bound) {
    struct stat st {};
    if (::stat(bound.c_str(), &st) == 0) {
      path = bound;
      // The inode tells this process's file from a later one at the same path: bind_socket removes
      // the old file and creates another, so the destructor's comparison fails and the newer
      // socket stays.
      inode = st.st_ino;
    }
  }
  // Runs when a serve function returns. The exits through std::_Exit skip it and leave the file
  // behind, and the next bind_socket at that path replaces it.
  ~OwnedSocket() {
    struct stat st {};
    if (!path.empty() && ::stat(path.c_str(), &st) == 0 && st.st_ino == inode) {
      ::unlink(path.c_str());
    }
  }
};

// A failure is only logged, and the callers go on serving without a control socket. `owned`
// belongs to the caller so that the file lasts as long as the serve function.
bool start_control(Server& server, asio::io_context& io, OwnedSocket& owned) {
  std::string error;
  std::string path = control_socket_path(server.settings().data_dir);
  int fd = bind_socket(path, error);
  if (fd < 0) {
    server.log("control socket unavailable: " + error);
    return false;
  }
  owned.take(path);
  asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol(), fd);
  co_spawn(io, control_listener(server, std::move(acceptor)), asio::detached);
  return true;
}

awaitable<void> gateway_listener(Server& server, asio::local::stream_protocol::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple);
    if (ec) co_return;
    int in = socket.release();
    // Connection takes two descriptors and closes each of them separately, so a socket is
    // duplicated to give it one for each direction.
    int out = ::dup(in);
    server.add_connection(asio::posix::stream_descriptor(server.io(), in),
                          asio::posix::stream_descriptor(server.io(), out));
  }
}

// Serves every connection that arrives on the listening socket `fd`.
void accept_connections(Server& server, asio::io_context& io, int fd) {
  // The acceptor takes over `fd` and moves into the listening coroutine, which keeps it open.
  asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol(), fd);
  co_spawn(io, gateway_listener(server, std::move(acceptor)), asio::detached);
}

// A stop by signal (the provisioning scripts' pkill, a test's kill) still saves the state.
void flush_on_signals(asio::io_context& io, Server& server) {
  // The handler holds a share of the signal set; without it the set would be destroyed on return
  // and its wait cancelled. One wait is enough, as the first signal ends the process.
  auto signals = std::make_shared<asio::signal_set>(io, SIGTERM, SIGINT, SIGHUP);
  signals->async_wait([signals, &server](const asio::error_code& ec, int number) {
    if (ec) return;
    server.log("ending on signal " + std::to_string(number));
    server.gateway().flush();
    std::_Exit(0);
  });
}

}  // namespace

int serve_stdio(Settings& settings) {
  // Writing to a client that has gone then returns an error, which write_loop answers by stopping
  // that connection, instead of a signal ending the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io;
  // Passing false makes connection_ended stop the loop when the last connection goes, which is how
  // io.run below returns.
  Server server(io, settings, false);
  OwnedSocket control;
  start_control(server, io, control);
  // The one gateway of the data directory also answers its socket, so that every other dial
  // (a terminal's, a provisioning probe's) reaches these sessions instead of a copy of them.
  OwnedSocket owned_gateway;
  std::string error;
  if (int fd = bind_socket(gateway_socket_path(settings.data_dir), error); fd >= 0) {
    owned_gateway.take(gateway_socket_path(settings.data_dir));
    accept_connections(server, io, fd);
  } else {
    // Not fatal: the client on the pipe is served all the same.
    server.log(error);
  }
  server.log("serving a pipe, version " + server.version());
  server.add_connection(asio::posix::stream_descriptor(io, ::dup(STDIN_FILENO)),
                        asio::posix::stream_descriptor(io, ::dup(STDOUT_FILENO)));
  // Only the copies above carry the protocol; the originals are closed so that closing the
  // output copy really ends the stream for the client.
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(null_fd, STDOUT_FILENO);
  ::close(null_fd);
  flush_on_signals(io, server);
  io.run();
  return 0;
}

int serve_socket(Settings& settings) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string path = gateway_socket_path(settings.data_dir);
  // Another daemon already answering keeps the socket; a stale file is replaced.
  if (int probe = connect_socket(path); probe >= 0) {
    ::close(probe);
    log_line(settings.data_dir, "a daemon already answers on " + path);
    return 1;
  }
  std::string error;
  FolderLock lock;
  // Taken before bind_socket, which would remove even a live socket's file, and before the Server
  // is built, which loads the directory's state. The lock object lives until this function
  // returns.
  if (!lock.take(settings.data_dir, error)) {
    log_line(settings.data_dir, "not serving: " + error);
    return 1;
  }
  asio::io_context io;
  Server server(io, settings, true);
  int fd = bind_socket(path, error);
  if (fd < 0) {
    server.log(error);
    return 1;
  }
  OwnedSocket owned_gateway;
  owned_gateway.take(path);
  OwnedSocket control;
  start_control(server, io, control);
  // Started only for this mode, where the process stays on without any client whose leaving could
  // end it.
  server.start_watchdog();
  server.log("serving " + path + ", version " + server.version());
  accept_connections(server, io, fd);
  flush_on_signals(io, server);
  io.run();
  return 0;
}

int serve_p2p(Settings& settings) {
  std::signal(SIGPIPE, SIG_IGN);
  FolderLock lock;
  if (std::string error; !lock.take(settings.data_dir, error)) {
    log_line(settings.data_dir, "not serving peers: " + error);
    return 1;
  }
  asio::io_context io;
  // Run as a daemon, so the process stays when its last peer disconnects.
  Server server(io, settings, true);
  OwnedSocket control;
  start_control(server, io, control);
  std::string error;
  // The callback captures the server and io by reference; both live in this function until io.run
  // has returned. Each descriptor it gets becomes a connection that must pass auth before other
  // methods are answered.
  const bool started = start_p2p(
      io, settings,
      [&](int fd) {
        server.add_connection(asio::posix::stream_descriptor(io, fd), asio::posix::stream_descriptor(io, ::dup(fd)),
                              true);
      },
      error);
  if (!started) {
    server.log("p2p: " + error);
    return 1;
  }
  server.log("serving peers over the relay, version " + server.version());
  flush_on_signals(io, server);
  io.run();
  return 0;
}

}  // namespace palv::testkit::gw
