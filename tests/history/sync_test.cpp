// One pass of the history copy over hosts whose gateway is a scripted stand-in: what is asked,
// what is stored, and the outcomes the cycle acts on.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include "history/event_log.hpp"
#include "history/store.hpp"
#include "history/sync.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace palv::history {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using gateway::GwError;
using gateway::LiveHost;
using gateway::ReplyValue;

// Virtual time: a sleep moves the clock to its deadline at once, and is recorded.
class VirtualClock final : public Clock {
 public:
  time_point steady_now() const override { return now_; }
  // Wall time is a fixed base plus the virtual time elapsed, so both clocks move together: after
  // advance(5s) this gives 1'700'000'005'000.
  std::int64_t system_now_ms() const override { return 1'700'000'000'000 + ms(now_ - time_point{}); }
  // It never suspends, so a pass with pauses finishes without real waiting. A deadline already
  // reached neither moves the clock nor leaves a record.
  asio::awaitable<void> sleep_until(time_point deadline) override {
    if (deadline > now_) {
      sleeps.push_back(ms(deadline - now_));
      now_ = deadline;
    }
    co_return;
  }
  // Time moved by a test is not recorded, so sleeps holds just the pauses the copy itself asked
  // for.
  void advance(duration d) { now_ += d; }
  std::vector<std::int64_t> sleeps;

 private:
  static std::int64_t ms(duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
  time_point now_{};
};

// A gateway's error answer is an ordinary reply value holding an Err, not an exception. The text
// "nope" comes back in the error text that a failed listing reports.
ReplyValue rpc_error(std::int64_t code) { return Err{GwError{gateway::GwRpc{code, "nope"}}}; }

// A test scripts the gateway through handlers, runs pass() for one host or cycle() for the whole
// round, then checks asked, clock.sleeps and the files under data. GoogleTest builds a new fixture
// for each test, but within one test the clock, the stored files and no_events carry over from run
// to run.
class HistorySync : public ::testing::Test {
 protected:
  using Handler = std::function<ReplyValue(const std::string& host, const Json& params)>;

  // The callbacks hold this and a pointer to clock, so the returned environment must not outlive
  // the fixture.
  HistorySyncEnv env() {
    HistorySyncEnv e;
    e.request = [this](std::string host, std::string method, Json params) -> asio::awaitable<ReplyValue> {
      // Recorded before the handler is looked up, so a request that nobody answers still shows in
      // asked.
      asked.push_back({{"host", host}, {"method", method}, {"params", params}});
      auto it = handlers.find(method);
      // -32601 is JSON-RPC's "method not found", so a method without a handler looks like one the
      // gateway lacks.
      if (it == handlers.end()) co_return rpc_error(-32601);
      // The handler runs in the middle of the copy's own request, which lets a test change state
      // between two pages.
      co_return it->second(host, params);
    };
    e.hosts = [this]() -> asio::awaitable<std::vector<LiveHost>> { co_return hosts; };
    e.clock = &clock;
    return e;
  }

  Result<void, HostSyncError> pass(const LiveHost& host) {
    asio::io_context io;
    // A named local, so that the environment is still alive while io.run() drives the coroutine.
    HistorySyncEnv e = env();
    auto f = asio::co_spawn(io, sync_host(e, host), asio::use_future);
    // Returns once the coroutine has finished and no work is left; the future is then ready, and
    // get() rethrows anything the coroutine threw.
    io.run();
    return f.get();
  }

  // Unlike pass(), this goes through the settings, the host list and no_events, so it is the way
  // to test whether a host is asked at all.
  void cycle() {
    asio::io_context io;
    HistorySyncEnv e = env();
    auto f = asio::co_spawn(io, history_sync_cycle(e, no_events), asio::use_future);
    io.run();
    f.get();
  }

