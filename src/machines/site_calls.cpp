/*
 * Normalises a code as a person typed it, then posts it to the site under the session's bearer
 * token. The site's judgement comes back as a Status, with each failure turned into text for the
 * user.
 */
#include "machines/site_calls.hpp"

#include "account/site_api.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace palv::machines {

namespace {

constexpr std::string_view unknown_code_text =
    "That code is unknown or has expired; run `gw login` again for a new one";

}  // namespace

std::string format_approval_code(std::string_view code) {
  std::string kept;
  // Separators and other characters are dropped rather than refused: "ab12 cd-34" is kept as
  // AB12CD34 and returned as AB12-CD34.
  for (char c : code) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
      kept += c;
    } else if (c >= 'a' && c <= 'z') {
      kept += static_cast<char>(c - 'a' + 'A');
    }
  }
  // Any other length passes through without a dash, so "abc-12" becomes ABC12 and it is left to
  // the site to refuse it.
  if (kept.size() == 8) return kept.substr(0, 4) + "-" + kept.substr(4);
  return kept;
}

asio::awaitable<Status> approve_device_code(const account::AccountManager& account,
                                            account::SessionCredentials session, std::string code) {
  nlohmann::ordered_json body;
  body["user_code"] = format_approval_code(code);
  HttpRequest request{.method = "POST", .url = session.site_origin + "/api/machines/approve"};
  request.headers.push_back(account::bearer_header(session.token));
  request.headers.push_back({.name = "Content-Type", .value = "application/json"});
  request.body = dump_json(body);
  auto answer = co_await account.site_client().send(std::move(request));
  if (!answer) co_return err(account::describe_http_error(session.site_origin, answer.error()));
  if (answer->is_success()) co_return Status{};
  // Tested ahead of the general error text, since here a 404 speaks about the code and not about
  // the address.
  if (answer->status == 404) co_return err(std::string(unknown_code_text));
  co_return err(account::site_error_text(answer.value(), session.site_origin));
}

}  // namespace palv::machines
