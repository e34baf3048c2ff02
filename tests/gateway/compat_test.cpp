/*
 * Checks how version texts become a verdict on a gateway and how that verdict is reported. A text
 * gives three numbers, a separate reader takes the build number from what follows the plus sign,
 * and the comparison turns both into a CompatState. The last test carries such a state in a
 * CompatRecord into the JSON payload and the blocking error.
 */
#include "gateway/compat.hpp"

#include <gtest/gtest.h>

#include "gateway/frames.hpp"

namespace palv::gateway {
namespace {

TEST(Versions, Parse) {
  struct Case {
    const char* text;
    std::optional<GwVersion> v;
  };
  // Each part counts by its leading digits, so 1.2rc.3x reads as 1, 2, 3. A part left out is zero,
  // but one that is there without leading digits, as in "1." or "1..2", fails the whole text. A
  // number of 2^64 gives nullopt instead of wrapping.
  const Case cases[] = {
      {"1.2.3", GwVersion{1, 2, 3}},       {"v1.2.3", GwVersion{1, 2, 3}},   {"V1.2.3", GwVersion{1, 2, 3}},
      {" \t0.1.1\n", GwVersion{0, 1, 1}},  {"0.1", GwVersion{0, 1, 0}},      {"7", GwVersion{7, 0, 0}},
      {"1.2.3-rc1", GwVersion{1, 2, 3}},   {"1.2.3+b7", GwVersion{1, 2, 3}}, {"1.2.3.4", GwVersion{1, 2, 3}},
      {"1.2rc.3x", GwVersion{1, 2, 3}},    {"1.", std::nullopt},             {"1.x", std::nullopt},
      {"x1.2", std::nullopt},              {"vv1.2", std::nullopt},          {"", std::nullopt},
      {"1..2", std::nullopt},              {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_gw_version(c.text), c.v);
  }
  EXPECT_EQ(leading_number("42abc"), 42u);
  EXPECT_EQ(leading_number("abc"), std::nullopt);
  EXPECT_EQ(leading_number("18446744073709551615"), 18446744073709551615ull);
}

TEST(Versions, BuildNumber) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> b;
  };
  // The first part made of a lowercase b and a number wins: x.b2.b3 gives 2, and bx is passed over
  // for b9. In b+5 the plus is taken as a sign, while the minus in b-1 is refused.
  const Case cases[] = {
      {"0.1.1+b3", 3},   {"0.1.1+abc.b7", 7}, {"0.1.1+B7", std::nullopt}, {"0.1.1-b7", std::nullopt},
      {"0.1.1+b", std::nullopt}, {"0.1.1+b+", std::nullopt}, {"0.1.1+b-1", std::nullopt}, {"0.1.1+b+5", 5},
      {"0.1.1+x.b2.b3", 2}, {"0.1.1+bx.b9", 9}, {"0.1.1", std::nullopt}, {" 0.1.1+b4 ", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(build_number(c.text), c.b);
  }
}

TEST(Versions, Compare) {
  using S = CompatState;
  struct Case {
    std::optional<std::string> gateway;
    const char* expected;
    CompatState state;
  };
  // Another major number is incompatible, and so is another minor while the major is 0: 0.2.0
  // fails against 0.1.1, yet 1.4.0 passes against 1.2.9. Builds decide between equal numbers, and
  // a missing one ranks below b5. Unreadable text on either side is incompatible, whereas an
  // absent gateway version is too_old.
  const Case cases[] = {
      {"0.1.1", "0.1.1", S::compatible},     {"0.1.0", "0.1.1", S::outdated},
      {"0.1.2", "0.1.1", S::compatible},     {"0.2.0", "0.1.1", S::incompatible},
      {"1.0.0", "0.1.1", S::incompatible},   {"1.4.0", "1.2.9", S::compatible},
      {"1.1.0", "1.2.9", S::outdated},       {"2.0.0", "1.2.9", S::incompatible},
      {"v0.1", "0.1.0", S::compatible},      {"0.1.1-rc1", "0.1.1", S::compatible},
      {"0.1.1+b3", "0.1.1+b5", S::outdated}, {"0.1.1+b9", "0.1.1+b5", S::compatible},
      {"0.1.1", "0.1.1+b5", S::outdated},    {"0.1.1+b9", "0.1.1", S::compatible},
      {"1.", "0.1.1", S::incompatible},      {"", "0.1.1", S::incompatible},
      {"0.1.1", "garbage", S::incompatible}, {std::nullopt, "0.1.1", S::too_old},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateway.value_or("<absent>") + " vs " + c.expected);
    EXPECT_EQ(compare_gw_versions(c.gateway, c.expected), c.state);
  }
}

TEST(Compat, PayloadAndBlockedError) {
  CompatRecord unrated;
  EXPECT_EQ(to_compact(compat_payload(unrated, std::nullopt)),
            R"({"expected_gw_version":null,"gateway_platform":null,"gateway_version":null,"local_platform":null,"state":null})");
  CompatRecord r{"0.0.9", "0.1.1", "linux-x86_64", CompatState::too_old};
  EXPECT_EQ(to_compact(compat_payload(r, std::string(build_platform_target()))),
            R"({"expected_gw_version":"0.1.1","gateway_platform":"linux-x86_64","gateway_version":"0.0.9","local_platform":")" +
                std::string(build_platform_target()) + R"(","state":"too_old"})");
  EXPECT_EQ(build_platform_target(), PALV_PLATFORM_TARGET);
  for (auto s : {CompatState::unrated, CompatState::compatible, CompatState::outdated}) {
    r.state = s;
    EXPECT_FALSE(gateway_blocked_error(r));
  }
  // Both states give the same error type, so its receiver cannot tell too_old from incompatible.
  for (auto s : {CompatState::incompatible, CompatState::too_old}) {
    r.state = s;
    auto e = gateway_blocked_error(r);
    ASSERT_TRUE(e);
    EXPECT_EQ(to_compact(gw_error_to_value(*e)), R"({"expected":"0.1.1","gateway":"0.0.9","type":"incompatible"})");
  }
}

}  // namespace
}  // namespace palv::gateway
