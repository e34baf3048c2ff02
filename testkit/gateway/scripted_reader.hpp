#pragma once
// A byte source for readers under test: hands out the given chunks, one read at most each,
// then the end of the stream (or the given error), or, made by stalling(), no answer at all
// until the read is cancelled.

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "gateway/transport.hpp"

namespace palv::testkit {

class ScriptedReader final : public gateway::ByteReader {
 public:
  explicit ScriptedReader(std::deque<std::string> chunks, std::error_code end = asio::error::eof)
      : chunks_(std::move(chunks)), end_(end) {}
  static std::unique_ptr<ScriptedReader> stalling(std::deque<std::string> chunks) {
    auto reader = std::make_unique<ScriptedReader>(std::move(chunks));
    reader->stall_ = true;
    return reader;
  }
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer, std::error_code& ec) override {
    if (chunks_.empty() && stall_) {
      asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::use_awaitable);
    }
    if (chunks_.empty()) {
      ec = end_;
      co_return 0;
    }
    std::string& front = chunks_.front();
    const std::size_t n = std::min(front.size(), buffer.size());
    std::memcpy(buffer.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) chunks_.pop_front();
    ec.clear();
    co_return n;
  }

 private:
  std::deque<std::string> chunks_;
  std::error_code end_;
  bool stall_ = false;
};

}  // namespace palv::testkit
