#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/post.hpp>

#include "host_fixture.hpp"

namespace palv::fw {
namespace {

using testing::start_host;

// Holds the channel a command was given, for the test to send on.
struct Channels {
  std::mutex mutex;
  std::vector<Channel> list;
};

std::unique_ptr<HeadlessHost> host_keeping_channels(Channels& channels) {
  AppBuilder builder;
  builder.invoke_handler([&channels](CommandRequest& req) {
    auto channel = req.channel_arg("onOutput");
    if (!channel) return req.reject(channel.error());
    {
      std::lock_guard lock(channels.mutex);
      channels.list.push_back(*channel);
    }
    req.resolve({{"id", 1}});
  });
  return start_host(std::move(builder));
}

// A host whose command keeps the channels it is handed.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = host_keeping_channels(channels);
    ASSERT_TRUE(host);
  }

  // Calls the command with a reference to `callback`: the one channel it was handed, if it
  // answered.
  std::optional<Channel> open_channel(std::uint32_t callback) {
    std::size_t before = 0;
    {
      std::lock_guard lock(channels.mutex);
      before = channels.list.size();
    }
    auto reply = host->call("terminal_open", {{"onOutput", HeadlessHost::channel_ref(callback)}});
    if (!reply || !reply->ok) return std::nullopt;
    std::lock_guard lock(channels.mutex);
    if (channels.list.size() != before + 1) return std::nullopt;
    return channels.list.back();
  }

  Channels channels;
  std::unique_ptr<HeadlessHost> host;
};

TEST_F(ChannelTest, CarriesIncreasingIndexesInSendingOrder) {
  const auto cb = host->make_callback();
  auto opened = open_channel(cb);
  ASSERT_TRUE(opened);
  Channel channel = *opened;
  EXPECT_EQ(channel.id(), cb);

  // Two senders on different threads: every message gets its own index, none is lost, and
  // the page receives them in index order.
  constexpr int per_sender = 200;
  auto send_many = [&](int tag) {
    Channel copy = channel;
    for (int i = 0; i < per_sender; ++i) {
      if (i % 2 == 0) {
        EXPECT_TRUE(copy.send({{"tag", tag}, {"i", i}}));
      } else {
        EXPECT_TRUE(copy.send_bytes({static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(i)}));
      }
    }
  };
  std::thread a(send_many, 1);
  std::thread b(send_many, 2);
  a.join();
  b.join();

  std::vector<int> last_i = {-1, -1, -1};
  for (std::uint64_t expected = 0; expected < 2 * per_sender; ++expected) {
    auto msg = host->wait_callback(cb);
    ASSERT_TRUE(msg);
    ASSERT_TRUE(msg->index);
    EXPECT_EQ(*msg->index, expected);
    int tag = 0, i = 0;
    if (msg->body.is_bytes) {
      ASSERT_EQ(msg->body.bytes.size(), 2u);
      tag = msg->body.bytes[0];
      i = msg->body.bytes[1];
      EXPECT_EQ(i % 2, 1);
    } else {
      auto v = nlohmann::json::parse(msg->body.json);
      tag = v["tag"];
      i = v["i"];
      EXPECT_EQ(i % 2, 0);
    }
    // Each sender's own messages keep their order.
    EXPECT_GT(i, last_i.at(tag));
    last_i[tag] = i;
  }
}

TEST_F(ChannelTest, SendingAfterThePageWentAwayFailsQuietly) {
  const auto cb = host->make_callback();
  auto opened = open_channel(cb);
  ASSERT_TRUE(opened);
  Channel channel = *opened;
  EXPECT_TRUE(channel.is_open());
  EXPECT_TRUE(channel.send_json_text(R"({"chunk":"a"})"));
  host->reload();
  EXPECT_FALSE(channel.is_open());
  EXPECT_FALSE(channel.send_json_text(R"({"chunk":"b"})"));
  EXPECT_FALSE(channel.send_bytes({1}));
  EXPECT_TRUE(host->take_callbacks(cb).empty());

  // The page's next load registers again and counts from zero.
  const auto cb2 = host->make_callback();
  auto again = open_channel(cb2);
  ASSERT_TRUE(again);
  Channel fresh = *again;
  EXPECT_TRUE(fresh.send(nlohmann::json("x")));
  auto msg = host->wait_callback(cb2);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->index, 0u);

  // With the window itself gone, sending still fails quietly.
  host.reset();
  EXPECT_FALSE(fresh.send(nlohmann::json("after the host")));
}

TEST_F(ChannelTest, ASenderLearnsOnceThatItsMessageWasTakenOrRefused) {
  const auto cb = host->make_callback();
  auto opened = open_channel(cb);
  ASSERT_TRUE(opened);
  Channel channel = *opened;
  std::atomic<int> taken{0};
  // Taken by the page, then refused once the page has gone: each is reported once.
  EXPECT_TRUE(channel.send_json_text(R"({"chunk":"a"})", [&] { ++taken; }));
  ASSERT_TRUE(host->wait_callback(cb));
  EXPECT_EQ(taken.load(), 1);
  // Bytes alike.
  EXPECT_TRUE(channel.send_bytes({1, 2}, [&] { ++taken; }));
  ASSERT_TRUE(host->wait_callback(cb));
  EXPECT_EQ(taken.load(), 2);
  host->reload();
  EXPECT_FALSE(channel.send_json_text(R"({"chunk":"b"})", [&] { ++taken; }));
  EXPECT_EQ(taken.load(), 3);
  EXPECT_FALSE(channel.send_bytes({3}, [&] { ++taken; }));
  EXPECT_EQ(taken.load(), 4);
}

// A window keeps a message's signal only when there is one (it tests the pointer), and the
// sender hears "taken" when the window lets its last copy go.
TEST(TakenSignal, IsPresentUntilItsLastCopyGoes) {
  int taken = 0;
  TakenSignal signal = make_taken_signal([&] { ++taken; });
  ASSERT_TRUE(signal);
  TakenSignal held = signal;
  signal.reset();
  EXPECT_EQ(taken, 0);
  held.reset();
  EXPECT_EQ(taken, 1);
}

TEST_F(ChannelTest, MissingOrMalformedReferenceIsAnArgumentError) {
  struct Case {
    nlohmann::json args;
    const char* error;
  };
  const Case cases[] = {
      {nlohmann::json::object(),
       "invalid args `onOutput` for command `terminal_open`: command terminal_open missing required key onOutput"},
      {{{"onOutput", 3}},
       "invalid args `onOutput` for command `terminal_open`: invalid type: integer `3`, expected a channel reference"},
      {{{"onOutput", "__CHANNEL__:"}},
       "invalid args `onOutput` for command `terminal_open`: invalid type: string \"__CHANNEL__:\", expected a channel reference"},
      {{{"onOutput", "__CHANNEL__:99999999999"}},
       "invalid args `onOutput` for command `terminal_open`: invalid type: string \"__CHANNEL__:99999999999\", expected a channel reference"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto reply = host->call("terminal_open", c.args);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->value, c.error);
  }
  EXPECT_TRUE(channels.list.empty());
}

}  // namespace
}  // namespace palv::fw
