// The history through the program's own parts: the shell on the headless host with the history
// linked in, two gateways (this machine through wsl.exe, and a peer dialled over a stand-in
// relay that reaches a second gw daemon), the copy on a manual clock, the page's commands.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "gateway/events.hpp"
#include "gateway/live_hosts.hpp"
#include "gateway/manager.hpp"
#include "gateway/child_process.hpp"
#include "gateway/gw_control.hpp"
#include "gateway/standins.hpp"
#include "framework/app_core.hpp"
#include "history/store.hpp"
#include "core/logging.hpp"
#include "core/shipped_gw.hpp"
#include "core/wsl.hpp"
#include "shell/backend.hpp"
#include "shell/history_link.hpp"
#include "shell_fixture.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace palv::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Socket = asio::local::stream_protocol::socket;

// Both halves of a transport over one connected Unix socket.
struct SocketReader final : gateway::ByteReader {
  explicit SocketReader(std::shared_ptr<Socket> s) : socket(std::move(s)) {}
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer, std::error_code& ec) override {
    auto r = co_await socket->async_read_some(buffer, asio::experimental::as_tuple(asio::use_awaitable));
    ec = std::get<0>(r);
    co_return std::get<1>(r);
  }
  std::shared_ptr<Socket> socket;
};
struct SocketWriter final : gateway::ByteWriter {
  explicit SocketWriter(std::shared_ptr<Socket> s) : socket(std::move(s)) {}
  asio::awaitable<std::size_t> write_some(asio::const_buffer buffer, std::error_code& ec) override {
    auto r = co_await socket->async_write_some(buffer, asio::experimental::as_tuple(asio::use_awaitable));
    ec = std::get<0>(r);
    co_return std::get<1>(r);
  }
  asio::awaitable<void> flush(std::error_code& ec) override {
    ec.clear();
    co_return;
  }
  void shutdown() override {
    std::error_code ignored;
    socket->shutdown(Socket::shutdown_send, ignored);
  }
  std::shared_ptr<Socket> socket;
};

// Every peer target reaches the daemon serving `data_dir`.
gateway::P2pDialer relay_to(std::string data_dir) {
  return [data_dir](const gateway::P2pTarget& target) -> asio::awaitable<Result<gateway::GatewayTransport>> {
    auto socket = std::make_shared<Socket>(co_await asio::this_coro::executor);
    asio::local::stream_protocol::endpoint at(data_dir + "/gw.sock");
    auto connected = co_await socket->async_connect(at, asio::experimental::as_tuple(asio::use_awaitable));
    const std::error_code ec = std::get<0>(connected);
    if (ec) co_return Err{"relay stand-in: " + ec.message()};
    gateway::GatewayTransport t;
    t.target = target;
    t.reader = std::make_unique<SocketReader>(socket);
    t.writer = std::make_unique<SocketWriter>(socket);
    co_return t;
  };
}

Json listing(const std::string& prefix) {
  return {{"result", {{"sessions", Json::array({{{"id", prefix + "-1"}, {"last_seq", 2}, {"title", prefix}},
                                                {{"id", prefix + "-2"}, {"last_seq", 1}}})}}}};
}
Json pages() {
  return {{"result", {{"events", Json::array({{{"seq", 1}, {"payload", {{"type", "user_message"}}}},
                                              {{"seq", 2}, {"payload", {{"type", "agent_message"}}}}})},
                      {"more", false}}}};
}

template <class T>
T run(const fw::AppHandle& app, asio::awaitable<T> a) {
  auto f = asio::co_spawn(app.executor(), std::move(a), asio::use_future);
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  return f.get();
}

