/*
 * Runs an HTTP or HTTPS server on the loopback address that logs requests and answers them from a
 * script. start() binds the port, starts the listener thread and waits for the accept loop; from
 * then on each connection has its own thread, which passes through State::handle(). The handlers
 * and the public methods share State: its mutex guards the log, the script and the stop flags, and
 * its condition variable wakes both delayed replies and callers waiting for requests. stop() sets
 * the flags first, then ends the server and its connections, and joins the listener last.
 */
#include "http/stand_in.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace palv::testkit {
namespace {

constexpr std::chrono::seconds start_timeout{5};
// The largest piece of a chunked body: 10,000 bytes go out as 4096, 4096 and 1808.
constexpr std::size_t chunk_bytes = 4096;

// Headers that the server library adds to every request on its own.
bool is_added_by_library(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// Sizes are compared first, as this form of std::equal would otherwise read past a shorter `b`.
// The casts are needed because std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A socket that is neither IPv4 nor IPv6 gives -1, which equals no real port, so such sockets are
// never selected.
int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return -1;
}

// Shuts down this process's connected sockets whose local port is `local_port` (and, when
// given, whose peer port is `peer_port`). The server library does not hand its sockets to
// handlers, so this is how a reply drops its connection unanswered and how stop() ends idle
// keep-alive connections at once instead of after their timeout.
void shut_down_connections(int local_port, std::optional<int> peer_port) {
  // Lists the process's open descriptors through Linux's /proc; if that cannot be opened, no
  // connection is touched.
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return;
  const int own = ::dirfd(fds);
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor of this directory scan itself.
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    struct stat info {};
    if (::fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_len = sizeof local;
    socklen_t peer_len = sizeof peer;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        port_of(local) != local_port) {
      continue;
    }
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;  // the listening socket
    }
    // A client in the same process is not matched, since the server's port is its peer port, not
    // its local one. The socket is shut down but not closed: the descriptor still belongs to the
    // library, and a thread blocked on it wakes up.
    if (peer_port && port_of(peer) != *peer_port) continue;
    ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  ::closedir(fds);
}

// One thread per connection: a hung reply must not hold up the connections behind it, as it
// would in a fixed pool.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  // A finished thread stays in the list until shutdown() joins it.
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(fn));
  }
  // The list is swapped out under the lock and joined without it, so a long join does not hold the
  // mutex.
  void shutdown() override {
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex mutex_;
  std::list<std::thread> threads_;
};

void ignore_sigpipe_once() {
  // The flag lets a SIGPIPE handler that a test installs after the first start survive later
  // starts.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

// Gives a copy of the value. A header sent with an empty value gives an empty string, an absent
// one nullopt.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

struct HttpStandIn::State {
  using Route = std::pair<std::string, std::string>;

  std::unique_ptr<httplib::Server> server;
  std::thread listener;
  // `port` and `tls` are set before the listener thread starts and do not change afterwards, so
  // they are read without the mutex.
  std::uint16_t port = 0;
  bool tls = false;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // a request arrived, or stop began
  std::map<Route, std::deque<ScriptedReply>> queues;
  std::map<Route, Responder> responders;
  ScriptedReply fallback;
  std::vector<RecordedRequest> log;
  // `stopping` is the condition that waiting handlers test; `stopped` makes a second stop() return
  // at once.
  bool stopping = false;
  bool stopped = false;

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded;
    recorded.method = req.method;
    // "/a?b=1" is split into "/a" and "b=1". Without a '?', substr() gets npos and keeps the whole
    // target as the path.
    const auto question = req.target.find('?');
    recorded.path = req.target.substr(0, question);
    if (question != std::string::npos) recorded.query = req.target.substr(question + 1);
    for (const auto& [name, value] : req.headers) {
      if (!is_added_by_library(name)) recorded.headers.emplace_back(name, value);
    }
    recorded.body = req.body;

    ScriptedReply reply;
    Responder responder;
    {
      std::lock_guard lock(mutex);
      // Logging and choosing the reply share one lock, so concurrent requests to a route use up
      // its queue in the order in which they are logged.
      log.push_back(recorded);
      const Route route{recorded.method, recorded.path};
      // A used-up queue stays in the map, hence the test for empty; only then does the responder
      // get its turn.
      if (auto q = queues.find(route); q != queues.end() && !q->second.empty()) {
        reply = std::move(q->second.front());
        q->second.pop_front();
      } else if (auto r = responders.find(route); r != responders.end()) {
        responder = r->second;
      } else {
        reply = fallback;
      }
    }
    changed.notify_all();
    // Called on a copy and without the mutex, so a responder may itself call enqueue() or
    // requests() without a deadlock.
    if (responder) reply = responder(recorded);

    const auto drop = [&] { shut_down_connections(port, req.remote_port); };
    // `close` wins over `hang` and `delay`, and `hang` wins over `delay`.
    if (reply.close) return drop();
    if (reply.hang || reply.delay.count() > 0) {
      std::unique_lock lock(mutex);
      if (reply.hang) {
        changed.wait(lock, [&] { return stopping; });
      } else {
        // Each new request also notifies `changed`; the predicate keeps that from cutting the
        // delay short.
        changed.wait_for(lock, reply.delay, [&] { return stopping; });
      }
      if (stopping) {
        lock.unlock();
        return drop();
      }
    }

    res.status = reply.status;
    // Held back from the other headers because the body setters below take the type as an
    // argument. If it is given twice, the last one counts.
    std::optional<std::string> content_type;
    for (const auto& [name, value] : reply.headers) {
      if (iequals(name, "content-type")) {
        content_type = value;
      } else {
        res.set_header(name, value);
      }
    }
    if (reply.chunked) {
      // The library calls the provider after handle() has returned, so the body is shared with the
      // lambda instead of being referenced on this stack.
      auto body = std::make_shared<const std::string>(std::move(reply.body));
      res.set_chunked_content_provider(
          content_type.value_or("application/octet-stream"),
          [body](std::size_t offset, httplib::DataSink& sink) {
            // `offset` is what has been sent so far. An empty body gives length 0 and goes
            // straight to done().
            const std::size_t length = std::min(chunk_bytes, body->size() - offset);
            if (length > 0) sink.write(body->data() + offset, length);
            if (offset + length >= body->size()) sink.done();
            return true;
          });
    } else if (content_type) {
      res.set_content(reply.body, content_type->c_str());
    } else {
      res.body = reply.body;
    }
  }
};

