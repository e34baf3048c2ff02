/*
 * Checks that gateway targets compare by content and that a clone is independent of its source.
 * Small helpers build local, peer and nested fallback cases without repeating the setup. The table
 * feeds pairs to target_eq, and the clone test changes the original afterwards to see whether the
 * copy follows.
 */
#include "gateway/target.hpp"

#include <gtest/gtest.h>

namespace palv::gateway {
namespace {

// Each call makes a new Url object, so peers built from the same text hold different pointers and
// can be equal only by the URLs' contents.
std::shared_ptr<const Url> url(const char* text) {
  auto u = Url::parse(text);
  EXPECT_TRUE(u.ok()) << text;
  return std::make_shared<const Url>(std::move(u).value());
}

// A nullopt token and an empty one stay distinct. The id fills the whole endpoint_id, so peers
// differ there only when a case passes another id.
P2pTarget peer(std::vector<const char*> relays, std::optional<std::string> token, std::uint8_t id = 1) {
  P2pTarget t;
  for (auto r : relays) t.relays.push_back(url(r));
  t.token = std::move(token);
  t.endpoint_id.fill(id);
  return t;
}

GatewayTarget fallback(std::string alias, GatewayTarget fb) {
  return SshWithFallbackTarget{std::move(alias), "/data", std::make_shared<GatewayTarget>(std::move(fb))};
}

TEST(GatewayTarget, Equality) {
  struct Case {
    const char* name;
    GatewayTarget a, b;
    bool equal;
  };
  const Case cases[] = {
      {"local", LocalTarget{}, LocalTarget{}, true},
      {"different kinds", LocalTarget{}, SshTarget{"/x"}, false},
      {"ssh paths by component", SshTarget{"/a//b"}, SshTarget{"/a/b"}, true},
      {"ssh different paths", SshTarget{"/a/b"}, SshTarget{"/a/c"}, false},
      {"same peer", peer({"https://r.example/"}, "t"), peer({"https://r.example/"}, "t"), true},
      {"relays serialise alike", peer({"https://R.example"}, "t"), peer({"https://r.example/"}, "t"), true},
      {"token absent vs present", peer({"https://r.example/"}, std::nullopt), peer({"https://r.example/"}, "t"), false},
      {"token absent vs empty", peer({"https://r.example/"}, std::nullopt), peer({"https://r.example/"}, ""), false},
      {"relay order counts", peer({"https://a.example/", "https://b.example/"}, "t"),
       peer({"https://b.example/", "https://a.example/"}, "t"), false},
      {"endpoint ids differ", peer({"https://r.example/"}, "t", 1), peer({"https://r.example/"}, "t", 2), false},
      {"fallbacks equal", fallback("h", peer({"https://r.example/"}, "t")), fallback("h", peer({"https://r.example/"}, "t")), true},
      {"fallbacks differ", fallback("h", peer({"https://r.example/"}, "t")), fallback("h", peer({"https://r.example/"}, "u")), false},
      {"aliases differ", fallback("h", LocalTarget{}), fallback("g", LocalTarget{}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(target_eq(c.a, c.b), c.equal);
    // Asked the other way round too, since equality has to be symmetric.
    EXPECT_EQ(target_eq(c.b, c.a), c.equal);
  }
}

TEST(GatewayTarget, CloneIsDeepAndEqual) {
  GatewayTarget original = fallback("h", peer({"https://r.example/"}, "t"));
  GatewayTarget copy = clone_gateway_target(original);
  EXPECT_TRUE(target_eq(original, copy));
  // The change goes through the original's own pointer. Had the clone shared the fallback object,
  // both would change and still compare equal.
  auto& inner = std::get<P2pTarget>(*std::get<SshWithFallbackTarget>(original).fallback);
  inner.token = "changed";
  EXPECT_FALSE(target_eq(original, copy));
  // Relay URLs are shared, not copied.
  EXPECT_EQ(std::get<P2pTarget>(*std::get<SshWithFallbackTarget>(copy).fallback).relays[0].get(),
            inner.relays[0].get());
  // The outer target is an ssh one; the peer in its fallback makes it count.
  EXPECT_TRUE(is_relay_target(copy));
  EXPECT_FALSE(is_relay_target(LocalTarget{}));
}

}  // namespace
}  // namespace palv::gateway
