#pragma once
// The Slack Web API client: one form-encoded POST per call to "<origin>/api/<method>" with a
// bearer token, and the judgement of Slack's reply into the reply object or a SlackError with
// the user's sentence. No retries and no paging here: callers decide.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "core/result.hpp"

namespace palv {
class Runtime;
}

namespace palv::integrations {

enum class SlackErrorCode { not_connected, unauthorized, missing_scope, not_found, wrong_workspace, network, other };

struct SlackError {
  SlackErrorCode code = SlackErrorCode::other;
  std::string message{};
  bool operator==(const SlackError&) const = default;
};

std::string_view slack_error_code_name(SlackErrorCode code) noexcept;
// {"code":...,"message":...}, compact.
std::string serialize_slack_error(const SlackError& error);

using SlackParams = std::vector<std::pair<std::string, std::string>>;
using SlackReply = Result<nlohmann::json, SlackError>;

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex); a blank is %20, never "+".
std::string form_urlencode(std::string_view text);
// key=value pairs in the given order, joined with "&".
std::string slack_form_body(const SlackParams& params);

// The Retry-After value: whole seconds, or nothing for a missing, non-ASCII or non-numeric
// header (an HTTP date, a fraction, a negative number, an overflow).
std::optional<std::uint64_t> slack_retry_after(std::optional<std::string_view> header);
SlackError slack_rate_limit_error(std::optional<std::uint64_t> retry_after);
SlackError slack_transport_error(const HttpError& error);
// The reply object when Slack said ok, else the error its status, error name and body mean.
SlackReply slack_reply_error(std::string_view method, int status, std::optional<std::uint64_t> retry_after,
                             std::string_view body);

// One call of a Web API method with `token` (sent unchanged; a token with a control character
// is refused before anything is sent). Any task; calls may run at once.
asio::awaitable<SlackReply> slack_api_call(Runtime& runtime, std::string token, std::string method,
                                           SlackParams params);

}  // namespace palv::integrations
