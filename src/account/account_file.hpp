#pragma once
// account.json: the signed-in session that outlives the process. The token is stored in
// protected form; a file that still holds it plain is read as well.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace palv {
class SecretProtector;
}

namespace palv::account {

struct AccountUser {
  std::string id{};
  std::string name{};
  std::string email{};
  bool email_verified = false;
  std::optional<std::string> image{};

  friend bool operator==(const AccountUser&, const AccountUser&) = default;
};

// {"id", "name", "email", "email_verified", "image"} in this order; image null when absent.
nlohmann::ordered_json user_json(const AccountUser& user);

struct AccountFile {
  std::string token{};  // the plain token in memory
  AccountUser user{};
  std::optional<std::int64_t> checked_at_ms{};
  std::optional<std::string> site_origin{};
};

// The purpose the token is protected for.
inline constexpr std::string_view token_purpose = "account token";
// Longest session token accepted from the site or from the file.
inline constexpr std::size_t max_token_bytes = 4096;

// Whether the site's "set-auth-token" header holds a replacement token: not empty, each byte
// visible ASCII (0x20 to 0x7E) or a tab.
bool is_replacement_token(std::string_view token) noexcept;
// Whether `token` can be kept and sent as a bearer token: a replacement token of at most
// max_token_bytes that neither begins nor ends with a blank or tab. That last rule is stricter
// than the header's: a header value's ends are trimmed, so the site would get another token;
// control bytes could split or bend the header.
bool is_usable_token(std::string_view token) noexcept;

// Reads the text of account.json: the strict JSON rules (duplicate key, byte-order mark,
// trailing text refused), required keys and types; a protected token is turned back with
// `protector`, a plain one is taken as it is. The error names the cause, never the token.
Result<AccountFile> parse_account_file(std::string_view text, const SecretProtector& protector);
// The pretty JSON text of `file` with the token in protected form.
Result<std::string> render_account_file(const AccountFile& file, const SecretProtector& protector);

// The file in a data directory. Not locked: its writers (sign-in, session check, sign-out)
// order themselves through the account state.
class AccountFileStore {
 public:
  AccountFileStore(std::filesystem::path data_dir, const SecretProtector& protector);

  const std::filesystem::path& path() const noexcept { return path_; }

  // The stored session for `configured_origin` (its site_origin filled in), or none when
  // the file is missing (silent), does not parse (warning) or belongs to another site (info).
  // Never changes the file.
  std::optional<AccountFile> load(std::string_view configured_origin) const;
  // Creates the data directory if needed and replaces the file atomically (mode 0600). The
  // error is the system's text (or the secret protection's).
  Status save(const AccountFile& file) const;
  // Removes the file; a missing file is fine; other failures are logged.
  void remove() const;

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path path_;
  const SecretProtector* protector_;
};

}  // namespace palv::account
