/*
 * Downloads a gw release archive over https, checks its minisign signature and returns the
 * archive's SHA-256 digest. download_gw_release fetches the archive and then its signature through
 * fetch_capped, which follows redirects itself so that each hop can be checked, and passes both to
 * verify_gw_release_signature. The digest is computed only after that check has passed, so a
 * caller holding one knows that the archive was signed. gw_target_for_uname stands apart and names
 * the build that fits a machine.
 */
#include "hosts/release.hpp"

#include <utility>

#include "core/logging.hpp"
#include "core/minisign.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "hosts/provision_log_target.hpp"

#ifndef PALV_VERSION
#error "PALV_VERSION must be defined by the build"
#endif

namespace palv::hosts {
namespace {

// Other 3xx codes, such as 304, are not followed and end as a failed download.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute URL a Location header points to from `base` (an absolute URL, an absolute
// path, or a path relative to the base's folder); none when it cannot be formed.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return std::string(location);
  auto parsed = Url::parse(base);
  if (!parsed || !parsed.value().host()) return std::nullopt;
  const Url& url = parsed.value();
  std::string origin = std::string(url.scheme()) + "://" + *url.host();
  if (url.port()) origin += ":" + std::to_string(*url.port());
  if (location.starts_with("//")) return std::string(url.scheme()) + ":" + std::string(location);
  if (location.starts_with("/")) return origin + std::string(location);
  std::string_view path = url.path();
  path = path.substr(0, path.rfind('/') + 1);
  return origin + std::string(path) + std::string(location);
}

}  // namespace

// Expects system and machine separated by one space, as `uname -sm` prints them. Linux is accepted
// with either name for 64-bit ARM. Any other text gives no target, meaning that there is no
// release for that platform.
std::optional<std::string> gw_target_for_uname(std::string_view uname_sm) {
  const std::string_view text = trim_white_space(uname_sm);
  if (text == "Linux x86_64") return "x86_64-unknown-linux-musl";
  if (text == "Linux aarch64" || text == "Linux arm64") return "aarch64-unknown-linux-musl";
  if (text == "Darwin x86_64") return "x86_64-apple-darwin";
  if (text == "Darwin arm64") return "aarch64-apple-darwin";
  return std::nullopt;
}

asio::awaitable<Result<std::optional<std::string>, std::string>> fetch_capped(
    const HttpClient& client, std::string url, std::size_t cap, bool missing_is_none) {
  // Only `current` moves along the redirects; error texts keep naming the URL that was asked for.
  // An empty optional is returned only for a 404 with missing_is_none set, so a caller that passes
  // false may use the value of a success without testing it.
  std::string current = url;
  for (int hop = 0;; ++hop) {
    HttpRequest request;
    request.url = current;
    request.max_body_bytes = cap;
    auto sent = co_await client.send(std::move(request));
    if (!sent) {
      const HttpError& e = sent.error();
      if (e.kind == HttpErrorKind::too_large) {
        co_return Err{url + " is larger than " + std::to_string(cap) + " bytes \u2014 refusing"};
      }
      co_return Err{"could not download " + url + ": " + e.text()};
    }
    HttpResponse response = std::move(sent).value();
    // A redirect status without a Location header falls through and is reported below as an HTTP
    // error.
    if (is_redirect(response.status) && response.header("Location")) {
      // A release host may hand the file to another https host; never to a plain one.
      if (hop >= gw_download_max_redirects)
        co_return Err{"could not download " + url + ": too many redirects"};
      auto next = resolve_location(current, trim_white_space(*response.header("Location")));
      if (!next)
        co_return Err{"could not download " + url + ": the redirect's Location is not a URL"};
      // Tested on the resolved URL, so relative and absolute locations pass through the same
      // check.
      if (!next->starts_with("https://")) {
        co_return Err{"could not download " + url +
                      ": redirected to a URL that is not https \u2014 refusing"};
      }
      current = std::move(*next);
      continue;
    }
    if (missing_is_none && response.status == 404) co_return std::optional<std::string>{};
    if (!response.is_success()) {
      co_return Err{"could not download " + url + ": HTTP " + status_text(response.status) +
                    " \u2014 check that the release exists"};
    }
    co_return std::optional<std::string>{std::move(response.body)};
  }
}

Status verify_gw_release_signature(std::string_view url, std::string_view archive,
                                   const std::optional<std::string>& signature,
                                   std::string_view pubkey,
                                   const minisign::SignedSubject& subject) {
  const std::string u(url);
  if (!signature) {
    return err(u + " has no signature \u2014 refusing (this app only installs signed gw releases)");
  }
  auto key = minisign::parse_public_key(pubkey);
  if (!key)
    return err("this build's GW_UPDATE_PUBKEY is not a minisign public key: " +
               key.error().message);
  auto parsed = minisign::parse_signature(*signature);
  if (!parsed)
    return err("the signature for " + u +
               " is not a minisign signature: " + parsed.error().message);
  // The signature is checked over the archive's bytes first, and what it names is compared with
  // the expected subject after that. The second step matters because a genuine signature for a
  // different archive or version would pass the first.
  auto ok = minisign::verify(key.value(), parsed.value(), archive);
  if (ok) ok = minisign::check_named_subject(parsed.value(), subject);
  if (!ok) return err("signature check failed for " + u + ": " + ok.error().message + " \u2014 refusing");
  return {};
}

asio::awaitable<Result<std::string, HostError>> download_gw_release(
    Runtime& runtime, std::string url, ReleaseDownloadOptions options) {
  if (!url.starts_with("https://"))
    co_return Err{host_error(url + " is not an https:// URL \u2014 refusing")};
  HttpClientOptions client_options;
  client_options.user_agent = std::string("Palvenor/") + PALV_VERSION;
  client_options.timeout = options.timeout;
  // This is the client's general limit; each request sets its own, so the signature is held to
  // signature_cap.
  client_options.max_body_bytes = options.archive_cap;
  client_options.https_only = true;
  client_options.ca_file = options.ca_file;
  auto client = HttpClient::create(runtime, std::move(client_options));
  if (!client) co_return Err{host_error("building the download client: " + client.error())};

  std::optional<std::string> archive;
  {
    auto fetched = co_await fetch_capped(client.value(), url, options.archive_cap, false);
    if (!fetched) co_return Err{host_error(std::move(fetched).error())};
    archive = std::move(fetched).value();
  }
  // The signature is looked for beside the original URL, not beside the place a redirect led to. A
  // 404 leaves it empty instead of failing here, so the user is told that the release is unsigned
  // and not that a download failed.
  std::optional<std::string> signature;
  {
    auto fetched =
        co_await fetch_capped(client.value(), url + ".minisig", options.signature_cap, true);
    if (!fetched) co_return Err{host_error(std::move(fetched).error())};
    if (fetched.value()) signature = utf8_lossy(*fetched.value());
  }
  if (auto ok = verify_gw_release_signature(url, *archive, signature, options.update_pubkey,
                                            {options.archive_name, options.version});
      !ok) {
    co_return Err{host_error(ok.error())};
  }
  PALV_INFO(provision_log_target, "release archive signature verified", {"url", url});
  std::string digest = sha256_hex(*archive);
  archive.reset();
  co_return digest;
}

}  // namespace palv::hosts
