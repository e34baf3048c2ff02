/*
 * Paces progress messages: while one is in flight, new sizes are added up, and the callback given
 * to send puts out their sum as one message.
 */
#include "framework/paced_progress.hpp"

#include <utility>

namespace palv::fw {
namespace {

nlohmann::json progress_message(std::uint64_t chunk_length) {
  return {{"event", "Progress"}, {"data", {{"chunkLength", chunk_length}}}};
}

}  // namespace

PacedProgress::PacedProgress(Send send) : state_(std::make_shared<State>()) { state_->send = std::move(send); }

// Under the state's lock, which also keeps the page's messages in the order they are decided.
void PacedProgress::send_progress(const std::shared_ptr<State>& state) {
  // With 100 in flight, sizes 50 and 30 leave 80 in summed, and the callback sends 80. Zeroing the
  // sum here keeps bytes from being reported twice.
  const std::uint64_t chunk = std::exchange(state->summed, 0);
  state->in_flight = true;
  // A callback that outlives the state finds it gone and does nothing.
  std::weak_ptr<State> weak = state;
  state->send(progress_message(chunk), [weak] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mutex);
    s->in_flight = false;
    if (s->summed > 0) send_progress(s);
  });
}

void PacedProgress::started(std::optional<std::uint64_t> content_length) {
  std::lock_guard lock(state_->mutex);
  state_->send({{"event", "Started"},
                {"data", {{"contentLength", content_length ? nlohmann::json(*content_length) : nlohmann::json(nullptr)}}}},
               {});
}

void PacedProgress::progress(std::size_t chunk_length) {
  std::lock_guard lock(state_->mutex);
  state_->summed += chunk_length;
  if (!state_->in_flight) send_progress(state_);
}

void PacedProgress::finished() {
  std::lock_guard lock(state_->mutex);
  // The rest goes out without waiting for the message in flight, so that it precedes Finished; a
  // late callback then finds a sum of zero.
  if (state_->summed > 0) state_->send(progress_message(std::exchange(state_->summed, 0)), {});
  state_->send({{"event", "Finished"}}, {});
}

}  // namespace palv::fw
