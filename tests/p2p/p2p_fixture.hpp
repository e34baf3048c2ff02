/*
 * Runs peer-to-peer coroutines on an io_context served by two threads while the test body blocks
 * on their results. A test starts a relay, gets a registered endpoint from listener() and a
 * dialling one from endpoint(), then passes dial() or its own coroutine to run(). Events of a
 * listening endpoint go through a sink into Notes, where the test waits for them by prefix. Waits
 * for results and notes are bounded, so a stuck operation fails its test instead of hanging it.
 * Timeouts have to be changed before an endpoint is made.
 */
#pragma once
// A multi-threaded io_context for peer-to-peer tests, a loopback relay, and endpoints on it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "p2p/endpoint.hpp"
#include "relay/relay_server.hpp"

namespace palv::test {

// Longer than the default connect timeout of 15 seconds, so a dial that stalls can report its own
// timeout before the test gives up.
inline constexpr auto bounded_wait = std::chrono::seconds(20);
inline constexpr std::string_view gw_alpn = "palvenor-gw/1";

// Notes of a listening endpoint, waited for with a bound.
class Notes {
 public:
  // The callback keeps a plain pointer to this object, which must therefore outlive the endpoints
  // that use it. It is called from the io_context's threads, hence the lock.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      notes_.push_back(text);
      changed_.notify_all();
    };
  }
  // The first note that starts with `prefix`, waiting for it.
  std::optional<std::string> wait_for(std::string_view prefix) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // The condition is checked before sleeping too, so a note that came earlier is found at once.
    // Notes are never removed: waiting again for the same prefix returns the old note, not a new
    // one.
    changed_.wait_for(lock, bounded_wait, [&] {
      for (const auto& n : notes_) {
        if (n.starts_with(prefix)) {
          found = n;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // How many notes start with `prefix`, once there are `count` (fewer at the bound).
  std::size_t wait_for_count(std::string_view prefix, std::size_t count) {
    std::unique_lock lock(mutex_);
    // Must be called with the lock held, as it is both inside the wait and after it.
    auto matching = [&] {
      return static_cast<std::size_t>(
          std::count_if(notes_.begin(), notes_.end(), [&](const std::string& n) { return n.starts_with(prefix); }));
    };
    changed_.wait_for(lock, bounded_wait, [&] { return matching() >= count; });
    return matching();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> notes_;
};

class P2pTest : public ::testing::Test {
 protected:
  // The work guard keeps io_.run() from returning while there is nothing to do. The threads start
  // in the body, when all the members have been built.
  P2pTest() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~P2pTest() override {
    work_.reset();
    // Drops whatever is still pending instead of waiting for it. The threads are then joined
    // before the members they use are destroyed.
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Runs `op` on the io_context and waits (bounded) for its value.
  template <typename T>
  T run(asio::awaitable<T> op) {
    auto future = asio::co_spawn(io_, optional_of(std::move(op)), asio::use_future);
    if (future.wait_for(bounded_wait) != std::future_status::ready) {
      ADD_FAILURE() << "the operation did not end";
      throw std::runtime_error("the operation did not end");
    }
    // An exception thrown inside the coroutine is rethrown here, in the test's thread.
    return std::move(*future.get());
  }
  // co_spawn's future needs a value it can make empty.
  template <typename T>
  static asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> op) {
    co_return co_await std::move(op);
  }

  static Url url(const std::string& text) { return Url::parse(text).value(); }

  p2p::Endpoint endpoint(std::vector<std::string> relays, std::vector<std::string> alpns = {},
                         Notes* notes = nullptr, std::optional<p2p::SecretKey> key = std::nullopt) {
    std::vector<p2p::RelayMapEntry> map;
    for (auto& r : relays) map.push_back(p2p::RelayMapEntry{url(r), 7842});
    auto made = p2p::Endpoint::bind(io_.get_executor(),
                                    p2p::EndpointOptions{.secret_key = key.value_or(p2p::SecretKey::generate()),
                                                         .relays = std::move(map),
                                                         .alpns = std::move(alpns),
                                                         .connect_timeout = connect_timeout_,
                                                         .handshake_timeout = handshake_timeout_,
                                                         .on_event = notes ? notes->sink() : nullptr});
    return std::move(made).value();
  }

  // A listening endpoint on `relay`, registered before it is returned.
  p2p::Endpoint listener(testkit::RelayServer& relay, Notes* notes = nullptr,
                         std::vector<std::string> alpns = {std::string(gw_alpn)}) {
    auto ep = endpoint({relay.url()}, std::move(alpns), notes);
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. Without this
    // wait a dial could reach the relay before the registration did.
    EXPECT_TRUE(relay.wait_for_listener(ep.id(), bounded_wait));
    return ep;
  }

  // Takes its arguments by value: the body starts only after the call has returned, so it needs
  // copies of its own.
  asio::awaitable<Result<p2p::Connection>> dial(p2p::Endpoint from, p2p::NodeId id, std::vector<std::string> relays,
                                                std::string alpn = std::string(gw_alpn)) {
    p2p::EndpointAddr addr{id, {}};
    for (auto& r : relays) addr.relays.push_back(url(r));
    co_return co_await from.connect(std::move(addr), std::move(alpn));
  }

  Notes notes_;  // outlives the threads: endpoints note until the context stops
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::chrono::milliseconds connect_timeout_{15000};
  std::chrono::milliseconds handshake_timeout_{10000};
};

}  // namespace palv::test
