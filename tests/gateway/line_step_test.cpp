/*
 * Feeds single lines to gateway_line_step and checks what each one does to a connection's records,
 * then does the same for the smaller step used during the handshake. A line can settle a waiting
 * request, update a subscription and go out as an event, or come back as the pong; anything else
 * must leave the records alone. The step itself does not complete a request: it returns the
 * matched reply, and the Records helper sends it on, after which the test reads it from the
 * receiver kept for that id.
 */
#include "gateway/line_step.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/logging.hpp"
#include "gateway/frames.hpp"

namespace palv::gateway {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A connection's records with subscriptions s1 and s2 attached, requests 5 and 6 waiting
// and ping 9 outstanding.
struct Records {
  std::string host_id = "h";
  std::vector<GwEvent> events;
  // The lambda holds this object's address, so a Records must stay where it was built; a copy or a
  // move would go on pushing into the old one.
  EventSink sink = [this](GwEvent e) { events.push_back(std::move(e)); };
  Subscriptions subscriptions{{"s1", {Json{{"subscription_id", "s1"}}, std::nullopt, std::nullopt}},
                              {"s2", {Json{{"subscription_id", "s2"}}, std::nullopt, 4}}};
  AttachRetries attach_retries;
  std::unordered_set<std::string> attached{"s1", "s2"};
  PendingRequests pending;
  std::unordered_map<std::uint64_t, OneshotReceiver<ReplyValue>> replies;
  // A fixed time instead of the real clock lets a due time be compared exactly.
  Clock::time_point now = Clock::time_point{} + 10s;

  Records() {
    // Two requests wait so that a test can see a reply to 5 leave 6 untouched.
    for (std::uint64_t id : {5, 6}) {
      // The channel is split: the sending half waits in pending as the step expects, the receiving
      // half stays here for reply() to read.
      auto [tx, rx] = make_oneshot<ReplyValue>();
      pending.emplace(id, PendingRequest{0, now, std::move(tx), "session.list"});
      replies.emplace(id, std::move(rx));
    }
  }
  // The line's pong; a matched reply is handed to its request, as the connection does.
  std::optional<Json> step(std::string line) {
    // The trailing 9 is the id of the outstanding ping; it is not in pending, so its answer takes
    // the pong path.
    LineState state{host_id, sink, subscriptions, attach_retries, attached, pending, 9};
    LineStepOutcome out = gateway_line_step(state, line, now);
    // Without this send the step would remove the request from pending, yet reply() would still
    // find nothing.
    if (out.reply) out.reply->reply.send(std::move(out.reply->value));
    return std::move(out.pong);
  }
  // The reply request `id` got: its result, or {code, message} of its rpc error.
  Json reply(std::uint64_t id) {
    // Does not wait: a request that has had no answer reads as the string "no reply" at once.
    auto got = replies.at(id).try_receive();
    if (!got.ok()) return "no reply";
    if (got.value().ok()) return got.value().value();
    // std::get throws for any other kind of error, so a reply that failed in another way fails the
    // test.
    const auto& rpc = std::get<GwRpc>(got.value().error());
    return Json{rpc.code, rpc.message};
  }
};

TEST(LineStep, RepliesGoToTheirRequestOnce) {
  struct Case {
    const char* line;
    const char* reply_to_5;  // JSON text of what request 5 receives
  };
  // An error key decides the outcome even when it is null or stands beside a result. Its missing
  // or unusable parts are filled in one by one: code 1.5 is no integer and becomes -1 while the
  // message "m" is kept, and a null error gives both defaults. With neither key the request
  // succeeds with null.
  const Case cases[] = {
      {R"({"id":5,"result":{"a":1}})", R"({"a":1})"},
      {R"({"id":5})", "null"},
      {R"({"id":5,"error":null})", R"([-1,"unknown error"])"},
      {R"({"id":5,"error":{"code":1.5,"message":"m"}})", R"([-1,"m"])"},
      {R"({"id":5,"error":{"code":-32601,"message":"nope"},"result":1})", R"([-32601,"nope"])"},
      {"  {\"id\":5,\"result\":2}\t", "2"},
      {R"({"id":5,"id":5,"result":3})", "3"},  // a repeated key keeps its last value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Records r;
    EXPECT_FALSE(r.step(c.line));
    EXPECT_EQ(r.reply(5), Json::parse(c.reply_to_5));
    EXPECT_EQ(r.pending.count(5), 0u);
    EXPECT_EQ(r.reply(6), "no reply");
    EXPECT_TRUE(r.events.empty());
    // The same reply again finds no request and is dropped.
    EXPECT_FALSE(r.step(c.line));
    // Only request 6 is left; the repeated line must not touch it.
    EXPECT_EQ(r.pending.size(), 1u);
  }
}

TEST(LineStep, LinesThatAreNoFrameOfOursChangeNothing) {
  // Ids must be non-negative integers, so -5, "5" and 5.0 match nothing. 1e400 is beyond a
  // double's range and spoils the whole line, even inside the result of a request that is waiting.
  // Two values on one line and a leading byte order mark are refused too, and id 77 is well formed
  // but belongs to no request.
  const char* lines[] = {"", "   ", "not json", "[1,2]", "\"text\"", R"({"id":-5})", R"({"id":"5"})",
                         R"({"id":5.0})", R"({"id":1e400})", R"({"id":5,"result":1e400})",
                         R"({"id":5}{"id":6})", "\xEF\xBB\xBF{\"id\":5}",
                         R"({"id":77,"result":1})", R"({})"};
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    Records r;
    EXPECT_FALSE(r.step(line));
    EXPECT_EQ(r.pending.size(), 2u);
    EXPECT_EQ(r.reply(5), "no reply");
    EXPECT_TRUE(r.events.empty());
  }
  Records r;
  // The JSON is 19 bytes long; the length of 20 keeps the NUL after it in the string, and that one
  // extra byte makes the line unreadable.
  std::string with_nul("{\"id\":5,\"result\":1}\0", 20);
  EXPECT_FALSE(r.step(with_nul));
  EXPECT_EQ(r.pending.size(), 2u);
  // 100,000 levels would exhaust the stack of a reader that recursed without a cap. The line has
  // to be dropped like other unreadable ones, leaving request 5 waiting.
  std::string deep = "{\"id\":5,\"result\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  EXPECT_FALSE(r.step(deep));
  EXPECT_EQ(r.pending.size(), 2u);
}