bool eventually(const std::function<bool()>& ok) {
  for (int i = 0; i < 400; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return ok();
}

// A clear with no history folder to list answers null and creates nothing: neither the data
// directory nor history.lock, and a file standing where the data directory should be is no
// error.
TEST(HistoryCommands, ClearWithNothingToListCreatesNothing) {
  testkit::TempDir root{"palv-hist-clear"};
  ASSERT_TRUE(testkit::write_file(root.path() / "a-file", "x"));
  struct Case {
    const char* name;
    fs::path data_dir;
  };
  const Case cases[] = {
      {"no data directory", root.path() / "absent"},
      {"a file where the data directory should be", root.path() / "a-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv data_env("GW_CLIENT_DATA_DIR", c.data_dir.string());
    testkit::ScopedEnv site_env(site_origin_variable, std::nullopt);
    detail::reset_backend_for_tests();
    // The history's commands, without its copy task.
    StartupLinks links;
    link_history(links);
    links.start_history_task = nullptr;
    set_startup_links(std::move(links));
    auto host = testing::start_shell();
    ASSERT_TRUE(host);
    auto cleared = host->call("history_clear");
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(cleared->ok) << cleared->text;
    EXPECT_EQ(cleared->text, "null");
    EXPECT_FALSE(fs::exists(c.data_dir / "history.lock"));
    EXPECT_FALSE(fs::exists(c.data_dir / "history"));
    host.reset();
    set_startup_links({});
    detail::reset_backend_for_tests();
  }
  EXPECT_EQ(testkit::read_file(root.path() / "a-file"), "x");
}

TEST(HistoryE2E, CopiesTwoHostsAndServesThePageOffline) {
  testkit::put_standins_first_on_path();
  palv::detail::set_shipped_gw_dir_for_tests(testkit::standin_bin_dir());
  testkit::TempDir data{"palv-hist-e2e"}, local_gw{"palv-hist-gw1"}, peer_gw{"palv-hist-gw2"};
  testkit::ScopedEnv data_env("GW_CLIENT_DATA_DIR", data.path().string());
  testkit::ScopedEnv site_env(site_origin_variable, std::nullopt);
  detail::reset_backend_for_tests();
  testkit::write_scenario(local_gw.path(), {{"methods", {{"session.list", listing("here")}, {"session.events", pages()}}}});
  testkit::write_scenario(peer_gw.path(), {{"methods", {{"session.list", listing("there")}, {"session.events", pages()}}}});
  auto daemon = testkit::ChildProcess::start({.argv = {testkit::standin_gw_path(), "serve", "--data-dir", peer_gw.path().string()}, .env = {}, .stderr_path = {}});
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  testkit::GwControl peer_control(peer_gw.path().string());
  ASSERT_TRUE(peer_control.wait_ready(10s).ok());

  // Ended between the runtime's stop and its end: the copy task still asleep on it is handed
  // back to the runtime's executor, which must still be there.
  std::optional<ManualClock> clock_holder;
  ManualClock& clock = clock_holder.emplace();
  StartupLinks links;
  link_history(links);
  links.start_history_task = [&clock](const fw::AppHandle& app) { start_history_sync(app, clock); };
  links.p2p_dialer = relay_to(peer_gw.path().string());
  set_startup_links(std::move(links));
  auto host = testing::start_shell();
  ASSERT_TRUE(host);
  const fw::AppHandle app = host->handle();
  auto& manager = app.state<gateway::GatewayManager>();
  auto& events = app.state<gateway::GwEvents>();
  manager.set_wsl_gateway({testkit::standin_gw_path(), local_gw.path().string()});

  gateway::P2pTarget peer;
  peer.endpoint_id.fill(7);
  run(app, gateway::gateway_connect(manager, "local", gateway::LocalTarget{}, events.sink()));
  run(app, gateway::gateway_connect(manager, "p2p:peer", peer, events.sink()));
  ASSERT_TRUE(eventually([&] { return run(app, gateway::compatible_live_hosts(manager)).size() == 2; }));

  // The first cycle ran at start-up with no host; the next one, 30 s later, copies both.
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  clock.advance(30s);
  const fs::path here_1 = history::history_session_dir("local", "here-1");
  const fs::path there_2 = history::history_session_dir("p2p:peer", "there-2");
  ASSERT_TRUE(eventually([&] { return fs::exists(here_1 / "state.json") && fs::exists(there_2 / "state.json"); }));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));  // the cycle is over
  const auto asked = testkit::received_requests(peer_gw.path().string(), "session.events");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0]["params"]["max_bytes"], 262144);

  // This machine goes offline; its history still reads.
  EXPECT_TRUE(run(app, gateway::gateway_forget(manager, "local")));
  auto read = host->call("history_read", {{"hostId", "local"}, {"sessionId", "here-1"}});
  ASSERT_TRUE(read && read->ok) << (read ? read->text : "no reply");
  EXPECT_EQ(read->value["meta"]["title"], "here");
  EXPECT_EQ(read->value["events"].size(), 2u);
  EXPECT_EQ(read->value["last_seq"], 2);
  EXPECT_EQ(host->call("history_status")->value["chats"], 4);

  // A damaged byte in a log: the read still answers, says what was lost, and logs it.
  {
    LogCapture logs;
    const fs::path log = history::history_session_dir("local", "here-2") / "events.jsonl.gz";
    std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(12);
    f.put('\xFF');
    f.close();
    auto damaged = host->call("history_read", {{"hostId", "local"}, {"sessionId", "here-2"}});
    ASSERT_TRUE(damaged && damaged->ok) << (damaged ? damaged->text : "no reply");
    EXPECT_EQ(damaged->value["events"].size(), 0u);
    EXPECT_TRUE(damaged->value["damage"].is_string());
    auto logged = logs.find("local history is damaged; read around the damage");
    ASSERT_TRUE(logged);
  }

  auto forgot = host->call("history_forget", {{"hostId", "p2p:peer"}, {"sessionId", "there-2"}});
  ASSERT_TRUE(forgot && forgot->ok) << forgot->text;
  EXPECT_EQ(host->call("history_read", {{"hostId", "p2p:peer"}, {"sessionId", "there-2"}})->text, "null");
  EXPECT_TRUE(fs::exists(history::history_host_dir("p2p:peer")));
  auto refused = host->call("history_forget", {{"hostId", "p2p:peer"}, {"sessionId", ""}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_TRUE(fs::exists(history::history_session_dir("p2p:peer", "there-1")));

  // Switched off: the next cycle asks nothing.
  ASSERT_TRUE(host->call("history_set_enabled", {{"enabled", false}})->ok);
  const auto lists_before = testkit::received_requests(peer_gw.path().string(), "session.list").size();
  clock.advance(30s);
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  EXPECT_EQ(testkit::received_requests(peer_gw.path().string(), "session.list").size(), lists_before);
  auto status = host->call("history_status");
  EXPECT_EQ(status->value["enabled"], false);

  ASSERT_TRUE(host->call("history_clear")->ok);
  status = host->call("history_status");
  EXPECT_EQ(status->value["chats"], 0);
  EXPECT_TRUE(fs::exists(history::history_dir() / "settings.json"));
  auto bad = host->call("history_set_enabled", {{"enabled", "yes"}});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_FALSE(history::load_history_settings());

  // The application's end (its gateway actors, then its threads) before the clock they sleep on.
  app.core()->stop();
  clock_holder.reset();
  host.reset();
  set_startup_links({});
  detail::reset_backend_for_tests();
}

}  // namespace
}  // namespace palv::shell
