/*
 * Links or unlinks two gateways by running pairs of requests, one to each host, in stages.
 * collab_link first fetches both pairings; unlinking then sends the two removals, while linking
 * mints a token on each host and hands it to the other. Each request is a coroutine giving a Step,
 * and run_stage joins two of them into both values or one failure text. A later stage is built
 * from the values of earlier ones, so the stages can't be reordered.
 */
#include "machines/collab_link.hpp"

#include <array>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/data_dir.hpp"
#include "gateway/manager.hpp"
#include "gateway/request.hpp"
#include "machines/pairing.hpp"
#include "machines/pairings.hpp"

namespace palv::machines {

namespace {

using Json = nlohmann::json;

// One request of a stage: its value, or the text that ends the command. Default-constructible,
// as the completion of a spawned coroutine must be.
template <typename T>
struct Step {
  // Success is decided by this value alone, so a failure with an empty text still counts as a
  // failure.
  std::optional<T> value;
  std::string failure;
  bool ok() const noexcept { return value.has_value(); }
};
template <typename T>
Step<T> failed_step(std::string text) {
  return Step<T>{std::nullopt, std::move(text)};
}
using Sent = std::monostate;

// Cancels the other request of a stage as soon as one request fails.
struct CancelOnFailure {
  // Asked as each request ends. A thrown exception is tested first, because the step beside it is
  // then only default-constructed.
  template <typename T>
  asio::cancellation_type_t operator()(const std::exception_ptr& thrown, const Step<T>& step) const {
    return thrown || !step.ok() ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

template <typename A, typename B>
struct StageResult {
  // Holds both values or neither; a stage that half succeeded reports only its failure.
  std::optional<std::pair<A, B>> values;
  std::string failure;
};

// Both requests at once. The first failure in completion order ends the stage; the other
// request is abandoned and whatever it then gives is ignored.
template <typename A, typename B>
asio::awaitable<StageResult<A, B>> run_stage(asio::awaitable<Step<A>> first, asio::awaitable<Step<B>> second) {
  // Both requests run on the caller's executor. With a strand there, their completions and the
  // cancellation don't overlap.
  auto executor = co_await asio::this_coro::executor;
  // co_spawn itself: the group takes both ends, deferred.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(first), asio::experimental::deferred),
      asio::co_spawn(executor, std::move(second), asio::experimental::deferred));
  const CancelOnFailure condition;
  // The wait ends only when both requests have completed, even after a cancellation, so neither
  // outlives the stage.
  auto done = co_await group.async_wait(condition, asio::use_awaitable);
  // The result holds the completion order, then the exception and step of the first request
  // (elements 1 and 2) and of the second (3 and 4).
  const std::array<std::size_t, 2> order = std::get<0>(done);
  // Going in completion order reports the real cause rather than the cancellation it set off. If
  // the second request fails first, the order is {1, 0}, and elements 3 and 4 are looked at before
  // 1 and 2.
  for (const std::size_t index : order) {
    const std::exception_ptr& thrown = index == 0 ? std::get<1>(done) : std::get<3>(done);
    if (thrown) std::rethrow_exception(thrown);
    const std::string& failure = index == 0 ? std::get<2>(done).failure : std::get<4>(done).failure;
    const bool ok = index == 0 ? std::get<2>(done).ok() : std::get<4>(done).ok();
    if (!ok) co_return StageResult<A, B>{std::nullopt, failure};
  }
  // Reached only when both steps are ok, so both values are there to be moved out.
  co_return StageResult<A, B>{std::pair<A, B>(std::move(*std::get<2>(done).value), std::move(*std::get<4>(done).value)),
                              {}};
}

// The strings are taken by value because the coroutine starts later, when run_stage spawns it; the
// manager is a reference and must outlive the call.
asio::awaitable<Step<CollabPairing>> fetch_collab_pairing(gateway::GatewayManager& gateways,
                                                          std::filesystem::path pairings_file, std::string host_id) {
  auto reply = co_await gateway::gateway_request(gateways, host_id, "collab.pairing", Json::object(), std::nullopt);
  if (!reply) co_return failed_step<CollabPairing>(gw_error_text(host_id, reply.error()));
  auto read = read_collab_pairing(reply.value());
  if (!read) {
    // A malformed answer is wrapped as a transport error, so gw_error_text shows its display text
    // instead of the form used for a gateway's own error reply.
    const gateway::GwError bad = gateway::GwTransport{"bad collab.pairing answer: " + read.error()};
    co_return failed_step<CollabPairing>(gw_error_text(host_id, bad));
  }
  CollabPairing pairing = std::move(read).value();
  // The saved string must replace the gateway's before the token is blanked; the other way round,
  // a saved token would go to the other machine.
  if (auto saved = saved_pairing(pairings_file, host_id)) pairing.pairing = std::move(*saved);
  auto blanked = blank_pairing_token(pairing.pairing);
  // If the token can't be blanked the stage fails, so the pairing string is not passed on with it.
  if (!blanked) co_return failed_step<CollabPairing>(std::move(blanked).error());
  pairing.pairing = std::move(blanked).value();
  co_return Step<CollabPairing>{std::move(pairing), {}};
}

// The token is minted by host_id for the peer, so the peer's identity goes into the request.
asio::awaitable<Step<std::string>> mint_collab_token(gateway::GatewayManager& gateways, std::string host_id,
                                                     CollabPairing peer) {
  Json params{{"machine", std::move(peer.machine)}, {"machine_name", std::move(peer.machine_name)}};
  auto reply = co_await gateway::gateway_request(gateways, host_id, "collab.mint_token", std::move(params), std::nullopt);
  if (!reply) co_return failed_step<std::string>(gw_error_text(host_id, reply.error()));
  const Json& result = reply.value();
  // The checks run in this order because contains() is false for anything but an object, and
  // reading a missing key of a const object with [] is undefined.
  if (!result.is_object() || !result.contains("token") || !result["token"].is_string()) {
    const gateway::GwError bad = gateway::GwTransport{"bad collab.mint_token answer"};
    co_return failed_step<std::string>(gw_error_text(host_id, bad));
  }
  co_return Step<std::string>{result["token"].get<std::string>(), {}};
}

asio::awaitable<Step<Sent>> send_collab_link(gateway::GatewayManager& gateways, std::string host_id,
                                             std::string method, Json params) {
  auto reply = co_await gateway::gateway_request(gateways, host_id, std::move(method), std::move(params), std::nullopt);
  if (!reply) co_return failed_step<Sent>(gw_error_text(host_id, reply.error()));
  // Only the fact that the gateway answered without an error counts; the content of its answer is
  // not read.
  co_return Step<Sent>{Sent{}, {}};
}

}  // namespace

// The token has to be one minted by the peer's own gateway, since it travels with the peer's
// identity and pairing string.
Json collab_link_params(const CollabPairing& peer, std::string token) {
  return Json{{"machine", peer.machine},
              {"machine_name", peer.machine_name},
              {"pairing", peer.pairing},
              {"token", std::move(token)}};
}

std::string gw_error_text(std::string_view host_id, const gateway::GwError& error) {
  if (const auto* rpc = std::get_if<gateway::GwRpc>(&error)) return std::string(host_id) + ": " + rpc->message;
  return gateway::gw_error_display(error);
}

asio::awaitable<Status> collab_link(gateway::GatewayManager& gateways, std::filesystem::path pairings_file,
                                    std::string host_a, std::string host_b, bool on) {
  // Compares the ids as plain text, before a request is sent.
  if (host_a == host_b) co_return err(std::string(linked_to_itself_text));

  // Creating these coroutines sends nothing yet; run_stage starts both together.
  auto fetch_a = fetch_collab_pairing(gateways, pairings_file, host_a);
  auto fetch_b = fetch_collab_pairing(gateways, pairings_file, host_b);
  auto pairings = co_await run_stage(std::move(fetch_a), std::move(fetch_b));
  if (!pairings.values) co_return err(std::move(pairings.failure));
  // These refer into pairings, which lives in this coroutine's frame and so stays valid across the
  // later waits.
  const CollabPairing& a = pairings.values->first;
  const CollabPairing& b = pairings.values->second;

  // Each gateway is told to drop the other's machine, which is why unlinking also needs the
  // fetched pairings, though no tokens.
  if (!on) {
    Json remove_b{{"machine", b.machine}};
    Json remove_a{{"machine", a.machine}};
    auto tell_a = send_collab_link(gateways, host_a, "collab.remove_link", std::move(remove_b));
    auto tell_b = send_collab_link(gateways, host_b, "collab.remove_link", std::move(remove_a));
    auto removed = co_await run_stage(std::move(tell_a), std::move(tell_b));
    if (!removed.values) co_return err(std::move(removed.failure));
    co_return Status{};
  }

  // host_a issues a token to b, host_b one to a.
  auto mint_on_a = mint_collab_token(gateways, host_a, b);
  auto mint_on_b = mint_collab_token(gateways, host_b, a);
  auto tokens = co_await run_stage(std::move(mint_on_a), std::move(mint_on_b));
  if (!tokens.values) co_return err(std::move(tokens.failure));

  // The tokens cross over: the second was minted on host_b, so it joins b's data and goes to
  // host_a; the first, minted on host_a, goes to host_b with a's data.
  Json link_to_b = collab_link_params(b, std::move(tokens.values->second));
  Json link_to_a = collab_link_params(a, std::move(tokens.values->first));
  auto tell_a = send_collab_link(gateways, host_a, "collab.set_link", std::move(link_to_b));
  auto tell_b = send_collab_link(gateways, host_b, "collab.set_link", std::move(link_to_a));
  auto linked = co_await run_stage(std::move(tell_a), std::move(tell_b));
  if (!linked.values) co_return err(std::move(linked.failure));
  co_return Status{};
}

asio::awaitable<void> collab_link_command(fw::CommandRequest& call) {
  std::string host_a = std::move(call.arg<std::string>("hostA")).value();
  std::string host_b = std::move(call.arg<std::string>("hostB")).value();
  const bool on = call.arg<bool>("on").value();
  auto& gateways = call.app().state<gateway::GatewayManager>();
  auto done = co_await collab_link(gateways, pairings_path(data_dir()), std::move(host_a), std::move(host_b), on);
  if (!done) {
    // Returning here keeps the command to a single answer, rejected or resolved.
    call.reject(Json(done.error()));
    co_return;
  }
  call.resolve(Json(nullptr));
}

}  // namespace palv::machines
