/*
 * Sends a numbered stream of messages to one callback of one loaded document. The send methods
 * wrap JSON or bytes in a Body and go through post, which numbers each message under a lock and
 * gives up once the page is gone or has moved to another generation.
 */
#include "framework/channel.hpp"

#include <charconv>

namespace palv::fw {

Channel::Channel(PageRef page, std::uint64_t generation, std::uint32_t id)
    : state_(std::make_shared<State>()) {
  state_->page = std::move(page);
  state_->generation = generation;
  state_->id = id;
}

std::optional<std::uint32_t> Channel::parse_reference(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (!std::string_view(text).starts_with(channel_prefix)) return std::nullopt;
  const char* first = text.data() + channel_prefix.size();
  const char* last = text.data() + text.size();
  if (first == last) return std::nullopt;
  std::uint32_t id = 0;
  auto [ptr, ec] = std::from_chars(first, last, id);
  // The digits must run to the end and fit 32 bits: after the prefix "42" gives 42, while "42x"
  // and "4294967296" give nothing.
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return id;
}

// A snapshot: the page may go away right afterwards, so post checks again.
bool Channel::is_open() const {
  auto page = state_->page.lock();
  return page && page->generation() == state_->generation;
}

bool Channel::post(Body body, TakenSignal taken) {
  // The lock keeps index order and posting order the same for concurrent senders.
  std::lock_guard lock(state_->mutex);
  auto page = state_->page.lock();
  if (!page || page->generation() != state_->generation) return false;
  PageMessage msg;
  msg.kind = PageMessage::Kind::callback;
  msg.id = state_->id;
  msg.index = state_->next_index;
  msg.body = std::move(body);
  msg.taken = std::move(taken);
  if (!page->post(state_->generation, std::move(msg))) return false;
  // Advanced after the page took the message, so a refused one leaves no gap: if index 4 fails,
  // the next attempt is 4 again.
  ++state_->next_index;
  return true;
}

bool Channel::send(const nlohmann::json& message) {
  std::string text;
  try {
    text = message.dump();
  } catch (const nlohmann::json::exception&) {
    // dump throws on strings that are not valid UTF-8; the message is then dropped without using
    // an index.
    return false;
  }
  return post(Body::from_json_text(std::move(text)));
}

namespace {

TakenSignal taken_signal(std::function<void()> on_taken) {
  return on_taken ? make_taken_signal(std::move(on_taken)) : TakenSignal{};
}

}  // namespace

bool Channel::send_json_text(std::string json_text, std::function<void()> on_taken) {
  return post(Body::from_json_text(std::move(json_text)), taken_signal(std::move(on_taken)));
}

bool Channel::send_bytes(std::vector<std::uint8_t> bytes, std::function<void()> on_taken) {
  return post(Body::from_bytes(std::move(bytes)), taken_signal(std::move(on_taken)));
}

}  // namespace palv::fw
