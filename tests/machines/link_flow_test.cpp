// Linking this machine's gateway to the account: the stand-in gw answers account.status,
// hello and account.link_start from its scenario, the site stand-in takes the approval. The
// automatic link is checked by what it sends, logs, remembers and refreshes; account_link_host
// by its answer.
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "machines/gateway_linking.hpp"
#include "machines_fixture.hpp"

namespace palv::machines {
namespace {

using namespace flow;

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class LinkFlow : public MachinesFlow {
 protected:
  // The stand-in gw's scenario with this machine's endpoint id in system.status, so that the
  // list refresh finds it there and sends no account.status of its own.
  static Json gateway(const char* scenario) {
    Json out = Json::parse(scenario);
    out["status"] = {{"p2p_endpoint_id", other_hex}};
    return out;
  }
  std::size_t sent(const std::string& method) const {
    return testkit::received_requests(gw_data.path().string(), method).size();
  }
  LinkKey local_key() const { return {"u1", "local"}; }
  MachinesMemoData memo() const {
    return machines_memo().with([](MachinesMemoData& m) { return m; });
  }
};

struct LinkCase {
  const char* name;
  // The stand-in gw's scenario; "{origin}" stands for the site stand-in's origin.
  const char* scenario;
  const char* event;  // the automatic link's log message
  // The link error after the automatic link, which starts from "earlier"; "{host}" stands for
  // the site's host part.
  std::optional<std::string> link_error;
  bool refreshed;
  std::size_t statuses;  // account.status requests of the automatic link
  std::size_t hellos;
  std::size_t link_starts;
  std::size_t approvals;
  // account_link_host's error afterwards; none: it succeeds.
  std::optional<std::string> command_error;
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

const std::string other_site_text =
    "This machine's gateway uses other.example, and this app {host}; they can't link";

const LinkCase link_cases[] = {
    // Linked for this user: nothing more is asked, whatever site the gateway names.
    {"already_linked",
     R"({"account":{"linked":true,"users":[{"id":"someone"},{"id":"u1"}],"site_origin":"https://other.example"}})",
     "account link: already linked", "earlier", false, 1, 0, 0, 0, std::nullopt},
    // Linked for others only, the same site but for a trailing "/": linked now, with the label of
    // its hello, after two polls.
    {"newly_linked",
     R"({"hello":{"host":"  desk.local "},
         "account":{"linked":true,"users":[{"id":"someone"}],"site_origin":"{origin}//",
                    "link":{"user_code":"abcd efgh","user_id":"u1","pending_polls":2}}})",
     "account link: linked", std::nullopt, true, 3, 1, 1, 1, std::nullopt},
    {"too_old",
     R"({"methods":{"account.status":{"error":{"code":-32601,"message":"method not found: account.status"}}}})",
     "account link: skipped, the gateway predates account.*", "earlier", false, 1, 0, 0, 0,
     std::string(gateway_too_old_text)},
    {"too_old_to_start",
     R"({"account":{"linked":false},
         "methods":{"account.link_start":{"error":{"code":-32601,"message":"method not found"}}}})",
     "account link: skipped, the gateway predates account.*", "earlier", false, 1, 1, 1, 0,
     std::string(gateway_too_old_text)},
    {"other_site", R"({"account":{"linked":false,"site_origin":"https://other.example/"}})",
     "account link: not possible", "This machine: " + other_site_text, true, 1, 0, 0, 0, other_site_text},
};

class LinkOutcomes : public LinkFlow, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkOutcomes, AutomaticThenByCommand) {
  const LinkCase& c = GetParam();
  start({.local_gateway = gateway(c.scenario)});
  machines_memo().with([](MachinesMemoData& m) { m.link_error = "earlier"; });
  const std::size_t statuses_before = sent("account.status");
  const std::size_t hellos_before = sent("hello");
  const std::size_t refreshes_before = site->requests("GET", paths::machines).size();
  LogCapture logs;

