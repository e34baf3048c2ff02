#pragma once
// A scripted HTTP or HTTPS server on 127.0.0.1 with an ephemeral port, for tests and for the
// stand-ins of outside services that build on it. Each route (method and path) has a queue
// of replies that are used up in order; a route may also have a responder that answers when
// its queue is empty; everything else gets the fallback reply (404 unless set). Every
// request is logged as it arrived, before it is answered. Each connection carries one
// request, so a scripted reply always meets a fresh connection.
//
// Starting a stand-in ignores SIGPIPE for the whole process: a client that goes away while a
// reply is written must not end the test.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace palv::testkit {

struct ScriptedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Waits this long before answering (cut short by stop()).
  std::chrono::milliseconds delay{0};
  // Never answers; the connection is dropped when the stand-in stops.
  bool hang = false;
  // Drops the connection without answering anything.
  bool close = false;
  // Sends the body in the chunked transfer coding, in pieces of at most 4 KiB, so that no
  // Content-Length announces it.
  bool chunked = false;
};

struct RecordedRequest {
  std::string method{};
  std::string path{};   // as sent, before any '?'
  std::string query{};  // as sent, after the '?' (empty when none)
  std::vector<std::pair<std::string, std::string>> headers{};  // names as sent
  std::string body{};

  // The value of the first header with this name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct StandInTls {
  std::filesystem::path cert_file{};  // PEM
  std::filesystem::path key_file{};   // PEM
};

struct HttpStandInOptions {
  // Serve HTTPS with this certificate instead of plain HTTP.
  std::optional<StandInTls> tls{};
  ScriptedReply fallback{.status = 404, .body = "not found"};
  // 0: an ephemeral port. A fixed one only when a person asks for it (release-standin --port).
  std::uint16_t port = 0;
};

class HttpStandIn {
 public:
  using Responder = std::function<ScriptedReply(const RecordedRequest&)>;

  // Binds 127.0.0.1 port 0 and serves on its own threads until stop().
  static Result<std::unique_ptr<HttpStandIn>> start(HttpStandInOptions options = {});
  ~HttpStandIn();
  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  // Idempotent. Returns promptly even with hung or delayed replies: their connections are
  // dropped unanswered.
  void stop();

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string origin() const;
  // origin() followed by the path.
  std::string url(std::string_view path) const;

  // Thread-safe; may be called while requests arrive.
  void enqueue(std::string method, std::string path, ScriptedReply reply);
  void set_responder(std::string method, std::string path, Responder responder);
  void set_fallback(ScriptedReply reply);

  // Every request so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests have arrived; false when the timeout passed first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  explicit HttpStandIn(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace palv::testkit
