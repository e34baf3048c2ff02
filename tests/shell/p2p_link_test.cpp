// gw_connect_p2p as the program links it: a machine paired from the string its gw printed is
// dialled over the loopback relay and answers gw_request.
#include <gtest/gtest.h>

#include "gateway/child_process.hpp"
#include "gateway/standins.hpp"
#include "machines/pairing.hpp"
#include "machines/pairings.hpp"
#include "relay/relay_server.hpp"
#include "shell/account_link.hpp"
#include "shell/backend.hpp"
#include "shell/commands.hpp"
#include "shell/p2p_link.hpp"
#include "shell_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace palv::shell {
namespace {

using nlohmann::json;
// Upper limit for each blocking step, reading the pairing line and the three calls that go over or
// look for a link, so a stuck relay ends in a failed assertion.
constexpr auto wait_limit = std::chrono::seconds(20);

TEST(P2pLink, GwConnectP2pDialsAPairedMachineAndRefusesWhatItCannotFind) {
  testkit::TempDir data;
  testkit::TempDir gw_data;
  testkit::ScopedEnv data_env("GW_CLIENT_DATA_DIR", data.path().string());
  testkit::ScopedEnv site_env(site_origin_variable, std::nullopt);
  // The environment comes first, then this reset, then start_shell, which leaves both to its
  // caller; backend state kept from an earlier test in the same process would otherwise carry
  // over.
  detail::reset_backend_for_tests();
  testkit::RelayServer relay;
  auto gw = testkit::ChildProcess::start(testkit::ChildOptions{
      .argv = {testkit::standin_gw_path(), "p2p", "--enable", "--relay-url", relay.url(), "--data-dir",
               gw_data.path().string()},
      .env = {},
      .stderr_path = {}});
  ASSERT_TRUE(gw.ok());
  // The first line the child prints is the pairing string itself; the host id is parsed out of it,
  // so the test never has to know the id beforehand.
  auto pairing = (*gw)->read_line(wait_limit);
  ASSERT_TRUE(pairing);
  const std::string host_id = machines::pairing_host_id(*pairing).value();
  const auto pairings = machines::pairings_path(data.path());
  // The second entry is a payload with nothing after its prefix: its id is found in the file, so
  // the failure comes from the payload and not from the lookup.
  ASSERT_TRUE(machines::write_pairings(pairings, {{host_id, *pairing}, {"p2p:broken", "palvenorp2p1:"}}).ok());

  StartupLinks links = account_startup_links();
  link_p2p(links);
  // Both sets of links are installed before start_shell assembles the app.
  set_startup_links(std::move(links));
  auto host = testing::start_shell();
  ASSERT_TRUE(host);

  auto connected = host->call("gw_connect_p2p", {{"hostId", host_id}}, wait_limit);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(connected->ok) << connected->text;
  EXPECT_EQ(connected->text, "null");
  auto echoed = host->call("gw_request", {{"hostId", host_id}, {"method", "test.echo"}, {"params", {{"over", "relay"}}}},
                           wait_limit);
  ASSERT_TRUE(echoed);
  EXPECT_TRUE(echoed->ok) << echoed->text;
  EXPECT_EQ(echoed->value, (json{{"over", "relay"}}));

  // An id that is in no pairing entry, unlike p2p:broken below, so the two refusals take different
  // paths and give different messages under the same type, transport.
  const std::string unknown = "p2p:" + std::string(64, 'a');
  auto refused = host->call("gw_connect_p2p", {{"hostId", unknown}}, wait_limit);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->value,
            (json{{"message",
                   "this machine isn't paired on this device or in your account's machines; pair it again, or sign in "
                   "to the account it is linked to"},
                  {"type", "transport"}}));
  auto broken = host->call("gw_connect_p2p", {{"hostId", "p2p:broken"}}, wait_limit);
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->ok);
  EXPECT_EQ(broken->value["type"], "transport");
  EXPECT_TRUE(broken->value["message"].get<std::string>().starts_with("bad pairing payload: ")) << broken->text;

  // The host goes first, so that it no longer runs when the effects and the backend state are
  // cleared.
  host.reset();
  set_backend_effects({});
  detail::reset_backend_for_tests();
}

}  // namespace
}  // namespace palv::shell
