/*
 * Checks the version parser and its ordering with tables of texts: one table pairs two versions
 * with the sign their comparison must have, the other lists texts that must not parse. Both sides
 * of a pair are parsed before they are compared, and they are compared both ways round, so an
 * ordering that holds in one direction only still fails.
 */
#include "framework/updater/version.hpp"

#include <gtest/gtest.h>

namespace palv::updater {
namespace {

TEST(SemVerTest, OrdersByPrecedence) {
  // Each row: a, b, expected sign of compare(a, b).
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"0.1.1", "0.1.1", 0},
      {"0.1.2", "0.1.1", 1},
      {"0.2.0", "0.1.9", 1},
      {"1.0.0", "0.99.99", 1},
      {"0.1.10", "0.1.9", 1},  // numbers, not text
      {"0.1.1", "0.1.1-beta", 1},
      {"0.1.1-alpha", "0.1.1-alpha.1", -1},
      {"0.1.1-alpha.1", "0.1.1-alpha.beta", -1},  // numeric before alphanumeric
      {"0.1.1-alpha.beta", "0.1.1-beta", -1},
      {"0.1.1-beta.2", "0.1.1-beta.11", -1},
      {"0.1.1-beta.11", "0.1.1-rc.1", -1},
      {"0.1.1-rc.1", "0.1.1", -1},
      {"0.1.1-RC.1", "0.1.1-rc.1", -1},  // ASCII order
      {"0.1.1+build.5", "0.1.1+build.4", 0},
      {"0.1.1-1+x", "0.1.1-1", 0},
      {"18446744073709551615.0.0", "18446744073709551614.9.9", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = parse_semver(c.a);
    auto b = parse_semver(c.b);
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    const auto order = compare(*a, *b);
    // Only the sign counts: 0.1.10 against 0.1.9 must give 1, and the swapped call -1.
    EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.sign);
    const auto reverse = compare(*b, *a);
    EXPECT_EQ(reverse < 0 ? -1 : reverse > 0 ? 1 : 0, -c.sign);
  }
}

TEST(SemVerTest, RefusesWhatIsNotAVersion) {
  // 18446744073709551616 is 2^64, one more than 64 unsigned bits hold, so it must be refused, not
  // wrapped to 0.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-",
                           "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3+a_b", "1.2.x", "-1.2.3",
                           " 1.2.3", "1.2.3 ", "v1.2.3", "18446744073709551616.0.0"}) {
    SCOPED_TRACE(text);
    auto v = parse_semver(text);
    EXPECT_FALSE(v.ok());
  }
  // The pre-release is split at its dots, while the build text stays whole.
  auto v = parse_semver("1.2.3-rc.1+sha.5");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "sha.5");
}

}  // namespace
}  // namespace palv::updater