  run(account_link_task(host->handle(), "local"));
  EXPECT_TRUE(logs.find(c.event)) << c.event;
  EXPECT_EQ(sent("account.status") - statuses_before, c.statuses);
  EXPECT_EQ(sent("hello") - hellos_before, c.hellos);
  EXPECT_EQ(sent("account.link_start"), c.link_starts);
  auto approvals = site->requests("POST", paths::machines_approve);
  ASSERT_EQ(approvals.size(), c.approvals);
  if (c.approvals > 0) {
    EXPECT_EQ(approvals[0].body, R"({"user_code":"ABCD-EFGH"})");
    EXPECT_EQ(approvals[0].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(testkit::received_requests(gw_data.path().string(), "account.link_start").at(0)["params"],
              Json({{"label", "desk"}}));
  }
  const MachinesMemoData after = memo();
  EXPECT_EQ(after.link_error, c.link_error ? std::optional(replaced(*c.link_error, "{host}", host_part()))
                                           : std::nullopt);
  EXPECT_TRUE(after.link_settled.contains(local_key()));
  EXPECT_TRUE(after.link_in_flight.empty());
  EXPECT_EQ(site->requests("GET", paths::machines).size() - refreshes_before, c.refreshed ? 1u : 0u);

  // By hand the link is tried whatever the memo says, and answers with the outcome's text.
  auto reply = call("account_link_host", {{"hostId", "local"}});
  if (c.command_error) {
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, replaced(*c.command_error, "{host}", host_part()));
    EXPECT_EQ(memo().link_error, "This machine: " + replaced(*c.command_error, "{host}", host_part()));
  } else {
    EXPECT_TRUE(reply.ok) << reply.text;
    EXPECT_TRUE(reply.value["link_error"].is_null());
    EXPECT_EQ(sent("account.link_start"), c.link_starts) << "a linked gateway is not linked again";
  }
  EXPECT_EQ(sent("account.status") - statuses_before, c.statuses + 1);
}

INSTANTIATE_TEST_SUITE_P(Gateways, LinkOutcomes, ::testing::ValuesIn(link_cases),
                         [](const auto& test) { return std::string(test.param.name); });

// The automatic link's memory on the account's clock: a failure holds the machine back for 600 s,
// a running link is not started twice, and a settled one is not started again.
class LinkHoldBack : public LinkFlow {
 protected:
  void start_with(const char* scenario) { start({.local_gateway = gateway(scenario), .clock = &clock}); }
  void link() { run(account_link_task(host->handle(), "local")); }
  ManualClock clock;
};

TEST_F(LinkHoldBack, AFailureWaitsSixHundredSecondsFromTheLatestFailure) {
  // Without a "link" member the stand-in cannot start a link: the attempt fails at once.
  start_with(R"({"account":{"linked":false}})");
  link();
  EXPECT_EQ(memo().link_error, "This machine: could not reach the site to start a link");
  EXPECT_TRUE(memo().link_failed_at.contains(local_key()));
  EXPECT_EQ(sent("account.status"), 1u);

  const std::pair<std::chrono::seconds, std::size_t> steps[] = {
      {599s, 1}, {1s, 2},     // held back just short of 600 s, tried again at 600 s
      {599s, 2}, {1s, 3},     // measured from the second failure, not the first
  };
  for (const auto& [wait, statuses] : steps) {
    clock.advance(wait);
    link();
    EXPECT_EQ(sent("account.status"), statuses);
  }
  EXPECT_FALSE(memo().link_settled.contains(local_key()));
}

TEST_F(LinkHoldBack, ARunningLinkIsNotStartedTwiceAndASettledOneNotAgain) {
  start_with(R"({"account":{"linked":false,"link":{"user_code":"abcd-efgh","user_id":"u1","pending_polls":1}}})");
  auto first = asio::co_spawn(host->handle().executor(), account_link_task(host->handle(), "local"), asio::use_future);
  // Approved, the first link waits on the clock before its first poll.
  ASSERT_TRUE(clock.wait_for_sleepers(1, wait_limit));
  EXPECT_TRUE(memo().link_in_flight.contains(local_key()));
  link();
  EXPECT_EQ(sent("account.status"), 1u);
  EXPECT_EQ(sent("account.link_start"), 1u);

  clock.advance(1s);
  ASSERT_EQ(first.wait_for(wait_limit), std::future_status::ready);
  first.get();
  EXPECT_EQ(sent("account.status"), 2u);
  EXPECT_TRUE(memo().link_settled.contains(local_key()));
  EXPECT_TRUE(memo().link_in_flight.empty());

  clock.advance(601s);
  link();
  EXPECT_EQ(sent("account.status"), 2u);
  EXPECT_EQ(site->requests("POST", paths::machines_approve).size(), 1u);
}

}  // namespace
}  // namespace palv::machines
