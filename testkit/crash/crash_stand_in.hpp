#pragma once
// A stand-in of the crash-report service on loopback HTTP: it takes the envelopes of one
// project and keeps the events they carry, in arrival order.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "http/stand_in.hpp"

namespace palv::testkit {

class CrashStandIn {
 public:
  static constexpr std::string_view project_id = "42";
  static constexpr std::string_view public_key = "publickey";

  static Result<std::unique_ptr<CrashStandIn>> start();
  void stop() { http_->stop(); }

  // "http://publickey@127.0.0.1:PORT/42".
  std::string dsn() const;
  // The events received so far, each parsed from its envelope (null for one that did not
  // parse as an envelope holding one event).
  std::vector<nlohmann::json> events() const;
  // The envelope requests as they arrived.
  std::vector<RecordedRequest> requests() const;
  bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  explicit CrashStandIn(std::unique_ptr<HttpStandIn> http) : http_(std::move(http)) {}
  std::unique_ptr<HttpStandIn> http_;
};

// The event of one envelope body: header line, item header of type "event" whose length
// matches, the event; null for anything else.
nlohmann::json event_of_envelope(const std::string& body);

}  // namespace palv::testkit
