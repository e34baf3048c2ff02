#pragma once
// The Linear GraphQL client: one POST of {query, variables} to "<origin>/graphql" with the API
// key as the Authorization value, and the judgement of the reply into its data or a
// LinearError with the user's sentence. No retries.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "core/result.hpp"

namespace palv {
class Runtime;
}

namespace palv::integrations {

enum class LinearErrorCode { not_connected, unauthorized, not_found, network, other };

struct LinearError {
  LinearErrorCode code = LinearErrorCode::other;
  std::string message{};
  bool operator==(const LinearError&) const = default;
};

using LinearReply = Result<nlohmann::json, LinearError>;

std::string_view linear_error_code_name(LinearErrorCode code) noexcept;
// {"code":...,"message":...}, compact.
std::string serialize_linear_error(const LinearError& error);

LinearReply linear_reply_error(std::uint16_t status, std::string_view body);
LinearError linear_transport_error(const HttpError& error);

// One query. `key` is sent as it is; one with a control character is refused before anything
// is sent. Any task; calls may run at once.
asio::awaitable<LinearReply> linear_graphql(Runtime& runtime, std::string key, std::string query,
                                            nlohmann::json variables);

}  // namespace palv::integrations
