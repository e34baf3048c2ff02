#pragma once
// The Linear key saved on this device (linear.json in the data directory, the key protected,
// file 0600) with its owner's names, and the status the page sees. Saves and deletions of
// linear.json are serialised in this process and across processes (linear.json.lock).

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.hpp"

namespace palv {
class SecretProtector;
}

namespace palv::integrations {

struct KeyFile {
  std::string key{};  // plain in memory, protected on disk
  std::string user_name{};
  std::string org_name{};
  std::string viewer_id{};
  bool operator==(const KeyFile&) const = default;
};

Result<KeyFile> parse_linear_key(std::string_view text, const SecretProtector& protector);
Result<std::string> render_linear_key(const KeyFile& file, const SecretProtector& protector);

// Reads linear.json afresh; nothing when it is missing or broken (a broken one is logged).
std::optional<KeyFile> load_linear_key();
// The error is the text to show (the operating system's, or the protection's).
Result<void, std::string> save_linear_key(const KeyFile& file);
// Deletes linear.json, taking no lock and creating nothing; one that is not there (or whose
// data directory is not) counts as deleted.
Result<void, std::error_code> remove_linear_key();

// {"connected":B,"user_name":S|null,"org_name":S|null}, compact.
std::string linear_status_value(const std::optional<KeyFile>& file);

}  // namespace palv::integrations
