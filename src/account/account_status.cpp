/*
 * Turns an account status into the tagged JSON the page reads, and holds the process-wide
 * signed-in flag, which is read here without a lock.
 */
#include "account/account_status.hpp"

#include "account/account_manager_internal.hpp"

namespace palv::account {

std::atomic<bool> g_relay_signed_in{false};

namespace {

template <typename T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  // Both arms are spelled as ordered_json to give the conditional one type; none becomes null, so
  // the key stays in the object.
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string_view account_state_name(const AccountStatus& status) noexcept {
  // The cases follow the order of the alternatives in AccountStatus, which the compiler does not
  // check: reordering them there silently renames the states here.
  switch (status.index()) {
    case 0: return "signed_out";
    case 1: return "signing_in";
    default: return "signed_in";
  }
}

nlohmann::ordered_json account_status_json(const AccountStatus& status) {
  nlohmann::ordered_json j;
  j["state"] = account_state_name(status);
  if (const auto* out = std::get_if<SignedOut>(&status)) {
    j["reason"] = optional_json(out->reason);
  } else if (const auto* in = std::get_if<SigningIn>(&status)) {
    j["user_code"] = in->user_code;
    j["verification_url"] = in->verification_url;
    j["expires_at_ms"] = in->expires_at_ms;
  } else {
    const auto& s = std::get<SignedIn>(status);
    j["user"] = user_json(s.user);
    j["site_origin"] = s.site_origin;
    j["checked_at_ms"] = optional_json(s.checked_at_ms);
    j["last_error"] = optional_json(s.last_error);
  }
  return j;
}

bool relay_signed_in() noexcept { return g_relay_signed_in.load(); }

}  // namespace palv::account
