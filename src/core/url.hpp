#pragma once
// Absolute URLs as the WHATWG URL Standard parses and serialises them, without a base URL.
//
// Special schemes (http, https, ws, wss, ftp, file) get a host that is lower-cased and
// converted to ASCII (IDNA), an IPv4 host in any of its number forms written as four
// decimals, IPv6 hosts in their compressed form, the scheme's default port dropped, dot
// segments removed from the path, and "/" as the path when none is given. Other schemes keep
// an opaque host and path as written, percent-encoding only what the standard encodes.
// Two URLs are equal when their serialisations are.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace palv {

enum class UrlError {
  missing_scheme,            // no "scheme:" at the start (a relative reference)
  empty_host,                // a special scheme without a host, or credentials without one
  invalid_domain_character,  // the host holds a character a host cannot
  invalid_domain,            // the international host name does not convert to ASCII
  invalid_ipv4,              // a host that ends in a number but is no IPv4 address
  invalid_ipv6,              // a bracketed host that is no IPv6 address
  invalid_port,              // a port that is not a number up to 65535
};

// A short English phrase, e.g. "invalid port number".
std::string_view url_error_text(UrlError error) noexcept;

class Url {
 public:
  // Input is trimmed of leading and trailing C0 controls and spaces, and tabs and line
  // breaks inside it are removed, as the standard does. Ill-formed UTF-8 reads as U+FFFD.
  static Result<Url, UrlError> parse(std::string_view input);

  // The serialisation: "https://relay.example.com/" for "HTTPS://Relay.Example.com:443".
  const std::string& href() const noexcept { return href_; }

  std::string_view scheme() const noexcept { return scheme_; }  // lower case, no ':'
  bool is_special() const noexcept;
  std::string_view username() const noexcept { return username_; }
  std::string_view password() const noexcept { return password_; }
  // The host as serialised ("example.com", "127.0.0.1", "[::1]"); nullopt when the URL has
  // none (e.g. "mailto:x"). A "file:" URL without a host name has the empty host.
  const std::optional<std::string>& host() const noexcept { return host_; }
  // The port when one is given and is not the scheme's default.
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  // The path as serialised: "/a/b" ("/" at least for special schemes), or the opaque path.
  std::string_view path() const noexcept { return path_; }
  bool has_opaque_path() const noexcept { return opaque_path_; }
  // Without the leading '?' / '#'; nullopt when absent (an empty one is "").
  const std::optional<std::string>& query() const noexcept { return query_; }
  const std::optional<std::string>& fragment() const noexcept { return fragment_; }

  friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

 private:
  friend class UrlParser;
  Url() = default;

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace palv