  void list(Json sessions) {
    handlers["session.list"] = [sessions](const std::string&, const Json&) -> ReplyValue {
      return Json{{"sessions", sessions}};
    };
  }
  // Pages served in order; once they run out, pages without events.
  void pages(std::vector<Json> served) {
    // The counter n lives in the handler stored in the map and advances with each call, whichever
    // session asks. Calling pages() again installs a new handler that starts at its first page.
    handlers["session.events"] = [served, n = std::size_t{0}](const std::string&, const Json&) mutable -> ReplyValue {
      if (n < served.size()) return served[n++];
      return Json{{"events", Json::array()}, {"more", false}};
    };
  }
  std::vector<Json> asked_for(const std::string& method) const {
    std::vector<Json> out;
    for (const Json& a : asked) {
      if (a["method"] == method) out.push_back(a);
    }
    return out;
  }
  // For a session without stored history the reader's text is the JSON value null, which comes
  // back here as a null Json; that differs from an empty events array.
  static Json stored_events(const std::string& host, const std::string& session) {
    auto text = read_history_events(host, session);
    EXPECT_TRUE(text.ok());
    Json v = Json::parse(text.value());
    return v.is_null() ? Json() : v["events"];
  }

  // data must stay above data_env, which takes its path.
  testkit::TempDir data{"palv-history"};
  testkit::ScopedEnv data_env{"GW_CLIENT_DATA_DIR", data.path().string()};
  VirtualClock clock;
  std::map<std::string, Handler> handlers;
  std::vector<Json> asked;
  std::vector<LiveHost> hosts;
  // Kept between cycles, because it is how a later cycle knows which hosts to leave out.
  NoEventsHosts no_events;
};

TEST_F(HistorySync, PagesOfANewSession) {
  // The first page already reaches the listed seq 5, yet "more" brings a second request. That page
  // has nothing above 5, so the pass ends there although "more" is still true; otherwise a gateway
  // repeating itself would hold it forever.
  list(Json::array({{{"id", "s1"}, {"last_seq", 5}}}));
  pages({Json::parse(R"({"events":[{"seq":3},{"seq":5}],"next_offset":77,"more":true})"),
         Json::parse(R"({"events":[{"seq":5}],"next_offset":99,"more":true})")});
  ASSERT_TRUE(pass({"local", false}).ok());
  const auto events = asked_for("session.events");
  ASSERT_EQ(events.size(), 2u);
  // A new session starts after seq 0 with no offset. The second request carries on from the last
  // stored seq, 5, and the first page's next_offset, 77.
  EXPECT_EQ(events[0]["params"].dump(), R"({"after_seq":0,"max_bytes":1048576,"offset":null,"session_id":"s1"})");
  EXPECT_EQ(events[1]["params"].dump(), R"({"after_seq":5,"max_bytes":1048576,"offset":77,"session_id":"s1"})");
  // One pause of 20 ms for two pages: it falls between requests.
  EXPECT_EQ(clock.sleeps, std::vector<std::int64_t>{20});
  auto state = load_history_state(history_session_dir("local", "s1"));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->last_seq, 5u);
  EXPECT_EQ(state->next_offset, 77u);  // the page without newer events moved nothing
  EXPECT_EQ(state->meta, Json::parse(R"({"id":"s1","last_seq":5})"));
  EXPECT_EQ(stored_events("local", "s1"), Json::parse(R"([{"seq":3},{"seq":5}])"));
}

TEST_F(HistorySync, PeerHostsUseSmallerPagesAndLongerPauses) {
  list(Json::array({{{"id", "s1"}, {"last_seq", 2}}}));
  // The second page has no "more" member, which counts as the end.
  pages({Json::parse(R"({"events":[{"seq":1}],"more":true})"), Json::parse(R"({"events":[{"seq":2}]})")});
  ASSERT_TRUE(pass({"p2p:peer", true}).ok());
  EXPECT_EQ(asked_for("session.events")[0]["params"]["max_bytes"], 262144);
  EXPECT_EQ(clock.sleeps, std::vector<std::int64_t>{250});
  EXPECT_EQ(stored_events("p2p:peer", "s1").size(), 2u);
}

