// The terminal pump on the multi-threaded runtime: a terminal whose input and close end at the
// same moment (as when a page registration releases it) wakes two of its loops on two workers
// at once; the pump must end quietly every time.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "core/runtime.hpp"
#include "tools/terminals.hpp"

namespace palv::tools {
namespace {

using namespace std::chrono_literals;

// A gateway that says nothing: a read waits until it is cancelled.
class SilentReader final : public gateway::ByteReader {
 public:
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer, std::error_code& ec) override {
    asio::steady_timer never(co_await asio::this_coro::executor, 1h);
    auto [waited] = co_await never.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    ec = waited ? waited : asio::error::eof;
    co_return 0;
  }
};

// Takes every write; the first one fulfils `first_write`.
class SignallingWriter final : public gateway::ByteWriter {
 public:
  explicit SignallingWriter(std::promise<void>& first_write) : first_write_(first_write) {}
  asio::awaitable<std::size_t> write_some(asio::const_buffer buffer, std::error_code&) override {
    std::call_once(once_, [this] { first_write_.set_value(); });
    co_return buffer.size();
  }
  asio::awaitable<void> flush(std::error_code&) override { co_return; }
  void shutdown() override {}

 private:
  std::promise<void>& first_write_;
  std::once_flag once_;
};

// The page's end of the terminal; its destruction says the pump let go of it.
class PageEnd final : public TerminalOutput {
 public:
  explicit PageEnd(std::promise<void>& gone) : gone_(gone) {}
  ~PageEnd() override { gone_.set_value(); }
  bool send_bytes(std::string, OutputTaken taken) override { return took(std::move(taken)); }
  bool send_message(std::string, OutputTaken taken) override { return took(std::move(taken)); }

 private:
  static bool took(OutputTaken taken) {
    if (taken) taken();
    return true;
  }
  std::promise<void>& gone_;
};

TEST(TerminalPump, InputAndCloseEndingTogetherEndThePumpQuietly) {
  Runtime rt{RuntimeOptions{.worker_threads = 4, .blocking_threads = 1}};
  TerminalManager terminals;
  constexpr int rounds = 50000;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    std::promise<void> first_write, page_gone;
    auto [input_tx, input_rx] = make_bounded_queue<TerminalInput>(terminal_input_capacity);
    auto [close_tx, close_rx] = make_oneshot<CloseSignal>();
    PtyStream stream{std::make_unique<StreamReader>(std::make_unique<SilentReader>()),
                     std::make_unique<SignallingWriter>(first_write), nullptr, gateway::LocalTarget{}};
    spawn_terminal_pump(rt.executor(), terminals, static_cast<std::uint64_t>(round) + 1, std::move(stream),
                        std::move(input_rx), std::move(close_rx), std::make_shared<PageEnd>(page_gone));

    // One keystroke through, so that every loop of the pump is running and parked.
    auto typed = asio::co_spawn(rt.executor(), input_tx.send(TerminalInput{std::string("x")}), asio::use_future);
    ASSERT_EQ(typed.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(typed.get());
    ASSERT_EQ(first_write.get_future().wait_for(10s), std::future_status::ready);

    // What releasing the terminal does: its input and its close go at once.
    {
      auto input_gone = std::move(input_tx);
      auto close_gone = std::move(close_tx);
    }
    ASSERT_EQ(page_gone.get_future().wait_for(10s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace palv::tools
