#pragma once
// Talks to a running stand-in gw through the control socket in its data directory: inject
// faults, push session events, ask its status, wait for what it received.
//
// The control protocol is one JSON object per line each way: {"op": NAME, ...} answered by
// {"ok": true, ...} or {"ok": false, "error": TEXT}. The newest gw process of a data
// directory owns the socket (a daemon, or a pipe serving in-process).

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace palv::testkit {

class GwControl {
 public:
  explicit GwControl(std::string data_dir);

  const std::string& socket_path() const { return socket_path_; }

  // Sends one operation and returns the reply's members; an {"ok": false} reply, a missing
  // socket or no reply within `timeout` is an error text. The default is wide: a stand-in built
  // with the sanitizers takes seconds to read a rule of a few MiB on a loaded machine.
  Result<nlohmann::json> send(const nlohmann::json& op,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Waits until a gw answers `status`; with `other_than_instance`, until a gw started after
  // the one whose status carried that "instance" answers (after a restart, which keeps the
  // pid, or a reconnect). Returns the status.
  Result<nlohmann::json> wait_ready(std::chrono::milliseconds timeout,
                                    std::optional<std::string> other_than_instance = std::nullopt);

  Result<nlohmann::json> status() { return send({{"op", "status"}}); }

  // Appends an event to a session and sends `event` to its subscriptions; returns its seq.
  Result<std::uint64_t> push_event(const std::string& session_id, const nlohmann::json& event);

  // Sends `detached` for one subscription (reason null: none sent).
  Status detach(const std::string& subscription_id, const nlohmann::json& reason);

  // Sets the reply rule of one method (see the stand-in's scenario format); null clears it.
  Status set_rule(const std::string& method, const nlohmann::json& rule);

  // Waits inside the gw until it has received `count` frames of `method` (empty: any line).
  Status wait_received(const std::string& method, std::uint64_t count,
                       std::chrono::milliseconds timeout);

 private:
  std::string socket_path_;
};

}  // namespace palv::testkit
