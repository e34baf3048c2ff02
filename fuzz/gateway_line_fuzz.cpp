// Lines from a gateway as a live connection handles them, one after another over the same
// records: nothing a line holds escapes as an exception (which would end the connection), a
// line never adds to the connection's records, every request a line answers gets exactly one
// reply, retries only exist for subscriptions that do, and what goes on to the page is no
// deeper than the reader's nesting cap and reads as writing its params out would give.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "gateway/frames.hpp"
#include "gateway/line_step.hpp"

namespace {

using namespace palv::gateway;
using Json = nlohmann::json;

constexpr std::uint64_t ping_id = 7;
constexpr std::size_t max_depth = 128;

std::size_t depth_of(const Json& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const auto& item : value) deepest = std::max(deepest, depth_of(item));
    return deepest + 1;
  }
  return 0;
}

struct Fixture {
  std::string host_id = "fuzz-host";
  std::vector<GwEvent> events;
  EventSink sink = [this](GwEvent e) { events.push_back(std::move(e)); };
  Subscriptions subscriptions;
  AttachRetries attach_retries;
  std::unordered_set<std::string> attached;
  PendingRequests pending;
  std::vector<std::pair<std::uint64_t, palv::OneshotReceiver<ReplyValue>>> waiting;
  std::optional<std::uint64_t> ping = ping_id;

  Fixture() {
    for (const char* sid : {"s1", "s2", "s3"}) {
      subscriptions[sid] = SubscriptionRecord{Json{{"subscription_id", sid}}, std::nullopt, std::nullopt};
    }
    attached = {"s1", "s2"};
    for (std::uint64_t id = 1; id <= 6; ++id) {
      auto channel = palv::make_oneshot<ReplyValue>();
      pending.emplace(id, PendingRequest{id * 500, palv::Clock::time_point{}, std::move(channel.first), "m"});
      waiting.emplace_back(id, std::move(channel.second));
    }
  }

  void step(std::string line, palv::Clock::time_point now) {
    const std::size_t subscriptions_before = subscriptions.size();
    const std::size_t attached_before = attached.size();
    const std::size_t pending_before = pending.size();
    const std::size_t events_before = events.size();
    std::string handshake_copy = line;
    LineState state{host_id, sink, subscriptions, attach_retries, attached, pending, ping};
    std::optional<Json> pong;
    bool replied = false;
    try {
      LineStepOutcome outcome = gateway_line_step(state, line, now);
      pong = std::move(outcome.pong);
      // The matched reply is handed to its caller as the connection does, after the step.
      if (outcome.reply) {
        replied = true;
        outcome.reply->reply.send_now(std::move(outcome.reply->value));
      }
    } catch (const std::exception&) {
      FUZZ_CHECK(!"a line threw out of the step");
    }
    FUZZ_CHECK(!replied || pending.size() < pending_before);
    if (pong) {
      FUZZ_CHECK(ping && frame_id(*pong) == *ping);
      ping.reset();  // the pong was taken
    }
    FUZZ_CHECK(subscriptions.size() <= subscriptions_before);
    FUZZ_CHECK(attached.size() <= attached_before);
    FUZZ_CHECK(pending.size() <= pending_before);
    FUZZ_CHECK(pending_before - pending.size() + (events.size() - events_before) + (pong ? 1 : 0) <= 1);
    FUZZ_CHECK(attach_retries.size() <= subscriptions.size());
    for (const auto& [sid, retry] : attach_retries) FUZZ_CHECK(subscriptions.count(sid) == 1);
    for (std::size_t i = events_before; i < events.size(); ++i) {
      FUZZ_CHECK(events[i].host_id == host_id);
      FUZZ_CHECK(depth_of(events[i].params) < max_depth);
      // A params text passed on as the line wrote it is exactly what writing the value gives.
      const std::string written = to_compact(events[i].params);
      FUZZ_CHECK(events[i].params_text.empty() || events[i].params_text == written);
      // The client's own writer writes every value the reader makes as the library writes it.
      FUZZ_CHECK(written == palv::dump_json(events[i].params));
    }
    // A request leaves the records only with its reply; one still recorded has none yet.
    for (auto& [id, receiver] : waiting) {
      auto got = receiver.try_receive();
      if (pending.count(id)) {
        FUZZ_CHECK(!got.ok() && got.error() == palv::OneshotError::empty);
      } else {
        FUZZ_CHECK(got.ok());
      }
    }
    std::erase_if(waiting, [&](const auto& w) { return !pending.count(w.first); });

    std::vector<GwEvent> handshake_events;
    const EventSink handshake_sink = [&](GwEvent e) { handshake_events.push_back(std::move(e)); };
    std::optional<Json> hello;
    try {
      hello = handshake_line_step(host_id, handshake_sink, handshake_copy, ping_id);
    } catch (const std::exception&) {
      FUZZ_CHECK(!"a line threw out of the handshake step");
    }
    if (hello) FUZZ_CHECK(frame_id(*hello) == ping_id && handshake_events.empty());
    FUZZ_CHECK(handshake_events.size() <= 1);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  Fixture fixture;
  palv::Clock::time_point now{};
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    now += std::chrono::milliseconds(250);
    fixture.step(std::string(line), now);
  }
  return 0;
}
