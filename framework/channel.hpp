#pragma once
// A page-side callback passed to a command as an argument ("__CHANNEL__:<id>"). Native code sends
// it JSON text or bytes; each message carries the next index so the page delivers in order.
// Copies share one counter. Sending after the page went away (reload, closed window) returns
// false and does nothing else. Thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/page.hpp"

namespace palv::fw {

inline constexpr std::string_view channel_prefix = "__CHANNEL__:";

class Channel {
 public:
  Channel(PageRef page, std::uint64_t generation, std::uint32_t id);

  std::uint32_t id() const { return state_->id; }
  bool send(const nlohmann::json& message);
  // `json_text` must be one JSON value; it is passed through without parsing. `on_taken`, when
  // given (here and for bytes), is called once: when the page is handed the message (or, while
  // the page is busy, once the message waits for its next batch under the window's budget),
  // or at once when it is refused.
  bool send_json_text(std::string json_text, std::function<void()> on_taken = {});
  bool send_bytes(std::vector<std::uint8_t> bytes, std::function<void()> on_taken = {});
  // True while the page this channel belongs to is still loaded.
  bool is_open() const;

  // Parses "__CHANNEL__:<id>"; nothing for any other value.
  static std::optional<std::uint32_t> parse_reference(const nlohmann::json& value);

 private:
  bool post(Body body, TakenSignal taken = {});
  struct State {
    PageRef page;
    std::uint64_t generation = 0;
    std::uint32_t id = 0;
    std::mutex mutex;
    std::uint64_t next_index = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace palv::fw
