// Collaboration links between two stand-in gws behind the loopback relay: the client fetches
// both pairings, has each side mint a token for the other and tells each side the other's
// data; a failure ends the link at its stage. The clock never moves, so a request that is
// never answered never times out: a stage that waited for it would never end.

#include "p2p_e2e_fixture.hpp"

#include "core/base64.hpp"
#include "core/sha256.hpp"
#include "gateway/gw_control.hpp"
#include "machines/collab_link.hpp"
#include "machines/pairings.hpp"

namespace palv::gateway {
namespace {

using namespace p2p_e2e;

// The JSON payload of a pairing string.
Json payload_of(const std::string& pairing) {
  auto bytes = base64_decode(std::string_view(pairing).substr(machines::pairing_prefix.size()), base64_url_safe_no_pad);
  EXPECT_TRUE(bytes.ok()) << pairing;
  if (!bytes) return Json();
  return Json::parse(bytes->begin(), bytes->end());
}

std::string pairing_of(const Json& payload) {
  return std::string(machines::pairing_prefix) + base64_encode(payload.dump(), base64_url_safe_no_pad);
}

class CollabLinkE2E : public P2pE2E {
 protected:
  CollabLinkE2E() : P2pE2E(manual_) {}

  void SetUp() override {
    P2pE2E::SetUp();
    for (RelayGw* gw : {&a_, &b_}) {
      ASSERT_NO_FATAL_FAILURE(start_relay_gw(*gw));
      EventLog& log = gw == &a_ ? log_a_ : log_b_;
      const P2pTarget target = target_of(gw->pairing);
      connect(target, log);
      ASSERT_TRUE(log.wait_method("gateway.connected"));
    }
    host_a_ = host_of(target_of(a_.pairing));
    host_b_ = host_of(target_of(b_.pairing));
  }

  Status link(const std::string& first, const std::string& second, bool on) {
    return run(machines::collab_link(*manager_, pairings_file(), first, second, on));
  }
  std::filesystem::path pairings_file() const { return machines::pairings_path(client_data_.path()); }

  Json answer(const std::string& host, const std::string& method) {
    auto reply = request(host, method, Json::object());
    EXPECT_TRUE(reply.ok()) << method << ": " << (reply.ok() ? "" : reply.error());
    return reply.ok() ? Json::parse(reply.value()) : Json();
  }
  Json links_of(const std::string& host) { return answer(host, "collab.links")["links"]; }

  // The collab.* methods a gw has received, in order.
  static std::vector<std::string> collab_calls(const RelayGw& gw) {
    std::vector<std::string> out;
    for (const auto& line : testkit::read_received(gw.data.path())) {
      if (!line.frame || !line.frame->is_object()) continue;
      const std::string method = line.frame->value("method", "");
      if (method.starts_with("collab.") && method != "collab.links") out.push_back(method);
    }
    return out;
  }

  static void set_rule(const RelayGw& gw, const std::string& method, const Json& rule) {
    auto set = testkit::GwControl(gw.data.path().string()).set_rule(method, rule);
    ASSERT_TRUE(set.ok()) << set.error();
  }