TEST_F(HistorySync, OnlyNewerEventsAreStoredAndTheSeqIsTheLastKept) {
  struct Case {
    const char* name;
    const char* page;
    const char* stored;
    std::uint64_t last_seq;
  } cases[] = {
      {"older and equal dropped", R"({"events":[{"seq":3},{"seq":4},{"seq":6}]})", R"([{"seq":6}])", 6},
      {"not unsigned", R"({"events":[{"seq":6.0},{"x":1},{"seq":-7},7,{"seq":"8"},{"seq":9}]})", R"([{"seq":9}])", 9},
      // The last kept event's seq, in the page's order: the next page starts after 6, so an
      // event 7 the gateway sends later is not skipped.
      {"out of order", R"({"events":[{"seq":8},{"seq":6}]})", R"([{"seq":8},{"seq":6}])", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from a log holding only event 4, so nothing kept by the case before
    // can show up in this one.
    fs::remove_all(data.path() / "history");
    fs::create_directories(history_session_dir("local", "s1"));
    State s{.host_id = "local", .session_id = "s1", .next_offset = {}, .meta = nullptr, .unlisted_ms = {}};
    ASSERT_TRUE(append_history_page(history_session_dir("local", "s1"), s, {Json::parse(R"({"seq":4})")}).ok());
    // The state on disk now says that everything up to 4 is stored, which is the limit the page's
    // events are measured against.
    s.last_seq = 4;
    ASSERT_TRUE(save_history_state(history_session_dir("local", "s1"), s).ok());
    // The listed 100 is above the stored 4, so events are asked for. The expected last_seq values
    // of 6 and 9 show that the stored seq comes from the events kept, not from the listing.
    list(Json::array({{{"id", "s1"}, {"last_seq", 100}}}));
    // In the second case 6.0 is a floating-point number, {"x":1} has no seq, -7 is negative, 7 is
    // not an object and "8" is a string. Each is dropped alone, and 9 is still kept.
    pages({Json::parse(c.page)});
    ASSERT_TRUE(pass({"local", false}).ok());
    Json expected = Json::parse(c.stored);
    expected.insert(expected.begin(), Json::parse(R"({"seq":4})"));
    EXPECT_EQ(stored_events("local", "s1"), expected);
    EXPECT_EQ(load_history_state(history_session_dir("local", "s1"))->last_seq, c.last_seq);
  }
}

TEST_F(HistorySync, ListingAloneWritesOnlyStoredSessions) {
  // s1 is listed with seq 0, which is not above what an unknown session starts from, so it is not
  // fetched and gets no folder.
  list(Json::array({{{"id", "s1"}, {"last_seq", 0}}, {{"id", "s2"}, {"last_seq", 3}}}));
  pages({Json::parse(R"({"events":[{"seq":3}]})")});
  ASSERT_TRUE(pass({"local", false}).ok());
  EXPECT_FALSE(fs::exists(history_session_dir("local", "s1")));  // never had an event
  const auto synced = load_history_state(history_session_dir("local", "s2"))->synced_at_ms;
  // Same seq, new listing object: only state.json changes; no session.events is sent.
  asked.clear();
  // Moves the wall time on, so that a rewritten synced_at_ms would differ from the value saved
  // above.
  clock.advance(std::chrono::seconds(5));
  list(Json::array({{{"id", "s2"}, {"last_seq", 3}, {"title", "renamed"}}}));
  ASSERT_TRUE(pass({"local", false}).ok());
  EXPECT_TRUE(asked_for("session.events").empty());
  auto state = load_history_state(history_session_dir("local", "s2"));
  EXPECT_EQ(state->meta["title"], "renamed");
  EXPECT_EQ(state->synced_at_ms, synced);
}

TEST_F(HistorySync, UnlistedSessionsAreMarkedOnceAndClearedWhenListedAgain) {
  list(Json::array({{{"id", "s1"}, {"last_seq", 1}}, {{"id", "s2"}, {"last_seq", 1}}}));
  // Answers the same single event for whichever session asks, so both s1 and s2 get a log.
  handlers["session.events"] = [](const std::string&, const Json&) -> ReplyValue {
    return Json::parse(R"({"events":[{"seq":1}]})");
  };
  ASSERT_TRUE(pass({"local", false}).ok());
  // s2 drops out of the listing while its folder stays, which is what sets its unlisted_ms.
  list(Json::array({{{"id", "s1"}, {"last_seq", 1}}}));
  ASSERT_TRUE(pass({"local", false}).ok());
  const auto marked = load_history_state(history_session_dir("local", "s2"))->unlisted_ms;
  ASSERT_TRUE(marked);
  // Nine seconds later a second marking would write another time; the comparison below shows that
  // the first one is kept.
  clock.advance(std::chrono::seconds(9));
  handlers["session.list"] = [](const std::string&, const Json&) -> ReplyValue { return Json::object(); };
  ASSERT_TRUE(pass({"local", false}).ok());  // no sessions member: an empty listing
  EXPECT_EQ(load_history_state(history_session_dir("local", "s2"))->unlisted_ms, marked);
  EXPECT_TRUE(load_history_state(history_session_dir("local", "s1"))->unlisted_ms);
  // Being listed again clears the mark even though the seq is still 1 and there is nothing new to
  // fetch.
  list(Json::array({{{"id", "s2"}, {"last_seq", 1}}}));
  ASSERT_TRUE(pass({"local", false}).ok());
  EXPECT_FALSE(load_history_state(history_session_dir("local", "s2"))->unlisted_ms);
  EXPECT_EQ(stored_events("local", "s2").size(), 1u);  // nothing deleted
}

TEST_F(HistorySync, GatewayErrorsAndTheMissingMethod) {
  list(Json::array({{{"id", "a"}, {"last_seq", 1}}, {{"id", "b"}, {"last_seq", 1}}}));
  handlers["session.events"] = [](const std::string&, const Json& p) -> ReplyValue {
    if (p["session_id"] == "a") return rpc_error(-32001);
    return Json::parse(R"({"events":[{"seq":1}]})");
  };
  ASSERT_TRUE(pass({"local", false}).ok());  // -32001 skips one session only
  EXPECT_FALSE(fs::exists(history_session_dir("local", "a")));
  EXPECT_EQ(stored_events("local", "b").size(), 1u);

  // A failed listing, unlike a failed session, ends the whole pass with an error, since without it
  // there is nothing to go through.
  handlers["session.list"] = [](const std::string&, const Json&) -> ReplyValue { return rpc_error(-32601); };
  auto failed = pass({"local", false});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, HostSyncError::Kind::gateway_error);
  EXPECT_EQ(failed.error().text, "gateway error -32601: nope");

  // session.events missing: the cycle leaves the host out for 600 s, then asks again.
  list(Json::array({{{"id", "c"}, {"last_seq", 1}}}));
  handlers["session.events"] = [](const std::string&, const Json&) -> ReplyValue { return rpc_error(-32601); };
  hosts = {{"local", false}};
  cycle();
  EXPECT_EQ(no_events.count("local"), 1u);
  // Emptied so that the check after the next cycle covers session.list too: a host left out is not
  // asked for anything.
  asked.clear();
  clock.advance(std::chrono::seconds(599));
  cycle();
  EXPECT_TRUE(asked.empty());
  // 599 + 1 = 600 s, so the host is asked again at exactly the limit, not only after it. The
  // answer now works, and the host leaves no_events.
  clock.advance(std::chrono::seconds(1));
  pages({Json::parse(R"({"events":[{"seq":1}]})")});
  cycle();
  EXPECT_EQ(asked_for("session.list").size(), 1u);
  EXPECT_EQ(no_events.count("local"), 0u);
}

