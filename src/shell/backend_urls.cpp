/*
 * Turns configured URL text into the one spelling that is stored and compared, or into an error
 * that starts with the caller's label. check_relay_url cuts its text with split_relay_urls and
 * passes each piece through check_site_url, so a relay URL obeys the same rules as the site
 * origin. The functions keep no state between calls.
 */
#include "shell/backend_urls.hpp"

#include "core/text.hpp"
#include "core/url.hpp"

namespace palv::shell {
namespace {

constexpr std::string_view example_origin = "https://example.com";

}  // namespace

std::vector<std::string> split_relay_urls(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Runs one step past the last character so that the final piece is emitted too: "a, b" gives "a"
  // at the comma, nothing at the space, and "b" at the end.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool at_end = i == text.size();
    if (at_end || text[i] == ',' || text[i] == ' ' || text[i] == '\t' || text[i] == '\n') {
      if (i > start) out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

Result<std::string> check_site_url(std::string_view label, std::string_view text) {
  const std::string l(label);
  const std::string_view trimmed = trim_white_space(text);
  auto parsed = Url::parse(trimmed);
  if (!parsed) return err(l + " is not a URL: " + std::string(trimmed));
  const Url& url = parsed.value();

  const auto& host = url.host();
  const bool local = host && (*host == "localhost" || *host == "127.0.0.1" || *host == "::1" ||
                              *host == "[::1]");
  if (url.scheme() == "http") {
    if (!local) return err(l + " must use https (http only for localhost)");
  } else if (url.scheme() != "https") {
    return err(l + " must be an https URL");
  }
  if (!host || host->empty() || !url.username().empty() || !url.password().empty()) {
    return err(l + " needs a host and no user name");
  }
  // A bare origin parses with the path "/", so that path passes while "/app" is refused.
  if (url.path() != "/" || url.query() || url.fragment()) {
    return err(l + " must be just the scheme and host, like " + std::string(example_origin));
  }
  std::string out = url.href();
  while (!out.empty() && out.back() == '/') out.pop_back();
  // Comma and white space are outside this set, so checked URLs can be joined with "," and split
  // again unchanged.
  for (char c : out) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == ':' || c == '/' || c == '[' || c == ']';
    if (!ok) return err(l + " has characters a host name cannot");
  }
  return out;
}

Result<std::string> check_relay_url(std::string_view label, std::string_view text) {
  std::vector<std::string> kept;
  for (const auto& piece : split_relay_urls(text)) {
    auto checked = check_site_url(label, piece);
    if (!checked) return err(std::move(checked).error());
    bool seen = false;
    for (const auto& k : kept) seen = seen || k == checked.value();
    if (!seen) kept.push_back(std::move(checked).value());
  }
  if (kept.empty()) return err(std::string(label) + " is empty");
  std::string joined;
  for (const auto& k : kept) {
    if (!joined.empty()) joined += ',';
    joined += k;
  }
  return joined;
}

std::string url_host(std::string_view url) {
  const auto scheme_end = url.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

}  // namespace palv::shell
