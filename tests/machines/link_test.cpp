// The readers and texts of linking a gateway to the account.
#include "machines/gateway_linking.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace palv::machines {
namespace {

// Each text given here has to be valid JSON, even those the readers refuse: the tests are about
// the shape of an answer, not its syntax.
nlohmann::json json(std::string_view text) { return parse_json(text).value(); }

TEST(GatewayAccountAnswer, ReadsAndRefusals) {
  // The unknown member "more" is ignored, and any detail in "pending" comes down to a flag.
  auto full = read_gateway_account(json(
      R"({"linked":true,"users":[{"id":"u1"}],"site_origin":"https://s","pending":{"x":1},"last_error":"e","more":1})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_TRUE(full->linked);
  EXPECT_EQ(full->user_ids, std::vector<std::string>{"u1"});
  EXPECT_EQ(full->site_origin, "https://s");
  EXPECT_TRUE(full->pending);
  EXPECT_EQ(full->last_error, "e");

  // For the origin and the pending link, null reads as absent. The users may be missing, which
  // gives an empty list, but a null there is refused in the table below.
  auto bare = read_gateway_account(json(R"({"linked":false,"site_origin":null,"pending":null})"));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->user_ids.empty());
  EXPECT_FALSE(bare->site_origin);
  EXPECT_FALSE(bare->pending);

  // The errors are compared whole, so a change of wording fails here. In the fourth case the user
  // is an empty array instead of an object, and the complaint is about its length, not its type.
  const std::pair<const char*, const char*> refused[] = {
      {R"({})", "missing field `linked`"},
      {R"({"linked":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"linked":true,"users":null})", "invalid type: null, expected a sequence"},
      {R"({"linked":true,"users":[[]]})", "invalid length 0, expected struct GatewayAccountUser with 1 element"},
      {R"({"linked":true,"site_origin":3})", "invalid type: integer `3`, expected a string"},
      {R"([true])", "invalid type: sequence, expected struct GatewayAccount"},
  };
  for (const auto& [text, error] : refused) {
    auto read = read_gateway_account(json(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), error);
  }
  EXPECT_EQ(read_link_started(json(R"({"user_code":"ABCD-EFGH","x":1})")).value(), "ABCD-EFGH");
  EXPECT_EQ(read_link_started(json("{}")).error(), "missing field `user_code`");
}

TEST(HelloLabel, Table) {
  // Spaces are trimmed first, then one ".local" is taken off the end, in lower case only: "
  // box.local " gives "box", and "box.local.local" keeps its first ".local". A blank host,
  // "unknown" or anything but a string gives no label, so the caller has to do without one.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"host":"box.local"})", "box"},
      {R"({"host":"  box  "})", "box"},
      {R"({"host":" box.local "})", "box"},
      {R"({"host":"box.LOCAL"})", "box.LOCAL"},
      {R"({"host":"box.local.local"})", "box.local"},
      {R"({"host":"unknown"})", std::nullopt},
      {R"({"host":""})", std::nullopt},
      {R"({"host":"   "})", std::nullopt},
      {R"({"host":5})", std::nullopt},
      {R"({})", std::nullopt},
      {R"("box")", std::nullopt},
  };
  for (const auto& [answer, label] : cases) EXPECT_EQ(label_from_hello(json(answer)), label) << answer;
}

// An unknown method (-32601 in JSON-RPC) and an incompatible gateway both mean that it is too old
// to link. Any other RPC error here passes on the gateway's own message, while a timeout or a lost
// connection gets its display text.
TEST(LinkOutcomeOfGatewayError, Table) {
  using namespace gateway;
  EXPECT_TRUE(std::holds_alternative<LinkUnsupported>(link_outcome_from_gw_error(GwRpc{-32601, "method not found"})));
  EXPECT_TRUE(std::holds_alternative<LinkUnsupported>(link_outcome_from_gw_error(GwIncompatible{})));
  EXPECT_EQ(link_outcome_text(link_outcome_from_gw_error(GwRpc{-32000, "the site said no"})), "the site said no");
  const GwError timeout = GwTimeout{"p2p:ab", 8000};
  EXPECT_EQ(link_outcome_text(link_outcome_from_gw_error(timeout)), gw_error_display(timeout));
  const GwError away = GwNotConnected{"local"};
  EXPECT_EQ(link_outcome_text(link_outcome_from_gw_error(away)), gw_error_display(away));
  EXPECT_EQ(link_outcome_text(LinkUnsupported{}), gateway_too_old_text);
}

}  // namespace
}  // namespace palv::machines
