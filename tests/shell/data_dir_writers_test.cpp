// Two clients on one data directory: for every store that changes a file by reading it first,
// two forked processes make their changes at the same moment, and every change of both is kept.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <string>

#include "core/base64.hpp"
#include "core/secret_protector.hpp"
#include "history/store.hpp"
#include "history/sync.hpp"
#include "hosts/ssh_hosts.hpp"
#include "integrations/services.hpp"
#include "integrations/slack_tokens.hpp"
#include "machines/pairings.hpp"
#include "machines/relay_key.hpp"
#include "support/scoped_env.hpp"
#include "telemetry/settings.hpp"
#include "support/temp_dir.hpp"

namespace palv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int writers = 2;

// Runs `change(writer, round)` for `rounds` rounds in each of two forked processes that start
// together (both are released by the closing of one pipe); true when every change of both
// succeeded.
bool run_two_writers(int rounds, const std::function<bool(int writer, int round)>& change) {
  int start[2];
  if (::pipe(start) != 0) return false;
  std::array<pid_t, writers> children{};
  for (int writer = 0; writer < writers; ++writer) {
    children[writer] = ::fork();
    if (children[writer] == 0) {
      ::close(start[1]);
      char byte;
      while (::read(start[0], &byte, 1) < 0) {
      }
      bool ok = true;
      for (int round = 0; round < rounds && ok; ++round) ok = change(writer, round);
      ::_exit(ok ? 0 : 1);
    }
  }
  ::close(start[0]);
  ::close(start[1]);
  bool ok = true;
  for (pid_t child : children) {
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ok = false;
    }
  }
  return ok;
}

std::string endpoint_text(int writer, int round) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = static_cast<std::uint8_t>(writer + 1);
  seed[1] = static_cast<std::uint8_t>(round & 0xff);
  seed[2] = static_cast<std::uint8_t>(round >> 8);
  return machines::RelayKey::from_seed(seed).endpoint_id().text();
}

std::string pairing_text(const std::string& endpoint) {
  const Json payload = {{"id", endpoint}, {"relays", {"https://relay.example"}}, {"token", "t"}};
  return "palvenorp2p1:" + base64_encode(payload.dump(), base64_url_safe_no_pad);
}

// The history copy's waits pass at once.
class NoWaitClock final : public Clock {
 public:
  time_point steady_now() const override { return time_point{}; }
  std::int64_t system_now_ms() const override { return 1'700'000'000'000; }
  asio::awaitable<void> sleep_until(time_point) override { co_return; }
};

// A gateway whose one session "s" has `events` events, served one a page; each writer's
// events name it, so that the log shows whose copy was kept.
history::HistorySyncEnv history_gateway(int writer, int events, NoWaitClock& clock) {
  history::HistorySyncEnv env;
  env.request = [=](std::string, std::string method, Json params) -> asio::awaitable<gateway::ReplyValue> {
    if (method == "session.list") co_return Json{{"sessions", {{{"id", "s"}, {"last_seq", events}}}}};
    const std::uint64_t next = params["after_seq"].get<std::uint64_t>() + 1;
    co_return Json{{"events", {{{"seq", next}, {"by", writer}}}}, {"more", next < std::uint64_t(events)}};
  };
  env.clock = &clock;
  return env;
}

std::string read_prefix(const fs::path& path, std::uint64_t bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<std::size_t>(bytes), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The lines of gzip members laid end to end; none after the first member that does not
// inflate whole, so that a cut member shows as missing events.
std::vector<std::string> gzip_lines(const std::string& log) {
  std::string text;
  std::size_t at = 0;
  while (at < log.size()) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) break;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(log.data() + at));
    z.avail_in = static_cast<uInt>(log.size() - at);
    int status = Z_OK;
    while (status == Z_OK) {
      char out[4096];
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      status = inflate(&z, Z_NO_FLUSH);
      text.append(out, sizeof out - z.avail_out);
    }
    at = log.size() - z.avail_in;
    inflateEnd(&z);
    if (status != Z_STREAM_END) break;
  }
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// One store: `change` runs in the writers (round by round), `expect_all_kept` in the test
// afterwards.
struct Store {
  const char* name;
  int rounds;
  std::function<void(const fs::path& data)> prepare;
  std::function<bool(const fs::path& data, int writer, int round)> change;
  std::function<void(const fs::path& data, int rounds)> expect_all_kept;
};

