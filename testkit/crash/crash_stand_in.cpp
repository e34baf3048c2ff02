#include "crash/crash_stand_in.hpp"

#include <sstream>

#include "core/json.hpp"

namespace palv::testkit {

namespace {
std::string envelope_path() { return "/api/" + std::string(CrashStandIn::project_id) + "/envelope/"; }
}  // namespace

Result<std::unique_ptr<CrashStandIn>> CrashStandIn::start() {
  auto http = HttpStandIn::start();
  if (!http) return err(http.error());
  auto stand_in = std::unique_ptr<CrashStandIn>(new CrashStandIn(std::move(http).value()));
  stand_in->http_->set_responder("POST", envelope_path(), [](const RecordedRequest&) {
    return ScriptedReply{.status = 200, .headers = {{"Content-Type", "application/json"}},
                         .body = "{}"};
  });
  return stand_in;
}

std::string CrashStandIn::dsn() const {
  const std::string origin = http_->origin();  // http://127.0.0.1:PORT
  return "http://" + std::string(public_key) + "@" + origin.substr(7) + "/" + std::string(project_id);
}

std::vector<RecordedRequest> CrashStandIn::requests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : http_->requests()) {
    if (r.method == "POST" && r.path == envelope_path()) out.push_back(std::move(r));
  }
  return out;
}

std::vector<nlohmann::json> CrashStandIn::events() const {
  std::vector<nlohmann::json> out;
  for (const auto& r : requests()) out.push_back(event_of_envelope(r.body));
  return out;
}

bool CrashStandIn::wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const {
  // The second check counts envelope posts alone, as other requests may be on record too; a post
  // whose body holds no readable event still counts.
  return http_->wait_for_requests(count, timeout) && requests().size() >= count;
}

nlohmann::json event_of_envelope(const std::string& body) {
  std::istringstream lines(body);
  std::string header, item, event;
  // An envelope needs at least three lines; whatever follows the third is ignored.
  if (!std::getline(lines, header) || !std::getline(lines, item) || !std::getline(lines, event)) {
    return nullptr;
  }
  auto head = parse_json(header);
  auto item_head = parse_json(item);
  auto parsed = parse_json(event);
  if (!head || !item_head || !parsed || !head->is_object() || !item_head->is_object()) return nullptr;
  // The length is compared with the line without its newline, so a declared length of 2 matches
  // the event {}.
  if (item_head->value("type", "") != "event" ||
      item_head->value("length", std::uint64_t{0}) != event.size()) {
    return nullptr;
  }
  return std::move(parsed).value();
}

}  // namespace palv::testkit
