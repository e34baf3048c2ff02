#pragma once
// What the native side sends to a loaded page, and the connection a window (or the headless host)
// gives the framework to send it. Messages are posted from any thread and must not block.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palv::fw {

// A body sent to the page: JSON text, or raw bytes that the page sees as an ArrayBuffer.
// JSON text is vouched for when this process wrote it: a serializer's output, or text joined
// from such pieces and from gateway lines its strict reader accepted. Vouched text goes to the
// page as it is, never parsed again on the way. Text joined from bytes nobody read as JSON
// (lines of a file read back) is not: the window checks it before sending, so that a bad one
// fails alone in the page and not the whole delivery it travels in.
struct Body {
  bool is_bytes = false;
  std::string json;                 // JSON text when !is_bytes
  std::vector<std::uint8_t> bytes;  // when is_bytes
  bool vouched = true;              // for JSON text, see above

  static Body from_json_text(std::string text) { return Body{false, std::move(text), {}, true}; }
  static Body from_unvouched_json_text(std::string text) { return Body{false, std::move(text), {}, false}; }
  static Body from_bytes(std::vector<std::uint8_t> data) { return Body{true, {}, std::move(data), true}; }
};

// Held with a message until the page is handed it (in a batch); when its last copy is released,
// the sender that made it learns that the page has taken the message in, or that it never will
// (the page went away, the message was refused). A sender that paces itself on it bounds what
// it has out in the window itself.
using TakenSignal = std::shared_ptr<void>;

// A signal that calls `on_taken` once its last copy is released.
// It points at a tag, never at null: a shared_ptr holding null tests false, and a holder that
// asks "is there a signal?" would drop it at once, so the sender would hear "taken" too early.
inline TakenSignal make_taken_signal(std::function<void()> on_taken) {
  static char tag;
  return TakenSignal(&tag, [on_taken = std::move(on_taken)](void*) {
    if (on_taken) on_taken();
  });
}

struct PageMessage {
  enum class Kind { reply, callback };
  Kind kind = Kind::reply;
  // reply: the page's call id; callback: the page-side callback id.
  std::uint64_t id = 0;
  // reply only: resolved (true) or rejected with the body as the error value.
  bool ok = true;
  // callback only: channel messages carry their index; the page wraps them as {index, message}.
  std::optional<std::uint64_t> index;
  Body body;
  // When set: released once the page is handed the message (see TakenSignal).
  TakenSignal taken;
};

// One window's page. `generation` changes at every page load, so that replies, channel messages
// and event deliveries meant for an earlier page load are dropped quietly.
class PageConnection {
 public:
  virtual ~PageConnection() = default;
  virtual const std::string& window_label() const = 0;
  virtual std::uint64_t generation() const = 0;
  // Sends to the page of `generation`; false (and nothing sent) when that page is gone.
  virtual bool post(std::uint64_t generation, PageMessage message) = 0;
};

using PageRef = std::weak_ptr<PageConnection>;

}  // namespace palv::fw
