#include "account/account_file.hpp"

#include <limits>
#include <system_error>

#include "account/log_target.hpp"
#include "core/data_dir.hpp"
#include "core/file_read.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/secret_protector.hpp"

namespace palv::account {

namespace {

constexpr std::size_t max_account_file_bytes = 1024 * 1024;

using Json = nlohmann::json;

Result<std::string> read_string(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return err(std::string("missing \"") + key + "\"");
  if (!it->is_string()) return err(std::string("\"") + key + "\" is not a string");
  return it->get<std::string>();
}

Result<std::optional<std::string>> read_optional_string(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return err(std::string("\"") + key + "\" is not a string or null");
  return std::optional<std::string>{it->get<std::string>()};
}

Result<AccountUser> read_user(const Json& value) {
  if (!value.is_object()) return err("\"user\" is not an object");
  AccountUser user;
  auto id = read_string(value, "id");
  if (!id) return err("user: " + id.error());
  auto name = read_string(value, "name");
  if (!name) return err("user: " + name.error());
  auto email = read_string(value, "email");
  if (!email) return err("user: " + email.error());
  auto verified = value.find("email_verified");
  if (verified == value.end()) return err("user: missing \"email_verified\"");
  if (!verified->is_boolean()) return err("user: \"email_verified\" is not a boolean");
  auto image = read_optional_string(value, "image");
  if (!image) return err("user: " + image.error());
  user.id = std::move(id).value();
  user.name = std::move(name).value();
  user.email = std::move(email).value();
  user.email_verified = verified->get<bool>();
  user.image = std::move(image).value();
  return user;
}

}  // namespace

nlohmann::ordered_json user_json(const AccountUser& user) {
  nlohmann::ordered_json out;
  out["id"] = user.id;
  out["name"] = user.name;
  out["email"] = user.email;
  out["email_verified"] = user.email_verified;
  out["image"] = user.image ? nlohmann::ordered_json(*user.image) : nlohmann::ordered_json();
  return out;
}

bool is_replacement_token(std::string_view token) noexcept {
  if (token.empty()) return false;
  for (unsigned char c : token) {
    if ((c < 0x20 || c > 0x7e) && c != '\t') return false;
  }
  return true;
}

bool is_usable_token(std::string_view token) noexcept {
  if (token.size() > max_token_bytes || !is_replacement_token(token)) return false;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  return !blank(token.front()) && !blank(token.back());
}

Result<AccountFile> parse_account_file(std::string_view text, const SecretProtector& protector) {
  auto parsed = parse_json(text);
  if (!parsed) return err(parsed.error().text());
  const Json& root = parsed.value();
  if (!root.is_object()) return err("the file is not a JSON object");
  AccountFile file;
  auto stored = read_string(root, "token");
  if (!stored) return err(stored.error());
  if (SecretProtector::is_protected(stored.value())) {
    auto token = protector.unprotect(stored.value(), token_purpose);
    if (!token) return err("the token cannot be unprotected: " + token.error());
    file.token = std::move(token).value();
  } else {
    file.token = std::move(stored).value();
  }
  if (!is_usable_token(file.token)) return err("the token is not a usable session token");
  auto user = root.find("user");
  if (user == root.end()) return err("missing \"user\"");
  auto read = read_user(*user);
  if (!read) return err(read.error());
  file.user = std::move(read).value();
  auto checked = root.find("checked_at_ms");
  if (checked != root.end() && !checked->is_null()) {
    if (!checked->is_number_integer() ||
        (checked->is_number_unsigned() &&
         checked->get<std::uint64_t>() >
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
      return err("\"checked_at_ms\" is not an integer or null");
    }
    file.checked_at_ms = checked->get<std::int64_t>();
  }
  auto origin = read_optional_string(root, "site_origin");
  if (!origin) return err(origin.error());
  file.site_origin = std::move(origin).value();
  return file;
}

Result<std::string> render_account_file(const AccountFile& file, const SecretProtector& protector) {
  auto sealed = protector.protect(file.token, token_purpose);
  if (!sealed) return err(sealed.error());
  nlohmann::ordered_json out;
  out["token"] = std::move(sealed).value();
  out["user"] = user_json(file.user);
  out["checked_at_ms"] =
      file.checked_at_ms ? nlohmann::ordered_json(*file.checked_at_ms) : nlohmann::ordered_json();
  if (file.site_origin) out["site_origin"] = *file.site_origin;
  return dump_json_pretty(out);
}

AccountFileStore::AccountFileStore(std::filesystem::path data_dir, const SecretProtector& protector)
    : data_dir_(std::move(data_dir)), path_(data_dir_ / "account.json"), protector_(&protector) {}

std::optional<AccountFile> AccountFileStore::load(std::string_view configured_origin) const {
  auto text = read_file_capped(path_, max_account_file_bytes);
  if (!text && text.error().fault != FileReadFault::too_large) {
    if (text.error().fault != FileReadFault::missing) {
      PALV_WARN(log_target, "reading account.json failed; treating as signed out",
                {"err", file_read_error_text(text.error(), max_account_file_bytes)}, {"path", path_});
    }
    return std::nullopt;
  }
  auto file = text ? parse_account_file(*text, *protector_)
                   : Result<AccountFile>(err("the file is larger than 1 MiB"));
  if (!file) {
    PALV_WARN(log_target,
              "account.json failed to parse (corrupt, or from an incompatible version) \xE2\x80\x94 "
              "treating as signed out; sign in again",
              {"err", file.error()}, {"path", path_});
    return std::nullopt;
  }
  if (file->site_origin && *file->site_origin != configured_origin) {
    PALV_INFO(log_target, "account.json belongs to another site than the configured one; signed out");
    return std::nullopt;
  }
  PALV_INFO(log_target, "account: signed in from account.json");
  if (!file->site_origin) file->site_origin = std::string(configured_origin);
  return std::move(file).value();
}

Status AccountFileStore::save(const AccountFile& file) const {
  if (auto made = create_private_folders(data_dir_); !made) return err(made.error().message());
  auto text = render_account_file(file, *protector_);
  if (!text) return err(text.error());
  auto written = atomic_write(path_, *text);
  if (!written) return err(written.error().message());
  return {};
}

void AccountFileStore::remove() const {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  if (!ec) return;
  PALV_WARN(log_target, "could not delete account.json", {"err", ec.message()});
}

}  // namespace palv::account
