// The names of a thread's users through users.info against the Slack stand-in: each user asked
// for once, a few at a time, and what is not answered by the deadline left unnamed.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "integrations/services.hpp"
#include "integrations/slack_messages.hpp"
#include "integrations/slack_stand_in.hpp"

namespace palv::integrations {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto bounded_wait = 20s;
constexpr const char* user_token = "xoxp-user-1";

using Outcome = std::pair<Result<void, SlackError>, SlackUserNames>;

asio::awaitable<Outcome> names_of(Runtime& rt, Clock& clock, std::vector<std::string> ids, SlackUserNames names,
                                  SlackNameLookup how) {
  auto done = co_await slack_user_names(rt, clock, user_token, ids, names, how);
  co_return Outcome{std::move(done), std::move(names)};
}

class SlackUserNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto slack = testkit::SlackStandIn::start();
    ASSERT_TRUE(slack) << slack.error();
    slack_ = std::move(slack).value();
    slack_->add_token(user_token, {"U1", "ada", "T1", "Acme", "https://acme.slack.com/"});
    detail::TestServices services;
    services.slack_origin = slack_->origin();
    detail::set_services_for_tests(std::move(services));
  }
  void TearDown() override {
    slack_->stop();
    detail::set_services_for_tests(std::nullopt);
  }

  void add_user(const std::string& id) { slack_->add_user(id, {{"id", id}, {"real_name", "Name of " + id}}); }

  // Starts the lookup on the runtime; the future holds its outcome and the names it left.
  std::future<Outcome> look_up(std::vector<std::string> ids, SlackUserNames names, SlackNameLookup how = {}) {
    return asio::co_spawn(rt_.executor(), names_of(rt_, clock_, std::move(ids), std::move(names), how),
                          asio::use_future);
  }

  Runtime rt_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 8}};
  ManualClock clock_;
  std::unique_ptr<testkit::SlackStandIn> slack_;
};

TEST_F(SlackUserNamesTest, ThousandsOfMentionsAskForEachUserOnceAFewAtATime) {
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) add_user("U" + std::to_string(100 + i));
  for (int i = 0; i < 3000; ++i) ids.push_back("U" + std::to_string(100 + i % 40));
  ids.push_back("U404");  // Slack does not know it: named by its id
  // The stand-in answers nothing until four calls are in at once: asking one at a time would
  // never get an answer before the deadline.
  slack_->hold_user_lookups_until(4);
  auto outcome = look_up(ids, {{"U100", "Known Already"}});
  ASSERT_EQ(outcome.wait_for(bounded_wait), std::future_status::ready);
  auto [done, names] = outcome.get();
  ASSERT_TRUE(done) << done.error().message;

  std::multiset<std::string> asked;
  for (const auto& call : slack_->calls("users.info")) asked.insert(call.field("user").value_or(""));
  EXPECT_EQ(asked.size(), 40u) << "39 users, U404, and none of U100 that the map knew";
  EXPECT_EQ(asked.count("U100"), 0u);
  for (const auto& id : asked) EXPECT_EQ(asked.count(id), 1u) << id;
  EXPECT_EQ(slack_->most_user_lookups_at_once(), 4u);
  EXPECT_EQ(names.size(), 41u);
  EXPECT_EQ(names["U100"], "Known Already");
  EXPECT_EQ(names["U139"], "Name of U139");
  EXPECT_EQ(names["U404"], "U404");
}

// A message that mentions thousands of distinct users: only the first hundred unknown ones, in
// their order, are asked for; the others keep no entry and show as their ids.
TEST_F(SlackUserNamesTest, ALookupAsksForAtMostAHundredUsers) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3000; ++i) {
    ids.push_back("U" + std::to_string(10000 + i));
    if (i < 150) add_user(ids.back());
  }
  auto outcome = look_up(ids, {{"U10000", "Known Already"}});
  ASSERT_EQ(outcome.wait_for(bounded_wait), std::future_status::ready);
  auto [done, names] = outcome.get();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(slack_->calls("users.info").size(), 100u);
  EXPECT_EQ(names.size(), 101u);
  EXPECT_EQ(names["U10100"], "Name of U10100") << "the hundredth asked for, after the one known";
  EXPECT_FALSE(names.contains("U10101"));
}

TEST_F(SlackUserNamesTest, AUserNotAnsweredByTheDeadlineStaysUnnamed) {
  add_user("U1");
  add_user("U3");
  slack_->hang_user_lookup("U2");
  // One at a time, so that U1 is answered before U2 is asked for, and U3 never is.
  auto outcome = look_up({"U1", "U2", "U3"}, {}, SlackNameLookup{.at_once = 1, .deadline = 20s});
  ASSERT_TRUE(slack_->wait_for_calls(2, bounded_wait));
  ASSERT_TRUE(clock_.wait_for_sleepers(1, bounded_wait));
  clock_.advance(20s);
  ASSERT_EQ(outcome.wait_for(bounded_wait), std::future_status::ready);
  auto [done, names] = outcome.get();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(names, (SlackUserNames{{"U1", "Name of U1"}}));
  EXPECT_FALSE(slack_->wait_for_calls(3, 0ms)) << "U3 was asked for after the deadline";
}

TEST_F(SlackUserNamesTest, AnErrorOtherThanAnUnknownUserEndsTheLookupWithIt) {
  add_user("U1");
  slack_->enqueue_fault("users.info", testkit::SlackStandIn::error("invalid_auth"));
  auto outcome = look_up({"U1", "U2"}, {}, SlackNameLookup{.at_once = 1});
  ASSERT_EQ(outcome.wait_for(bounded_wait), std::future_status::ready);
  auto [done, names] = outcome.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, SlackErrorCode::unauthorized);
  EXPECT_EQ(slack_->calls("users.info").size(), 1u);
  EXPECT_TRUE(names.empty());
}

}  // namespace
}  // namespace palv::integrations
