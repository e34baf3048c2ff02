/*
 * Plays the site's account API over a loopback HTTP server, with replies that a test or the
 * default run can script. The site_replies functions build the wire answers, and start() installs
 * fixed ones for most endpoints so that a client gets sensible responses before anything is
 * scripted. Callers then add their own through enqueue() or set_responder(), and read back what
 * arrived through requests() and wait_for(). The HTTP server underneath holds the recorded
 * requests and the responders; this class mostly forwards to it. Gate is a separate one-way latch
 * for coordinating threads.
 */
#include "site/site_stand_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/json.hpp"

namespace palv::testkit {

namespace site_replies {

ScriptedReply json(int status, const nlohmann::json& body) {
  return ScriptedReply{.status = status,
                       .headers = {{"Content-Type", "application/json"}},
                       .body = body.dump()};
}

ScriptedReply device_code(std::string device_code, std::string user_code, std::string uri,
                          std::uint64_t expires_in, std::optional<std::uint64_t> interval,
                          std::optional<std::string> complete) {
  nlohmann::json body = {{"device_code", device_code},
                         {"user_code", user_code},
                         {"verification_uri", uri},
                         {"expires_in", expires_in}};
  // An absent optional leaves its key out of the body altogether instead of sending null, so a
  // client's handling of a missing interval can be exercised.
  if (interval) body["interval"] = *interval;
  if (complete) body["verification_uri_complete"] = *complete;
  return json(200, body);
}

ScriptedReply error_code(std::string code, int status) { return json(status, {{"error", code}}); }

ScriptedReply granted(std::string access_token) {
  return json(200, {{"access_token", access_token}, {"token_type", "Bearer"}});
}

ScriptedReply session(const nlohmann::json& wire_user, std::optional<std::string> set_auth_token) {
  ScriptedReply reply = json(200, {{"user", wire_user}, {"session", {{"id", "s1"}}}});
  // The token travels in a response header, not in the JSON body, and only when the caller
  // supplies one.
  if (set_auth_token) reply.headers.emplace_back("set-auth-token", *set_auth_token);
  return reply;
}

// Having no session is a successful reply whose body is the JSON literal null, unlike the 401 that
// start() installs for the same endpoint.
ScriptedReply no_session() {
  return ScriptedReply{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "null"};
}

ScriptedReply status(int code) { return ScriptedReply{.status = code, .body = ""}; }
ScriptedReply hang() { return ScriptedReply{.hang = true}; }
ScriptedReply drop() { return ScriptedReply{.close = true}; }

}  // namespace site_replies

void Gate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  // Notified after the lock is released, so a woken waiter does not at once block on the mutex.
  cv_.notify_all();
}

bool Gate::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so a gate opened earlier returns true at once; a
  // false result means the timeout passed with it still closed.
  return cv_.wait_for(lock, timeout, [this] { return open_; });
}

Result<std::unique_ptr<SiteStandIn>> SiteStandIn::start(std::uint16_t port) {
  auto http = HttpStandIn::start(HttpStandInOptions{.port = port});
  if (!http) return err(http.error());
  std::unique_ptr<SiteStandIn> site(new SiteStandIn(std::move(http).value()));
  using namespace site_replies;
  // Captures the reply by value, because the responder outlives this call, and hands out a fresh
  // copy per request.
  auto fixed = [](ScriptedReply reply) {
    return [reply](const RecordedRequest&) { return reply; };
  };
  // Until a caller scripts something else, sign-in stays pending and the session lookup answers
  // 401. The device code endpoint gets no default here.
  site->http_->set_responder("POST", std::string(site_paths::device_token),
                             fixed(error_code("authorization_pending")));
  site->http_->set_responder("GET", std::string(site_paths::get_session), fixed(status(401)));
  site->http_->set_responder("POST", std::string(site_paths::sign_out), fixed(json(200, {{"success", true}})));
  site->http_->set_responder("POST", std::string(site_paths::relay_endpoints), fixed(json(200, {{"ok", true}})));
  site->http_->set_responder("DELETE", std::string(site_paths::relay_endpoints), fixed(json(200, {{"ok", true}})));
  site->http_->set_responder("GET", std::string(site_paths::machines), fixed(json(200, {{"machines", nlohmann::json::array()}})));
  site->http_->set_responder("DELETE", std::string(site_paths::machines), fixed(json(200, {{"ok", true}})));
  site->http_->set_responder("POST", std::string(site_paths::machines_approve), fixed(json(200, {{"ok", true}})));
  return site;
}

// The default run calls stop() itself before this destructor does, so stopping twice has to stay
// harmless.
SiteStandIn::~SiteStandIn() { stop(); }

std::string SiteStandIn::origin() const { return http_->origin(); }
void SiteStandIn::stop() { http_->stop(); }

void SiteStandIn::enqueue(std::string_view method, std::string_view path, ScriptedReply reply) {
  http_->enqueue(std::string(method), std::string(path), std::move(reply));
}

// A responder may run until stop(), so whatever it captures by reference has to live that long;
// the default run stops the site before its locals go.
void SiteStandIn::set_responder(std::string_view method, std::string_view path,
                                HttpStandIn::Responder responder) {
  http_->set_responder(std::string(method), std::string(path), std::move(responder));
}

std::vector<RecordedRequest> SiteStandIn::requests() const { return http_->requests(); }

std::vector<RecordedRequest> SiteStandIn::requests(std::string_view method, std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (RecordedRequest& request : http_->requests()) {
    if (request.method == method && request.path == path) out.push_back(std::move(request));
  }
  return out;
}

bool SiteStandIn::wait_for(std::string_view method, std::string_view path, std::size_t count,
                           std::chrono::milliseconds timeout) const {
  // One fixed deadline covers the whole wait, so unrelated requests that wake the loop do not
  // extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked ahead of the time left, so a request that arrives just as the wait runs out still
    // counts.
    if (requests(method, path).size() >= count) return true;
    // The server's wait counts requests on all paths. With 5 recorded and only 1 matching, the
    // loop waits for a 6th of any kind and then filters again.
    const std::size_t seen = http_->requests().size();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return false;
    http_->wait_for_requests(seen + 1, left);
  }
}

std::string unreachable_origin() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. The socket never
  // listens and is closed before returning, so the origin names a port with no server of ours
  // behind it.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  std::uint16_t port = 9;  // discard: refused on loopback when the bind below fails
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace palv::testkit
