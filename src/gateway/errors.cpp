/*
 * Turns a gateway error into a tagged JSON object for the page or a sentence for people. Both
 * functions visit the same variant with one lambda per alternative, so an alternative added to
 * GwError does not compile until each has a case for it.
 */
#include "gateway/errors.hpp"

namespace palv::gateway {
namespace {

// Joins the lambdas into one callable and brings every operator() into a single overload set, from
// which std::visit picks by the alternative's type.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// Both branches are wrapped in json because the conditional operator needs a common type. An
// absent text becomes null, so its key stays in the object.
nlohmann::json optional_text(const std::optional<std::string>& t) {
  return t ? nlohmann::json(*t) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json gw_error_to_value(const GwError& error) {
  using nlohmann::json;
  // Each inner pair starts with a string, which makes nlohmann build an object, not an array. Its
  // default map sorts the keys, so the order written here does not matter.
  return std::visit(
      overloaded{
          [](const GwNotConnected& e) { return json{{"type", "not_connected"}, {"host_id", e.host_id}}; },
          [](const GwTransport& e) { return json{{"type", "transport"}, {"message", e.message}}; },
          [](const GwRpc& e) {
            return json{{"type", "rpc"}, {"code", e.code}, {"message", e.message}};
          },
          [](const GwProtocolMismatch& e) {
            return json{{"type", "protocol_mismatch"}, {"client", e.client}, {"gateway", e.gateway}};
          },
          [](const GwTimeout& e) {
            return json{{"type", "timeout"}, {"host_id", e.host_id}, {"ms", e.ms}};
          },
          [](const GwIncompatible& e) {
            return json{{"type", "incompatible"},
                        {"gateway", optional_text(e.gateway)},
                        {"expected", optional_text(e.expected)}};
          },
      },
      error);
}

std::string gw_error_display(const GwError& error) {
  return std::visit(
      overloaded{
          [](const GwNotConnected& e) { return "not connected to host `" + e.host_id + "`"; },
          [](const GwTransport& e) { return "transport error: " + e.message; },
          [](const GwRpc& e) {
            return "gateway error " + std::to_string(e.code) + ": " + e.message;
          },
          [](const GwProtocolMismatch& e) {
            return "protocol mismatch: client speaks " + std::to_string(e.client) +
                   ", gateway speaks " + std::to_string(e.gateway);
          },
          [](const GwTimeout& e) {
            return "request to host `" + e.host_id + "` timed out after " + std::to_string(e.ms) +
                   "ms";
          },
          [](const GwIncompatible& e) {
            return "gateway is incompatible (gateway " + e.gateway.value_or("unknown") +
                   ", app expects " + e.expected.value_or("unknown") + ")";
          },
      },
      error);
}

}  // namespace palv::gateway
