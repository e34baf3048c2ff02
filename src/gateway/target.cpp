/*
 * Compares, copies and classifies dial targets by the alternative the variant holds. Equality and
 * cloning both recurse through the fallback pointer, so a chain of fallbacks must not loop back on
 * itself.
 */
#include "gateway/target.hpp"

namespace palv::gateway {

bool target_eq(const GatewayTarget& a, const GatewayTarget& b) {
  if (a.index() != b.index()) return false;
  if (std::holds_alternative<LocalTarget>(a)) return true;
  // Both indexes match by now, so the std::get calls on b cannot throw.
  if (auto* sa = std::get_if<SshTarget>(&a)) return sa->path == std::get<SshTarget>(b).path;
  if (auto* pa = std::get_if<P2pTarget>(&a)) {
    const auto& pb = std::get<P2pTarget>(b);
    if (pa->endpoint_id != pb.endpoint_id || pa->token != pb.token) return false;
    if (pa->relays.size() != pb.relays.size()) return false;
    for (std::size_t i = 0; i < pa->relays.size(); ++i) {
      if (pa->relays[i]->href() != pb.relays[i]->href()) return false;
    }
    return true;
  }
  const auto& fa = std::get<SshWithFallbackTarget>(a);
  const auto& fb = std::get<SshWithFallbackTarget>(b);
  if (fa.alias != fb.alias || fa.data_dir != fb.data_dir) return false;
  // If either pointer is null, the two are equal only when both are; past this line both can be
  // dereferenced.
  if (!fa.fallback || !fb.fallback) return !fa.fallback && !fb.fallback;
  return target_eq(*fa.fallback, *fb.fallback);
}

GatewayTarget clone_gateway_target(const GatewayTarget& target) {
  if (auto* f = std::get_if<SshWithFallbackTarget>(&target)) {
    SshWithFallbackTarget copy{f->alias, f->data_dir, nullptr};
    // A fresh allocation, because copying the variant alone would leave both targets sharing one
    // fallback.
    if (f->fallback) copy.fallback = std::make_shared<GatewayTarget>(clone_gateway_target(*f->fallback));
    return copy;
  }
  return target;  // the other variants copy their texts and share their relay URLs
}

bool is_relay_target(const GatewayTarget& target) {
  return std::holds_alternative<P2pTarget>(target) || std::holds_alternative<SshWithFallbackTarget>(target);
}

}  // namespace palv::gateway
