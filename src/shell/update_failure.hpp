#pragma once
// UpdateFailureSlot: the last failure of a gateway self-update, for the page to ask about with
// last_gateway_update_failure. Registered by the setup hook. Nothing on this platform writes
// it, so it stays empty.

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

namespace palv::shell {

class UpdateFailureSlot {
 public:
  void store(nlohmann::json failure) {
    std::lock_guard lock(mutex_);
    value_ = std::move(failure);
  }
  // A copy of the held value; the lock is held only for the copy.
  std::optional<nlohmann::json> read() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<nlohmann::json> value_;
};

inline std::optional<nlohmann::json> read_update_failure(const UpdateFailureSlot& slot) {
  return slot.read();
}

}  // namespace palv::shell
