/*
 * Drives a gw process through the Unix control socket in its data folder, one JSON line out and
 * one JSON line back. Each operation opens a new connection, so no state but the socket path lasts
 * between calls and a restarted gw is reached without reconnecting. The named operations are thin
 * wrappers that build the op object, pass it through the same send, and turn a refusal or a
 * transport failure into an error.
 */
#include "gateway/gw_control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include "core/unique_fd.hpp"

namespace palv::testkit {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
constexpr auto ready_poll_period = std::chrono::milliseconds(10);

}  // namespace

GwControl::GwControl(std::string data_dir) : socket_path_(std::move(data_dir) + "/control.sock") {}

Result<json> GwControl::send(const json& op, std::chrono::milliseconds timeout) {
  // Taken before connecting, so time spent on the connection and the write shortens the wait for
  // the reply.
  auto deadline = Clock::now() + timeout;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string target = socket_path_;
  // Declared outside the branch because the /proc/self/fd path resolves only while this descriptor
  // is open, and connect uses it further down.
  UniqueFd dir;
  // Equality counts as too long because the terminating zero needs a byte as well: with Linux's
  // 108-byte sun_path, a path of 107 characters still fits.
  if (target.size() >= sizeof addr.sun_path) {
    // Too long for sockaddr_un: reach it through the folder's descriptor.
    dir.fd = ::open(socket_path_.substr(0, socket_path_.rfind('/')).c_str(),
                    O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd < 0) return err("opening the folder of " + socket_path_ + ": " + std::strerror(errno));
    target = "/proc/self/fd/" + std::to_string(dir.fd) + "/control.sock";
  }
  std::memcpy(addr.sun_path, target.c_str(), target.size() + 1);
  UniqueFd sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return err(std::string("control socket: ") + std::strerror(errno));
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return err("connecting to " + socket_path_ + ": " + std::strerror(errno));
  }
  std::string line = op.dump() + "\n";
  // MSG_NOSIGNAL turns a peer that has gone away into an error return instead of a SIGPIPE that
  // would end the test process; a partial send is reported as a failure too.
  if (::send(sock.fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return err("writing to " + socket_path_ + ": " + std::strerror(errno));
  }
  std::string reply;
  while (reply.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return err("no control reply within the timeout");
    pollfd p{sock.fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides whether to
    // go on.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(sock.fd, chunk, sizeof chunk);
    if (n <= 0) return err("control socket closed before the reply");
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  try {
    json parsed = json::parse(reply.substr(0, reply.find('\n')));
    // A reply without "ok" counts as refused, and one without an error text gets "refused".
    if (!parsed.value("ok", false)) return err(parsed.value("error", std::string("refused")));
    // Callers see the payload alone: {"ok":true,"seq":7} comes back as {"seq":7}.
    parsed.erase("ok");
    return parsed;
  } catch (const std::exception& e) {
    // Also reached when the line is valid JSON but not an object, since value() throws on other
    // types.
    return err(std::string("unreadable control reply: ") + e.what());
  }
}

Result<json> GwControl::wait_ready(std::chrono::milliseconds timeout,
                                   std::optional<std::string> other_than_instance) {
  auto deadline = Clock::now() + timeout;
  std::string last = "no gw answered on " + socket_path_;
  while (Clock::now() < deadline) {
    // Each try has its own 500 ms limit, so one begun just before the deadline can end after it.
    auto reply = send({{"op", "status"}}, std::chrono::milliseconds(500));
    if (reply.ok()) {
      // After a restart the old process may still be answering; passing its instance id keeps
      // polling until a different one replies.
      if (!other_than_instance || reply->value("instance", "") != *other_than_instance) {
        return reply;
      }
      last = "the same gw process still answers on " + socket_path_;
    }
    std::this_thread::sleep_for(ready_poll_period);
  }
  return err(last);
}

Result<std::uint64_t> GwControl::push_event(const std::string& session_id, const json& event) {
  auto reply = send({{"op", "event"}, {"session_id", session_id}, {"event", event}});
  if (!reply) return err(reply.error());
  return reply->value("seq", std::uint64_t{0});
}

Status GwControl::detach(const std::string& subscription_id, const json& reason) {
  auto reply = send({{"op", "detach"}, {"subscription_id", subscription_id}, {"reason", reason}});
  if (!reply) return err(reply.error());
  return {};
}

Status GwControl::set_rule(const std::string& method, const json& rule) {
  auto reply = send({{"op", "rule"}, {"method", method}, {"rule", rule}});
  if (!reply) return err(reply.error());
  return {};
}

Status GwControl::wait_received(const std::string& method, std::uint64_t count,
                                std::chrono::milliseconds timeout) {
  // The gw does the waiting, and the socket gets two seconds more so that its "not reached"
  // answer, with the count, arrives before send gives up: a 5000 ms timeout waits up to 7000 ms
  // here.
  auto reply = send({{"op", "wait_received"}, {"method", method}, {"count", count},
                     {"timeout_ms", timeout.count()}},
                    timeout + std::chrono::seconds(2));
  if (!reply) return err(reply.error());
  if (!reply->value("reached", false)) {
    return err("gw received " + std::to_string(reply->value("received", 0)) + " of " +
               std::to_string(count) + " frames of " + (method.empty() ? "any kind" : method));
  }
  return {};
}

}  // namespace palv::testkit