TEST(LineStep, NotificationsAreTrackedThenForwarded) {
  Records r;
  EXPECT_FALSE(r.step(R"({"method":"event","id":5,"params":{"subscription_id":"s1","seq":12}})"));
  EXPECT_EQ(r.pending.size(), 2u);  // a notification, not the reply to request 5
  EXPECT_EQ(r.subscriptions.at("s1").seq, 12u);
  // Each method carries the position under its own name: seq for an event, high_water_seq for a
  // replay, event_seq for a snapshot. All three end up in the subscription's seq.
  EXPECT_FALSE(r.step(R"({"method":"replay","params":{"subscription_id":"s2","high_water_seq":40}})"));
  EXPECT_EQ(r.subscriptions.at("s2").seq, 40u);
  EXPECT_FALSE(r.step(R"({"method":"snapshot","params":{"subscription_id":"s2","event_seq":41}})"));
  EXPECT_EQ(r.subscriptions.at("s2").seq, 41u);

  // Detached for now: no longer attached, re-attached 500 ms later; for good: forgotten.
  EXPECT_FALSE(r.step(R"({"method":"detached","params":{"subscription_id":"s1","reason":"restart"}})"));
  EXPECT_EQ(r.attached.count("s1"), 0u);
  ASSERT_EQ(r.attach_retries.count("s1"), 1u);
  EXPECT_EQ(r.attach_retries.at("s1").due, r.now + 500ms);
  EXPECT_FALSE(r.step(R"({"method":"event","params":{"subscription_id":"s1","seq":13}})"));
  EXPECT_EQ(r.attach_retries.count("s1"), 0u);  // events again: the retry is off
  // This reason is final, so the subscription itself goes, whereas "restart" above kept it and
  // scheduled a retry.
  EXPECT_FALSE(r.step(R"({"method":"detached","params":{"subscription_id":"s2","reason":"session_gone"}})"));
  EXPECT_EQ(r.subscriptions.count("s2"), 0u);
  EXPECT_EQ(r.attached.count("s2"), 0u);
  EXPECT_FALSE(r.step(R"({"method":"detached","params":{"subscription_id":"s9"}})"));
  EXPECT_TRUE(r.attach_retries.empty());  // no retry for a subscription it does not hold

  // One event for each of the seven lines so far, including the detached for s9: forwarding does
  // not depend on whether the subscription is known.
  ASSERT_EQ(r.events.size(), 7u);
  EXPECT_EQ(r.events[0].host_id, "h");
  EXPECT_EQ(r.events[0].method, "event");
  EXPECT_EQ(r.events[0].params, Json::parse(R"({"subscription_id":"s1","seq":12})"));
  // An unknown method is forwarded as well, and absent params arrive as null.
  EXPECT_FALSE(r.step(R"({"method":"gateway.anything"})"));
  EXPECT_EQ(r.events.back().params, Json(nullptr));
}