class TwoClients : public ::testing::Test {
 protected:
  void SetUp() override {
    protector_ = std::make_shared<SecretProtector>(keys_ / "secret.key");
    ASSERT_TRUE(protector_->ensure_key());  // made before the writers, who share it
    integrations::detail::TestServices services;
    services.protector = protector_;
    integrations::detail::set_services_for_tests(std::move(services));
  }
  void TearDown() override { integrations::detail::set_services_for_tests(std::nullopt); }

  testkit::TempDir keys_{"palv-writers-key"};
  std::shared_ptr<SecretProtector> protector_;
};

TEST_F(TwoClients, EveryChangeOfBothIsKept) {
  constexpr int history_events = 40;
  const Store stores[] = {
      {"pairings.json: each writer saves its own machines", 40, nullptr,
       [](const fs::path& data, int writer, int round) {
         const std::string endpoint = endpoint_text(writer, round);
         return machines::save_pairing(machines::pairings_path(data), "p2p:" + endpoint, pairing_text(endpoint)).ok();
       },
       [](const fs::path& data, int rounds) {
         EXPECT_EQ(machines::load_pairings(machines::pairings_path(data)).size(), std::size_t(writers * rounds));
       }},
      {"ssh_hosts.json: each writer forgets its own hosts", 40,
       [](const fs::path& data) {
         hosts::SshHosts all;
         for (int writer = 0; writer < writers; ++writer) {
           for (int round = 0; round < 40; ++round) all["h" + std::to_string(writer) + "-" + std::to_string(round)] = {"a", "d"};
         }
         ASSERT_TRUE(hosts::save_ssh_hosts(data / hosts::ssh_hosts_file_name, all));
       },
       [](const fs::path& data, int writer, int round) {
         const std::string id = "h" + std::to_string(writer) + "-" + std::to_string(round);
         return hosts::forget_ssh_host(data / hosts::ssh_hosts_file_name, id).ok();
       },
       [](const fs::path& data, int) { EXPECT_EQ(hosts::load_ssh_hosts(data / hosts::ssh_hosts_file_name).size(), 0u); }},
      {"slack.json: one writer changes the user token, the other the bot token", 30, nullptr,
       [](const fs::path&, int writer, int round) {
         return integrations::slack_update_tokens([&](integrations::SlackTokens& tokens) -> Result<void, integrations::SlackError> {
                  auto& slot = writer == 0 ? tokens.user : tokens.bot;
                  if (!slot) slot = integrations::SavedToken{"", "n", "t", "d", "T", "U"};
                  slot->token += std::to_string(round) + ",";
                  return {};
                })
             .ok();
       },
       [](const fs::path&, int rounds) {
         std::string every;
         for (int round = 0; round < rounds; ++round) every += std::to_string(round) + ",";
         const auto tokens = integrations::slack_load_tokens();
         ASSERT_TRUE(tokens.user && tokens.bot);
         EXPECT_EQ(tokens.user->token, every);
         EXPECT_EQ(tokens.bot->token, every);
       }},
      {"relay.key: both writers start on a data directory without a key", 30, nullptr,
       [this](const fs::path& data, int writer, int round) {
         const fs::path dir = data / std::to_string(round);
         machines::RelayKeyStore store(dir, *protector_);
         auto key = store.load_or_create();
         if (!key) return false;
         std::ofstream(dir / ("id." + std::to_string(writer))) << key->endpoint_id().text();
         return true;
       },
       [this](const fs::path& data, int rounds) {
         // A writer that made its own key while the other made one runs under an identity the
         // file does not hold.
         int other_identities = 0;
         for (int round = 0; round < rounds; ++round) {
           const fs::path dir = data / std::to_string(round);
           auto key = machines::RelayKeyStore(dir, *protector_).load_or_create();
           ASSERT_TRUE(key);
           for (int writer = 0; writer < writers; ++writer) {
             std::ifstream in(dir / ("id." + std::to_string(writer)));
             const std::string id((std::istreambuf_iterator<char>(in)), {});
             if (id != key->endpoint_id().text()) ++other_identities;
           }
         }
         EXPECT_EQ(other_identities, 0);
       }},
      {"telemetry.json: one writer turns crash reports on and off, the other usage", 30, nullptr,
       [](const fs::path& data, int writer, int round) {
         // Each round reads the file afresh: the other writer must have kept this one's choice.
         telemetry::detail::reset_telemetry_for_tests();
         const auto settings = telemetry::load_telemetry_settings();
         if (round == 0) std::ofstream(data / ("id." + std::to_string(writer))) << settings.install_id;
         const bool mine = writer == 0 ? settings.crash_reports : settings.usage;
         const bool chosen = round % 2 == 0;
         if (round > 0 && mine == chosen) return false;  // the last choice was lost
         auto changed = writer == 0 ? telemetry::update_telemetry_settings(chosen, std::nullopt)
                                    : telemetry::update_telemetry_settings(std::nullopt, chosen);
         return changed.ok();
       },
       [](const fs::path& data, int rounds) {
         telemetry::detail::reset_telemetry_for_tests();
         const auto settings = telemetry::load_telemetry_settings();
         const bool last = (rounds - 1) % 2 == 0;
         EXPECT_EQ(settings.crash_reports, last);
         EXPECT_EQ(settings.usage, last);
         // Both ran with the one id the file holds.
         for (int writer = 0; writer < writers; ++writer) {
           std::ifstream in(data / ("id." + std::to_string(writer)));
           EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), settings.install_id);
         }
         telemetry::detail::reset_telemetry_for_tests();
       }},
      {"history: both writers copy the same chat's pages", 1, nullptr,
       [](const fs::path&, int writer, int) {
         NoWaitClock clock;
         const auto env = history_gateway(writer, history_events, clock);
         const auto dir = history::history_session_dir("local", "s");
         // A pass that finds the log moved on by the other writer leaves it; the next goes on.
         // The pass holds the host by reference until io.run() ends it: a named local, not a temporary.
         const gateway::LiveHost host{"local", false};
         for (;;) {
           asio::io_context io;
           auto pass = asio::co_spawn(io, history::sync_host(env, host), asio::use_future);
           io.run();
           if (!pass.get()) return false;
           auto state = history::load_history_state(dir);
           if (state && state->last_seq == history_events) return true;
         }
       },
       [](const fs::path&, int) {
         const auto dir = history::history_session_dir("local", "s");
         auto state = history::load_history_state(dir);
         ASSERT_TRUE(state);
         std::vector<std::uint64_t> seqs;
         for (const std::string& line : gzip_lines(read_prefix(dir / "events.jsonl.gz", state->gz_len))) {
           seqs.push_back(Json::parse(line)["seq"].get<std::uint64_t>());
         }
         std::vector<std::uint64_t> every(history_events);
         std::iota(every.begin(), every.end(), 1);
         EXPECT_EQ(seqs, every);
       }},
  };
  for (const Store& store : stores) {
    SCOPED_TRACE(store.name);
    testkit::TempDir data("palv-writers");
    testkit::ScopedEnv env("GW_CLIENT_DATA_DIR", data.path().string());
    if (store.prepare) store.prepare(data.path());
    EXPECT_TRUE(run_two_writers(store.rounds, [&](int writer, int round) { return store.change(data.path(), writer, round); }));
    store.expect_all_kept(data.path(), store.rounds);
  }
}

}  // namespace
}  // namespace palv
