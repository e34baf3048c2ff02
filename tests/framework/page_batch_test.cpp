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
  batch.add(R"("c",1,null,"v",[1])", {});
  batch.add(R"("r",2,true,"v",{})", {});
  auto out = batch.take();
  EXPECT_EQ(out.text, R"(["c",1,null,"v",[1],"r",2,true,"v",{}])");
  EXPECT_TRUE(batch.empty());
}

// A paced sender hears "taken" only once the page is handed its message, however much waits:
// what it has out is its own limit, not the window's.
TEST(PendingBatch, SignalsAreKeptUntilThePageIsHandedTheBatch) {
  Counted counted;
  PendingBatch batch;
  const std::string big(1u << 20, 'x');
  for (int i = 0; i < 6; ++i) batch.add("\"" + big + "\"", counted.signal());
  EXPECT_EQ(counted.released, 0);
  auto out = batch.take();
  EXPECT_EQ(out.signals.size(), 6u);
  EXPECT_EQ(counted.released, 0);
  out.signals.clear();
  EXPECT_EQ(counted.released, 6);
}

TEST(PendingBatch, ClearingHandsTheKeptSignalsBack) {
  Counted counted;
  PendingBatch batch;
  batch.add("1", counted.signal());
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
