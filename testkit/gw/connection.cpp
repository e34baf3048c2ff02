// The connection's own methods: the handshake, authentication and the test helpers.
#include "gw/methods.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace palv::testkit::gw {

namespace {

constexpr int protocol_version = 1;
// 256 shifted left by 10 is 262144 bytes.
constexpr std::size_t default_stream_bytes = 256u << 10;


}  // namespace

namespace connection_methods {

asio::awaitable<json> hello(Call& call) {
  json result{{"protocol", protocol_version},
              {"gateway_version", call.gw.link().version()},
              {"gateway_platform", PALV_STANDIN_PLATFORM}};
  // Merged after the defaults are filled in, so a scenario can shape the handshake reply.
  merge_members(result, member_object(call.gw.link().scenario(), "hello"));
  co_return result;
}

// A token is looked at first, so when both members are given, account is ignored.
asio::awaitable<json> auth(Call& call) {
  json auth = member_object(call.gw.link().scenario(), "auth");
  const json& params = call.params;
  if (auto token = params.find("token"); token != params.end()) {
    // The scenario's token, else the one this gw's pairing string carries.
    auto want = auth.find("token");
    const auto& paired = call.gw.settings().pairing_token;
    if (want != auth.end() && *want != *token) throw failure(-32000, "authentication failed");
    // The pairing token counts only when the scenario names none. The type is tested before get,
    // which would throw on a value that is not a string.
    if (want == auth.end() && paired && (!token->is_string() || token->get<std::string>() != *paired)) {
      throw failure(-32000, "authentication failed");
    }
    co_return json{{"ok", true}};
  }
  if (params.value("account", false)) {
    // Only the two modes below fail; any other value, like the default, succeeds.
    std::string mode = auth.value("account", "ok");
    if (mode == "not_linked") throw failure(-32002, "this machine is linked to another account");
    if (mode == "check_failed") throw failure(-32003, "could not check the account");
    co_return json{{"ok", true}};
  }
  throw invalid_params("expected `token` or `account`");
}

asio::awaitable<json> test_echo(Call& call) { co_return call.params; }

asio::awaitable<json> test_wait(Call& call) {
  asio::steady_timer timer(call.gw.io());
  timer.expires_after(std::chrono::milliseconds(call.params["ms"].get<std::uint64_t>()));
  // The error comes back as a value, so a cancelled timer ends the wait without throwing. The
  // reply repeats the requested time, not a measured one.
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return json{{"waited_ms", call.params["ms"]}};
}

// Builds the whole block in memory and returns it as one result.
asio::awaitable<json> test_stream(Call& call) {
  std::size_t bytes = call.params.value("bytes", default_stream_bytes);
  co_return json{{"data", std::string(bytes, 'x')}};
}

}  // namespace connection_methods

}  // namespace palv::testkit::gw
