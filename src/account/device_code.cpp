/*
 * Builds the request bodies of the device-code sign-in and interprets the site's answers. The
 * parsed reply to the first request supplies the code to show and the raw times, which
 * poll_interval_secs and code_expiry_ms turn into the poll's pace and its deadline. Each later
 * token answer is then sorted into an outcome that tells the poll whether to go on, slow down or
 * stop. Nothing here sends a request or keeps state between calls.
 */
#include "account/device_code.hpp"

#include <limits>

#include "account/account_file.hpp"
#include "account/site_api.hpp"
#include "core/json.hpp"

namespace palv::account {

namespace {

using Json = nlohmann::json;

Result<std::string> required_string(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return err(std::string("\"") + key + "\" is missing or not a string");
  }
  return it->get<std::string>();
}

// Absent and null give none; anything but a non-negative integer is an error.
Result<std::optional<std::uint64_t>> optional_unsigned(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::uint64_t>{};
  // The JSON parser stores a non-negative integer literal as unsigned, so 5 passes while -5, 5.0
  // and "5" are errors.
  if (!it->is_number_unsigned()) {
    return err(std::string("\"") + key + "\" is not a non-negative integer");
  }
  return std::optional<std::uint64_t>{it->get<std::uint64_t>()};
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// Normalises the code for display: "abcd 1234" is reduced to "ABCD1234" and shown as "ABCD-1234".
// A code that does not keep exactly eight characters is returned without a dash, so "abc-12" gives
// "ABC12".
std::string format_user_code(std::string_view code) {
  std::string kept;
  for (unsigned char c : code) {
    if (!is_ascii_alnum(c)) continue;
    kept.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  }
  if (kept.size() == 8) return kept.substr(0, 4) + "-" + kept.substr(4);
  return kept;
}

Result<DeviceCodeReply> parse_device_code_reply(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) return err("the answer is not JSON: " + parsed.error().text());
  if (!parsed->is_object()) return err("the answer is not an object");
  DeviceCodeReply reply;
  // The first of the three required strings that is missing or of another type ends the parse,
  // with an error that names its key.
  for (auto [key, field] : {std::pair{"device_code", &reply.device_code},
                            std::pair{"user_code", &reply.user_code},
                            std::pair{"verification_uri", &reply.verification_uri}}) {
    auto value = required_string(*parsed, key);
    if (!value) return err(value.error());
    *field = std::move(value).value();
  }
  auto complete = parsed->find("verification_uri_complete");
  // Absent and null both leave the field at its default; only a value of another type fails the
  // whole reply.
  if (complete != parsed->end() && !complete->is_null()) {
    if (!complete->is_string()) return err("\"verification_uri_complete\" is not a string");
    reply.verification_uri_complete = complete->get<std::string>();
  }
  auto expires = optional_unsigned(*parsed, "expires_in");
  if (!expires) return err(expires.error());
  // Unlike the interval, the lifetime has no fallback, so null is refused just as a missing key
  // is.
  if (!expires.value()) return err("\"expires_in\" is missing");
  reply.expires_in = *expires.value();
  auto interval = optional_unsigned(*parsed, "interval");
  if (!interval) return err(interval.error());
  reply.interval = interval.value();
  return reply;
}

// Without an interval the wait is 5 seconds, the default of the device authorization standard (RFC
// 8628). Zero is raised to 1 so that the poll cannot run without a pause.
std::uint64_t poll_interval_secs(std::optional<std::uint64_t> interval) noexcept {
  if (!interval) return 5;
  return *interval == 0 ? 1 : *interval;
}

std::int64_t code_expiry_ms(std::int64_t now_ms, std::uint64_t expires_in) noexcept {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  // Checked before the multiplication, which would otherwise overflow; such a lifetime becomes the
  // largest time instead.
  if (expires_in > static_cast<std::uint64_t>(max / 1000)) return max;
  const auto lifetime = static_cast<std::int64_t>(expires_in) * 1000;
  // Comparing against max - lifetime keeps the test itself from overflowing. With now_ms 1000 and
  // expires_in 900 the result is 901000.
  return now_ms > max - lifetime ? max : now_ms + lifetime;
}

std::string device_code_request_body() {
  Json body = {{"client_id", device_client_id}};
  return dump_json(body);
}

std::string token_request_body(std::string_view device_code) {
  Json body = {{"client_id", device_client_id},
               {"device_code", device_code},
               {"grant_type", device_grant_type}};
  return dump_json(body);
}

std::string begin_refusal_text(std::string_view origin, const HttpResponse& response) {
  // The site's own error code is preferred; the status text stands in when the body yields none.
  std::string detail = read_error_code(response.body).value_or(status_text(response.status));
  return site_host(origin) + " refused the sign-in request (" + detail + ")";
}

// A request that got no answer, or a success whose body cannot be used, is worth another try and
// carries a text saying why. For other answers the error code decides, and a code not named below
// ends the sign-in.
TokenPollOutcome classify_token_answer(std::string_view origin,
                                       const Result<HttpResponse, HttpError>& answer) {
  using Kind = TokenPollOutcome::Kind;
  if (!answer) return {Kind::retry, describe_http_error(origin, answer.error())};
  const HttpResponse& response = answer.value();
  if (response.is_success()) {
    auto parsed = parse_json(response.body);
    if (!parsed) return {Kind::retry, describe_failure(origin, "the answer is not JSON: " + parsed.error().text())};
    // For a non-object, end() is only a placeholder; the is_object test below comes first and
    // turns it into a retry.
    auto token = parsed->is_object() ? parsed->find("access_token") : parsed->end();
    if (!parsed->is_object() || token == parsed->end() || !token->is_string()) {
      return {Kind::retry, describe_failure(origin, "the answer has no \"access_token\"")};
    }
    std::string value = token->get<std::string>();
    // Checked before granting, so a granted outcome only ever carries a token that passed
    // is_usable_token.
    if (!is_usable_token(value)) {
      return {Kind::retry, describe_failure(origin, "the answer's \"access_token\" is not usable")};
    }
    return {Kind::granted, std::move(value)};
  }
  const std::string code = read_error_code(response.body).value_or(status_text(response.status));
  if (code == "authorization_pending") return {Kind::pending, {}};
  if (code == "slow_down") return {Kind::slow_down, {}};
  if (code == "access_denied") return {Kind::ended, std::string(denied_text)};
  if (code == "expired_token") return {Kind::ended, std::string(expired_text)};
  return {Kind::ended, site_host(origin) + " ended the sign-in (" + code + ")."};
}

}  // namespace palv::account
