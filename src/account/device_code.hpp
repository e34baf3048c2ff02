#pragma once
// The side of the OAuth device authorization grant (RFC 8628) that talks to no one:
// the request bodies, the device-code answer, the user code as shown, and what one answer of
// the token endpoint means for the poll.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.hpp"
#include "core/result.hpp"

namespace palv::account {

inline constexpr std::string_view device_client_id = "palvenor-app";
inline constexpr std::string_view device_grant_type = "urn:ietf:params:oauth:grant-type:device_code";

inline constexpr std::string_view denied_text = "The sign-in was denied in the browser.";
inline constexpr std::string_view expired_text = "The code expired before it was confirmed.";

// Keeps ASCII letters and digits (letters upper-cased); exactly 8 of them are shown as
// XXXX-XXXX, any other number as they are.
std::string format_user_code(std::string_view code);

struct DeviceCodeReply {
  std::string device_code{};
  std::string user_code{};
  std::string verification_uri{};
  std::optional<std::string> verification_uri_complete{};
  std::uint64_t expires_in = 0;
  std::optional<std::uint64_t> interval{};

  // verification_uri_complete when present, else verification_uri.
  const std::string& verification_url() const {
    return verification_uri_complete ? *verification_uri_complete : verification_uri;
  }
};

Result<DeviceCodeReply> parse_device_code_reply(std::string_view body);

// The pause between token requests: `interval` when present and not 0; 1 for 0; 5 without.
std::uint64_t poll_interval_secs(std::optional<std::uint64_t> interval) noexcept;

// Unix milliseconds at which a code issued at `now_ms` with `expires_in` seconds expires
// (saturating).
std::int64_t code_expiry_ms(std::int64_t now_ms, std::uint64_t expires_in) noexcept;

// {"client_id":"palvenor-app"}
std::string device_code_request_body();
// {"client_id":...,"device_code":...,"grant_type":...}
std::string token_request_body(std::string_view device_code);

// The text of a refused device-code request: "<host> refused the sign-in request (<detail>)".
std::string begin_refusal_text(std::string_view origin, const HttpResponse& response);

struct TokenPollOutcome {
  enum class Kind { pending, slow_down, retry, granted, ended };
  Kind kind = Kind::pending;
  // retry: the failure text; granted: the access token; ended: the text for the user.
  std::string text{};
};

// What one answer (or failure) of the token endpoint at `origin` means.
TokenPollOutcome classify_token_answer(std::string_view origin,
                                       const Result<HttpResponse, HttpError>& answer);

}  // namespace palv::account