TEST_F(HistorySync, SwitchedOffSendsNothing) {
  ASSERT_TRUE(save_history_settings(false).ok());
  // A host and a working listing are in place, so the setting alone explains why nothing is asked.
  hosts = {{"local", false}};
  list(Json::array());
  cycle();
  EXPECT_TRUE(asked.empty());
  ASSERT_TRUE(save_history_settings(true).ok());
  // The setting is read anew in each cycle, so no restart is needed. The single request is
  // session.list, as an empty listing leads to no others.
  cycle();
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(HistorySync, ForgetDuringAPagedFetchStopsTheWrites) {
  // The host name is used by this test alone, so the forgotten pair cannot touch another test's
  // sessions.
  list(Json::array({{{"id", "long"}, {"last_seq", 9}}}));
  handlers["session.events"] = [n = 0](const std::string& host, const Json&) mutable -> ReplyValue {
    // The second request forgets the session before its page is returned, so event 2 arrives but
    // is not stored. Each page has a newer event and says there is more, so the forgotten mark is
    // the one thing that ends this fetch. Event 1, written before it, stays.
    if (++n == 2) forget_session(host, "long");
    return Json{{"events", Json::array({{{"seq", n}}})}, {"more", true}};
  };
  ASSERT_TRUE(pass({"forgetful", false}).ok());
  EXPECT_EQ(stored_events("forgetful", "long"), Json::parse(R"([{"seq":1}])"));
}

TEST_F(HistorySync, IdsThatShareAFolderNeverMixTheirLogs) {
  list(Json::array({{{"id", "s.1"}, {"last_seq", 1}}}));
  pages({Json::parse(R"({"events":[{"seq":1,"of":"dot"}]})")});
  ASSERT_TRUE(pass({"local", false}).ok());
  // "s.1" and "s:1" both name the folder s_1. The folder belongs to the id in its state.json, so
  // the second session stores nothing, the pass still succeeds, and reading "s:1" gives null, not
  // the other session's events.
  list(Json::array({{{"id", "s:1"}, {"last_seq", 2}}}));
  pages({Json::parse(R"({"events":[{"seq":2,"of":"colon"}]})")});
  ASSERT_TRUE(pass({"local", false}).ok());
  EXPECT_EQ(stored_events("local", "s.1"), Json::parse(R"([{"of":"dot","seq":1}])"));
  EXPECT_TRUE(stored_events("local", "s:1").is_null());
  EXPECT_EQ(load_history_state(history_session_dir("local", "s.1"))->session_id, "s.1");
}

TEST_F(HistorySync, AnUnwritableSessionDoesNotHoldBackTheOthers) {
  // A file where the first session's folder would go.
  fs::create_directories(history_host_dir("local"));
  // Opening for writing creates an empty file at the folder's path, so the folder cannot be made.
  std::FILE* f = std::fopen(history_session_dir("local", "blocked").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  list(Json::array({{{"id", "blocked"}, {"last_seq", 1}}, {{"id", "fine"}, {"last_seq", 1}}, {{"id", ""}, {"last_seq", 1}}}));
  handlers["session.events"] = [](const std::string&, const Json&) -> ReplyValue {
    return Json::parse(R"({"events":[{"seq":1}]})");
  };
  auto outcome = pass({"local", false});
  // The write error is reported only after the remaining sessions have been tried: "fine", listed
  // after "blocked", is stored all the same.
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind, HostSyncError::Kind::write_error);
  EXPECT_EQ(stored_events("local", "fine").size(), 1u);
  // The empty id was listed but never fetched: it would name the host folder itself.
  for (const Json& a : asked_for("session.events")) EXPECT_NE(a["params"]["session_id"], "");
  EXPECT_FALSE(fs::exists(history_host_dir("local") / "state.json"));
}

// On a first run the copy makes the data directory itself, history/, the host's and the
// session's folders: none may be listed by other users, whatever the umask.
TEST_F(HistorySync, EveryFolderItMakesIsPrivate) {
  // Only named here, not created, so the copy has to make the data directory too.
  const fs::path fresh = data.path() / "first-run";
  testkit::ScopedEnv fresh_env{"GW_CLIENT_DATA_DIR", fresh.string()};
  // With this umask a plainly made folder would get mode 0755, which others can list, so the check
  // does not pass just because the caller's umask was strict.
  const mode_t previous = ::umask(022);
  list(Json::array({{{"id", "s1"}, {"last_seq", 1}}}));
  handlers["session.events"] = [](const std::string&, const Json&) -> ReplyValue {
    return Json::parse(R"({"events":[{"seq":1}]})");
  };
  // Kept in a variable because the umask belongs to the whole process: a failing ASSERT here would
  // return before it is put back.
  const bool passed = pass({"local", false}).ok();
  ::umask(previous);
  ASSERT_TRUE(passed);
  ASSERT_EQ(stored_events("local", "s1").size(), 1u);
  // The recursive iterator does not yield its own starting folder, so that one is added by hand.
  std::vector<fs::path> folders{fresh};
  for (const auto& entry : fs::recursive_directory_iterator(fresh)) {
    if (entry.is_directory()) folders.push_back(entry.path());
  }
  // The data directory, history, local and s1.
  ASSERT_EQ(folders.size(), 4u);
  for (const fs::path& folder : folders) {
    SCOPED_TRACE(folder.string());
    // The comparison is for equality with mode 0700, so a missing owner right fails as well as an
    // extra one for group or others.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace palv::history