// The page gets each notification's event text exactly as writing its parsed params gives it,
// whether the line's own params text is passed on or not.
TEST(LineStep, ForwardedEventsReadAsWritingTheirParamsGives) {
  struct Case {
    const char* line;
    bool passed_as_written;
  };
  // The flag tells whether the params text is already compact. Spaces or a carriage return around
  // the object do no harm, while a space inside params, unsorted keys or a number like 1.50 do.
  // The row with a \xFF byte is passed on, and its event text must still equal what its parsed
  // params give.
  const Case cases[] = {
      {R"({"method":"event","params":{"event":{"text":"Les tests passent.","type":"item.delta"},"seq":13,"subscription_id":"s1"}})", true},
      {"  {\"method\":\"event\",\"params\":[1,\"\\n\"]}\r", true},
      {R"({"params":{"seq":2,"subscription_id":"s2"},"method":"replay"})", true},
      {R"({"method":"event","params":{"seq":1, "subscription_id":"s1"}})", false},
      {R"({"method":"event","params":{"subscription_id":"s1","seq":14}})", false},
      {R"({"method":"x","params":{"v":1.50,"w":-0,"u":"\u00e9\/"}})", false},
      {R"({"method":"x"})", false},
      {"{\"method\":\"x\",\"params\":\"bad \xFF byte\"}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Records r;
    EXPECT_FALSE(r.step(c.line));
    ASSERT_EQ(r.events.size(), 1u);
    GwEvent written_out = r.events[0];
    // Clearing the text forces the formatter to write from the parsed params, which gives the
    // reference for the comparison.
    written_out.params_text.clear();
    std::string got, expected;
    format_gw_event(r.events[0], got);
    format_gw_event(written_out, expected);
    EXPECT_EQ(got, expected);
    // Equal output alone would not show which path was taken; a non-empty params_text does.
    EXPECT_EQ(!r.events[0].params_text.empty(), c.passed_as_written);
  }
}

TEST(LineStep, ThePongIsHandedBack) {
  Records r;
  auto pong = r.step(R"({"id":9,"result":{"gateway_version":"1.2.3"}})");
  ASSERT_TRUE(pong);
  // The pong is the whole frame with its id, not just the result.
  EXPECT_EQ(frame_id(*pong), 9u);
  EXPECT_EQ(r.pending.size(), 2u);
}

TEST(LineStep, TheHandshakeTakesOnlyItsReply) {
  std::vector<GwEvent> events;
  const EventSink sink = [&](GwEvent e) { events.push_back(std::move(e)); };
  // The note carries the awaited id 1 on purpose: its method makes it a notification, so it goes
  // to the sink and does not end the handshake.
  std::string note = R"({"method":"event","id":1,"params":{"seq":1}})";
  EXPECT_FALSE(handshake_line_step("h", sink, note, 1));
  std::string other = R"({"id":2,"result":{}})";
  EXPECT_FALSE(handshake_line_step("h", sink, other, 1));
  std::string garbage = "{";
  // Capturing starts just before the garbage line, so the check below concerns that line alone.
  LogCapture logs;
  EXPECT_FALSE(handshake_line_step("h", sink, garbage, 1));
  EXPECT_TRUE(logs.records().empty()) << "an unparseable line is skipped silently";
  std::string reply = R"({"id":1,"result":{"protocol":1}})";
  auto got = handshake_line_step("h", sink, reply, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("result").at("protocol"), 1);
  // Only the note reached the sink; the frame with id 2 was dropped without an event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].method, "event");
}

}  // namespace
}  // namespace palv::gateway