  ManualClock manual_;
  testkit::TempDir client_data_{"palv-collab"};
  RelayGw a_, b_;
  EventLog log_a_, log_b_;
  std::string host_a_, host_b_;
};

TEST_F(CollabLinkE2E, LinksBothGatewaysToEachOtherAndUnlinksThem) {
  set_rule(a_, "collab.mint_token", Json{{"result", {{"token", "minted-by-a"}}}});
  set_rule(b_, "collab.mint_token", Json{{"result", {{"token", "minted-by-b"}}}});
  // B was paired on this device: its saved string is what A learns, with its token emptied.
  Json saved = payload_of(b_.pairing);
  saved["note"] = "saved on this device";
  ASSERT_TRUE(machines::write_pairings(pairings_file(), {{host_b_, pairing_of(saved)}}).ok());
  const Json pairing_a = answer(host_a_, "collab.pairing");
  const Json pairing_b = answer(host_b_, "collab.pairing");

  const Status linked = link(host_a_, host_b_, true);
  ASSERT_TRUE(linked.ok()) << linked.error();

  struct Side {
    const char* name;
    std::string host;
    const Json& peer;
    Json peer_payload;
    std::string peer_id;
    std::string token;
  };
  Json blank_a = payload_of(a_.pairing);
  blank_a["token"] = "";
  Json blank_saved = saved;
  blank_saved["token"] = "";
  const std::vector<Side> sides = {
      {"A", host_a_, pairing_b, blank_saved, host_b_.substr(4), "minted-by-b"},
      {"B", host_b_, pairing_a, blank_a, host_a_.substr(4), "minted-by-a"},
  };
  for (const Side& side : sides) {
    SCOPED_TRACE(side.name);
    const Json links = links_of(side.host);
    ASSERT_EQ(links.size(), 1u) << links.dump();
    const Json& link = links[0];
    EXPECT_EQ(link["machine"], side.peer["machine"]);
    EXPECT_EQ(link["machine_name"], side.peer["machine_name"]);
    EXPECT_EQ(link["endpoint_id"], side.peer_id);
    EXPECT_EQ(payload_of(link["pairing"].get<std::string>()), side.peer_payload);
    // The token the peer minted reached this side; it keeps only its digest.
    EXPECT_EQ(link["token_sha256"], sha256_hex(side.token));
    EXPECT_EQ(links.dump().find(side.token), std::string::npos);
  }
  const auto minted_on_a = testkit::received_requests(a_.data.path(), "collab.mint_token");
  ASSERT_EQ(minted_on_a.size(), 1u);
  EXPECT_EQ(minted_on_a[0]["params"],
            (Json{{"machine", pairing_b["machine"]}, {"machine_name", pairing_b["machine_name"]}}));

  const Status unlinked = link(host_a_, host_b_, false);
  ASSERT_TRUE(unlinked.ok()) << unlinked.error();
  EXPECT_TRUE(links_of(host_a_).empty());
  EXPECT_TRUE(links_of(host_b_).empty());
  const auto removed_on_b = testkit::received_requests(b_.data.path(), "collab.remove_link");
  ASSERT_EQ(removed_on_b.size(), 1u);
  EXPECT_EQ(removed_on_b[0]["params"], (Json{{"machine", pairing_a["machine"]}}));
  const std::vector<std::string> each_side = {"collab.pairing", "collab.pairing", "collab.mint_token",
                                              "collab.set_link", "collab.pairing", "collab.remove_link"};
  EXPECT_EQ(collab_calls(a_), each_side);
  EXPECT_EQ(collab_calls(b_), each_side);
}

TEST_F(CollabLinkE2E, AFailureEndsTheLinkAtItsStage) {
  const std::string unknown = "p2p:" + std::string(64, 'b');
  const Json pairing_off{{"error", {{"code", -32000}, {"message", "pairing is off"}}}};
  struct Rule {
    const RelayGw* gw;
    std::string method;
    Json rule;
  };
  struct Case {
    const char* name;
    std::string first, second;
    bool on;
    std::vector<Rule> rules;
    std::string text;
    std::vector<std::string> not_reached;  // methods neither gw receives for it
  };
  const std::vector<std::string> everything = {"collab.pairing", "collab.mint_token", "collab.set_link",
                                               "collab.remove_link"};
  const std::vector<std::string> after_fetch = {"collab.mint_token", "collab.set_link", "collab.remove_link"};
  const std::vector<std::string> after_mint = {"collab.set_link", "collab.remove_link"};
  const std::vector<Case> cases = {
      {"the same machine twice", host_a_, host_a_, true, {}, "a machine can't be linked to itself", everything},
      {"the same machine twice, unlinking", host_b_, host_b_, false, {}, "a machine can't be linked to itself",
       everything},
      {"a machine this client has no gateway for", host_a_, unknown, true, {},
       "not connected to host `" + unknown + "`", after_fetch},
      {"a pairing answer without machine_name", host_a_, host_b_, true,
       {{&b_, "collab.pairing", Json{{"result", {{"machine", "m"}, {"pairing", b_.pairing}}}}}},
       "transport error: bad collab.pairing answer: missing field `machine_name`", after_fetch},
      {"a pairing error while unlinking", host_a_, host_b_, false, {{&b_, "collab.pairing", pairing_off}},
       host_b_ + ": pairing is off", after_fetch},
      // A's answer never comes; B's failure ends the stage at once (the clock stands still).
      {"one failure while the other side is silent", host_a_, host_b_, true,
       {{&a_, "collab.pairing", Json{{"drop", true}}}, {&b_, "collab.pairing", pairing_off}},
       host_b_ + ": pairing is off", after_fetch},
      {"a minted token that is a number", host_a_, host_b_, true,
       {{&b_, "collab.mint_token", Json{{"result", {{"token", 7}}}}}}, "transport error: bad collab.mint_token answer",
       after_mint},
      {"a mint answer that is not an object", host_a_, host_b_, true,
       {{&a_, "collab.mint_token", Json{{"result", "token"}}}}, "transport error: bad collab.mint_token answer",
       after_mint},
      {"set_link refused by the second machine", host_a_, host_b_, true,
       {{&b_, "collab.set_link", Json{{"error", {{"code", -32000}, {"message", "links are off"}}}}}},
       host_b_ + ": links are off", {"collab.remove_link"}},
  };
  auto count_of = [this](const std::vector<std::string>& methods) {
    std::size_t n = 0;
    for (const RelayGw* gw : {&a_, &b_}) {
      for (const auto& call : collab_calls(*gw)) n += std::count(methods.begin(), methods.end(), call);
    }
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = count_of(c.not_reached);
    for (const Rule& r : c.rules) {
      Json once = r.rule;
      once["times"] = 1;
      set_rule(*r.gw, r.method, once);
    }
    const Status done = link(c.first, c.second, c.on);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), c.text);
    EXPECT_EQ(count_of(c.not_reached), before);
    // An abandoned request may still be on its way to a gw: a round trip behind it on each
    // connection lets it arrive before the next case sets its rules.
    answer(host_a_, "test.echo");
    answer(host_b_, "test.echo");
    for (const Rule& r : c.rules) set_rule(*r.gw, r.method, Json());
  }
  // Nothing is undone: A keeps the link it was given when B refused its own. B's refusal
  // abandons A's request, which is never sent when it was not written yet: then A has none.
  const auto calls_a = collab_calls(a_);
  const auto given = static_cast<std::size_t>(std::count(calls_a.begin(), calls_a.end(), "collab.set_link"));
  ASSERT_LE(given, 1u);
  const Json links = links_of(host_a_);
  ASSERT_EQ(links.size(), given);
  if (given == 1) {
    EXPECT_EQ(links[0]["endpoint_id"], host_b_.substr(4));
  }
  EXPECT_TRUE(links_of(host_b_).empty());
}

TEST_F(CollabLinkE2E, AnEmptyTokenIsSentOnAndAPairingThatCannotBeBlankedEndsTheLink) {
  set_rule(a_, "collab.mint_token", Json{{"result", {{"token", ""}}}});
  const Status linked = link(host_a_, host_b_, true);
  ASSERT_TRUE(linked.ok()) << linked.error();
  const Json links = links_of(host_b_);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]["token_sha256"], sha256_hex(""));

  // A string saved for A whose payload is a JSON array.
  ASSERT_TRUE(machines::write_pairings(pairings_file(), {{host_a_, pairing_of(Json::array({1}))}}).ok());
  const Status refused = link(host_a_, host_b_, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "bad pairing payload: the payload is not a JSON object");
  EXPECT_EQ(testkit::received_requests(b_.data.path(), "collab.mint_token").size(), 1u);
}

}  // namespace
}  // namespace palv::gateway
