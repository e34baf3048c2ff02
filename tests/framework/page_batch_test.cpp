#include "framework/page_batch.hpp"

#include <gtest/gtest.h>

#include <string>

namespace palv::fw {
namespace {

struct Counted {
  int released = 0;
  TakenSignal signal() {
    return make_taken_signal([this] { ++released; });
  }
};

TEST(PendingBatch, MessagesGoOutAsOneArrayInOrder) {
  PendingBatch batch;
  EXPECT_TRUE(batch.take().text.empty());
  EXPECT_EQ(batch.add(R"("c",1,null,"v",[1])", {}, false), nullptr);
  EXPECT_EQ(batch.add(R"("r",2,true,"v",{})", {}, true), nullptr);
  auto out = batch.take();
  EXPECT_EQ(out.text, R"(["c",1,null,"v",[1],"r",2,true,"v",{}])");
  EXPECT_TRUE(batch.empty());
}

// While the page runs a batch, a paced sender's messages count as taken at once until what
// waits reaches the budget; the rest, and all while the page is idle, wait for the page.
TEST(PendingBatch, SignalsHoldOnlyPastTheBudgetWhileThePageIsBusy) {
  const std::string quarter(next_batch_budget_bytes / 4, 'x');
  struct Case {
    const char* name;
    bool page_busy;
    std::size_t released_now;  // of six quarter-budget messages
  };
  for (const Case& c : {Case{"page idle: every signal waits", false, 0},
                        Case{"page busy: signals up to the budget go at once", true, 4}}) {
    SCOPED_TRACE(c.name);
    Counted counted;
    PendingBatch batch;
    std::size_t now = 0;
    for (int i = 0; i < 6; ++i) {
      if (batch.add("\"" + quarter + "\"", counted.signal(), c.page_busy) != nullptr) ++now;
    }
    EXPECT_EQ(now, c.released_now);
    auto out = batch.take();
    EXPECT_EQ(out.signals.size(), 6 - c.released_now);
    EXPECT_EQ(counted.released, static_cast<int>(c.released_now));  // the returned ones, dropped
    out.signals.clear();
    EXPECT_EQ(counted.released, 6);
  }
}

TEST(PendingBatch, ClearingHandsTheKeptSignalsBack) {
  Counted counted;
  PendingBatch batch;
  EXPECT_EQ(batch.add("1", counted.signal(), false), nullptr);
  std::vector<TakenSignal> dropped;
  batch.clear(dropped);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(dropped.size(), 1u);
  EXPECT_EQ(counted.released, 0);
  dropped.clear();
  EXPECT_EQ(counted.released, 1);
}

}  // namespace
}  // namespace palv::fw
