/*
 * Checks that PacedProgress keeps one Progress message out until the page signals it taken, adds
 * up the bytes that come meanwhile, and flushes them without waiting when the download finishes.
 * FakePage holds the signals until take_one() gives one, so most tests run step by step on one
 * thread. The threaded test checks the byte total and the last message instead, because how the
 * chunks group depends on timing.
 */
#include "framework/paced_progress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace palv::fw {
namespace {

// The page side: the messages posted, in order, and the "taken" signals not yet given.
struct FakePage {
  std::vector<std::string> texts;
  std::vector<std::function<void()>> untaken;
  bool refuse = false;
  PacedProgress::Send send() {
    return [this](const nlohmann::json& message, std::function<void()> taken) {
      if (refuse) {
        // A refused message still counts as taken; otherwise the sender would wait for a signal
        // that never comes. The call happens inside send, so PacedProgress has to cope with being
        // re-entered.
        if (taken) taken();
        return;
      }
      const std::string& event = message.at("event").get_ref<const std::string&>();
      texts.push_back(event == "Progress" ? "P" + std::to_string(message.at("data").at("chunkLength").get<std::uint64_t>())
                                          : event);
      // Started comes without a signal: the first take_one() below has to release P10.
      if (taken) untaken.push_back(std::move(taken));
    };
  }
  void take_one() {
    ASSERT_FALSE(untaken.empty());
    // Taken out of the list before the call, because taken() can send the next Progress, which
    // appends to this same vector.
    auto taken = std::move(untaken.front());
    untaken.erase(untaken.begin());
    taken();
  }
};

TEST(PacedProgress, ChunksThatArriveBeforeThePageTookTheLastProgressAreSummedIntoTheNext) {
  FakePage page;
  PacedProgress paced(page.send());
  paced.started(100);
  paced.progress(10);
  paced.progress(20);
  paced.progress(30);
  EXPECT_EQ(page.texts, (std::vector<std::string>{"Started", "P10"})) << "one Progress in flight";
  page.take_one();
  EXPECT_EQ(page.texts.back(), "P50");
  page.take_one();
  EXPECT_EQ(page.texts.size(), 3u) << "nothing summed: nothing sent when taken";
  paced.progress(5);
  EXPECT_EQ(page.texts.back(), "P5");
}

TEST(PacedProgress, FinishedComesAfterTheBytesStillSummedAndLateTakesSendNothing) {
  FakePage page;
  PacedProgress paced(page.send());
  paced.started(std::nullopt);
  paced.progress(10);
  paced.progress(7);
  paced.finished();
  EXPECT_EQ(page.texts, (std::vector<std::string>{"Started", "P10", "P7", "Finished"}));
  page.take_one();
  EXPECT_EQ(page.texts.size(), 4u);
}

TEST(PacedProgress, ARefusedMessageDoesNotStopTheNextChunks) {
  FakePage page;
  PacedProgress paced(page.send());
  page.refuse = true;
  paced.progress(10);
  page.refuse = false;
  paced.progress(4);
  // The refused 10 bytes are not carried over: the result is P4, not P14.
  EXPECT_EQ(page.texts, (std::vector<std::string>{"P4"}));
}

// Chunks from the download's thread while the page takes messages on its own: every byte
// arrives once, and Finished is last.
TEST(PacedProgress, EveryByteArrivesOnceWhileThePageTakesOnAnotherThread) {
  std::mutex m;
  std::vector<std::function<void()>> untaken;
  std::uint64_t bytes = 0;
  std::vector<std::string> order;
  PacedProgress paced([&](const nlohmann::json& message, std::function<void()> taken) {
    std::lock_guard lock(m);
    if (message.at("event") == "Progress") bytes += message.at("data").at("chunkLength").get<std::uint64_t>();
    order.push_back(message.at("event").get<std::string>());
    if (taken) untaken.push_back(std::move(taken));
  });
  std::atomic<bool> done{false};
  std::thread taker([&] {
    while (!done) {
      std::function<void()> taken;
      {
        std::lock_guard lock(m);
        if (!untaken.empty()) {
          taken = std::move(untaken.back());
          untaken.pop_back();
        }
      }
      // Called after the lock is released: the signal may send the next Progress at once, and the
      // send callback locks the same mutex, which would deadlock.
      if (taken) taken();
    }
  });
  for (int i = 0; i < 20000; ++i) paced.progress(3);
  paced.finished();
  done = true;
  taker.join();
  std::lock_guard lock(m);
  EXPECT_EQ(bytes, 60000u);
  EXPECT_EQ(order.back(), "Finished");
}

}  // namespace
}  // namespace palv::fw