Result<std::unique_ptr<HttpStandIn>> HttpStandIn::start(HttpStandInOptions options) {
  ignore_sigpipe_once();
  auto state = std::make_shared<State>();
  state->fallback = std::move(options.fallback);
  if (options.tls) {
    state->server = std::make_unique<httplib::SSLServer>(options.tls->cert_file.c_str(),
                                                         options.tls->key_file.c_str());
    state->tls = true;
  } else {
    state->server = std::make_unique<httplib::Server>();
  }
  httplib::Server& server = *state->server;
  if (!server.is_valid()) return err("starting the stand-in: the certificate or key is unusable");
  // The library takes ownership of the returned queue.
  server.new_task_queue = [] { return new ThreadPerConnection(); };
  // One request per connection ("Connection: close" on every reply). A client retries a
  // request whose reused connection dies unanswered, which would turn a scripted drop into
  // an answer from the next reply in the queue.
  server.set_keep_alive_max_count(1);

  // A plain pointer, because a shared one held by the handler would form a cycle from State
  // through its server back to State, and neither would be freed.
  State* raw = state.get();
  const auto handler = [raw](const httplib::Request& req, httplib::Response& res) {
    raw->handle(req, res);
  };
  // One pattern takes every path; the choice by method and path is made in handle().
  const std::string any = ".*";
  server.Get(any, handler);
  server.Post(any, handler);
  server.Put(any, handler);
  server.Patch(any, handler);
  server.Delete(any, handler);
  server.Options(any, handler);

  // Binding happens on the caller's thread, so a failure can be returned and the port is known
  // before the listener starts.
  const int port = options.port == 0 ? server.bind_to_any_port("127.0.0.1")
                                     : (server.bind_to_port("127.0.0.1", options.port) ? options.port : -1);
  if (port <= 0) return err("starting the stand-in: cannot bind 127.0.0.1");
  state->port = static_cast<std::uint16_t>(port);
  state->listener = std::thread([raw] { raw->server->listen_after_bind(); });

  // stop() before the accept loop runs would not reach it, so wait until it does.
  const auto deadline = std::chrono::steady_clock::now() + start_timeout;
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      server.stop();
      state->listener.detach();
      return err("starting the stand-in: the server did not start");
    }
    std::this_thread::yield();
  }
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<HttpStandIn>(new HttpStandIn(std::move(state)));
}

HttpStandIn::~HttpStandIn() { stop(); }

// Must not be called from a responder: the join at the end waits for the handler threads,
// including the one that would be calling.
void HttpStandIn::stop() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    // Set under the mutex, so a handler that has just tested the flag and is about to wait cannot
    // miss the notification.
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->server->stop();
  shut_down_connections(state_->port, std::nullopt);
  if (state_->listener.joinable()) state_->listener.join();
}

std::uint16_t HttpStandIn::port() const { return state_->port; }

std::string HttpStandIn::origin() const {
  return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(state_->port);
}

// No slash is added, so `path` has to begin with one.
std::string HttpStandIn::url(std::string_view path) const { return origin() + std::string(path); }

// The key is compared exactly with the recorded method and path. The path is cut at '?', so one
// queued with a query string never matches.
void HttpStandIn::enqueue(std::string method, std::string path, ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queues[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

// Replaces an earlier responder of the route; a call already under way goes on with its own copy.
void HttpStandIn::set_responder(std::string method, std::string path, Responder responder) {
  std::lock_guard lock(state_->mutex);
  state_->responders[{std::move(method), std::move(path)}] = std::move(responder);
}

void HttpStandIn::set_fallback(ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(reply);
}

std::vector<RecordedRequest> HttpStandIn::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

// Counts all requests since the start, not just new ones, and returns at once if enough are
// logged. A counted request may still be unanswered.
bool HttpStandIn::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->log.size() >= count; });
}

}  // namespace palv::testkit
