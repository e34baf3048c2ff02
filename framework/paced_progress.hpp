#pragma once
// Download progress to the page with one Progress message in flight at a time: the chunks that
// arrive while the page has not yet run the last Progress are summed into the next one, so a
// fast download posts as many messages as the page takes in, not one per chunk. The bytes the
// page adds up are the same; Finished comes after a last Progress with whatever was still
// summed. Thread-safe: chunks come from the download's thread, "taken" from the page's.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

namespace palv::fw {

class PacedProgress {
 public:
  // Posts one message to the page; `taken` is called once the page is handed it (or at once
  // when it is refused).
  using Send = std::function<void(const nlohmann::json& message, std::function<void()> taken)>;
  explicit PacedProgress(Send send);

  void started(std::optional<std::uint64_t> content_length);
  void progress(std::size_t chunk_length);
  void finished();

 private:
  struct State {
    // Recursive: a refused message calls `taken` on the sending thread, inside send.
    std::recursive_mutex mutex;
    Send send;
    bool in_flight = false;
    std::uint64_t summed = 0;
  };
  static void send_progress(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace palv::fw
