#pragma once
// A stand-in of the site's account API on loopback HTTP: the device-code sign-in, the session
// calls, relay endpoint registration and the machine list, each with scriptable replies and a
// log of the exact requests. A route answers its queued replies in order, then its default
// (the token endpoint: authorization_pending; get-session: 401; the others: success).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "http/stand_in.hpp"

namespace palv::testkit {

namespace site_paths {
inline constexpr std::string_view device_code = "/api/auth/device/code";
inline constexpr std::string_view device_token = "/api/auth/device/token";
inline constexpr std::string_view get_session = "/api/auth/get-session";
inline constexpr std::string_view sign_out = "/api/auth/sign-out";
inline constexpr std::string_view relay_endpoints = "/api/relay/endpoints";
inline constexpr std::string_view machines = "/api/machines";
inline constexpr std::string_view machines_approve = "/api/machines/approve";
}  // namespace site_paths

// Replies in the site's forms.
namespace site_replies {
ScriptedReply json(int status, const nlohmann::json& body);
// 200 with a device-code answer; `interval` and `complete` left out when absent.
ScriptedReply device_code(std::string device_code, std::string user_code, std::string uri,
                          std::uint64_t expires_in, std::optional<std::uint64_t> interval = {},
                          std::optional<std::string> complete = {});
// 400 {"error": code}: "authorization_pending", "slow_down", "access_denied", "expired_token".
ScriptedReply error_code(std::string code, int status = 400);
ScriptedReply granted(std::string access_token);
// 200 {"user": ...} with the site's camelCase user; `set_auth_token` as that header.
ScriptedReply session(const nlohmann::json& wire_user, std::optional<std::string> set_auth_token = {});
ScriptedReply no_session();  // 200 null
ScriptedReply status(int code);
ScriptedReply hang();
ScriptedReply drop();  // closes the connection without an answer
}  // namespace site_replies

// A gate that a responder waits on (bounded), opened by the test.
class Gate {
 public:
  void open();
  // True when opened within `timeout`.
  bool wait(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class SiteStandIn {
 public:
  // On an ephemeral port unless `port` names one.
  static Result<std::unique_ptr<SiteStandIn>> start(std::uint16_t port = 0);
  ~SiteStandIn();

  // "http://127.0.0.1:PORT".
  std::string origin() const;
  void stop();

  // Queues a reply for one route.
  void enqueue(std::string_view method, std::string_view path, ScriptedReply reply);
  // Answers a route from `responder` once its queue is empty (replaces the default).
  void set_responder(std::string_view method, std::string_view path, HttpStandIn::Responder responder);

  // Every request so far, in arrival order; those of one route.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  // Waits until `count` requests of the route have arrived.
  bool wait_for(std::string_view method, std::string_view path, std::size_t count,
                std::chrono::milliseconds timeout) const;

  HttpStandIn& http() { return *http_; }

 private:
  explicit SiteStandIn(std::unique_ptr<HttpStandIn> http) : http_(std::move(http)) {}
  std::unique_ptr<HttpStandIn> http_;
};

// An origin on 127.0.0.1 where nothing listens (a port bound and released at once).
std::string unreachable_origin();

}  // namespace palv::testkit
