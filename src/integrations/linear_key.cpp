/*
 * Keeps the Linear key and its owner's names in linear.json between runs. save_linear_key takes
 * the lock, has render_linear_key protect the key and build the JSON, and writes the file;
 * load_linear_key reads the file and has parse_linear_key undo that. Loading and removing take no
 * lock. linear_status_value makes the page's status from a loaded record.
 */
#include "integrations/linear_key.hpp"

#include <filesystem>
#include <mutex>

#include "core/data_dir.hpp"
#include "core/file_lock.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/secret_protector.hpp"
#include "integrations/services.hpp"

namespace palv::integrations {
namespace {

using Json = nlohmann::json;
// parse_linear_key and render_linear_key pass the same purpose, so that protecting and
// unprotecting agree.
constexpr std::string_view key_purpose = "linear key";

std::filesystem::path linear_file() { return data_dir() / "linear.json"; }

// A local static is built once, on first use, even with several threads, so the saves in this
// process share one mutex.
std::mutex& linear_file_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Result<KeyFile> parse_linear_key(std::string_view text, const SecretProtector& protector) {
  auto parsed = parse_json(text);
  if (!parsed) return err(parsed.error().text());
  const Json& root = parsed.value();
  if (!root.is_object()) return err("the file is not a JSON object");
  std::string fields[4];
  const char* names[] = {"key", "user_name", "org_name", "viewer_id"};
  // The first missing or non-string member ends the reading, so a record comes back with all four
  // or not at all; empty strings pass.
  for (std::size_t i = 0; i < 4; ++i) {
    auto it = root.find(names[i]);
    if (it == root.end()) return err(std::string("missing field `") + names[i] + "`");
    if (!it->is_string()) return err(std::string("field `") + names[i] + "` is not a string");
    fields[i] = it->get<std::string>();
  }
  KeyFile file;
  // A key without the protected form is taken as it stands; render_linear_key protects it at the
  // next save.
  if (SecretProtector::is_protected(fields[0])) {
    auto plain = protector.unprotect(fields[0], key_purpose);
    if (!plain) return err("the key cannot be unprotected: " + plain.error());
    file.key = std::move(plain).value();
  } else {
    file.key = std::move(fields[0]);
  }
  file.user_name = std::move(fields[1]);
  file.org_name = std::move(fields[2]);
  file.viewer_id = std::move(fields[3]);
  return file;
}

Result<std::string> render_linear_key(const KeyFile& file, const SecretProtector& protector) {
  auto sealed = protector.protect(file.key, key_purpose);
  if (!sealed) return err(sealed.error());
  nlohmann::ordered_json out;
  out["key"] = std::move(sealed).value();
  out["user_name"] = file.user_name;
  out["org_name"] = file.org_name;
  out["viewer_id"] = file.viewer_id;
  return dump_json_pretty(out);
}

std::optional<KeyFile> load_linear_key() {
  const auto path = linear_file();
  FileText text = read_credential_file(path);
  // Absent, unreadable and non-text files end here without a log line; a file that is too large
  // goes on, to be logged like one that does not parse.
  if (text.read != FileRead::text && text.read != FileRead::too_large) return std::nullopt;
  auto file = text.read == FileRead::too_large ? Result<KeyFile>(err("the file is larger than 1 MiB"))
                                               : parse_linear_key(text.text, credential_protector());
  if (!file) {
    PALV_WARN("linear", "linear.json failed to parse \xE2\x80\x94 treating as not connected", {"err", file.error()},
              {"path", path.string()});
    return std::nullopt;
  }
  return std::move(file).value();
}

Result<void, std::string> save_linear_key(const KeyFile& file) {
  const auto path = linear_file();
  auto held = lock_data_file(linear_file_mutex(), path);
  if (!held) return Err{"locking linear.json: " + os_error_text(held.error())};
  if (auto made = create_private_folders(path.parent_path()); !made) return Err{os_error_text(made.error())};
  auto text = render_linear_key(file, credential_protector());
  // Nothing has been written to linear.json yet, so when protection fails the saved key stays as
  // it was.
  if (!text) return Err{text.error()};
  if (auto written = atomic_write(path, text.value()); !written) return Err{os_error_text(written.error())};
  return {};
}

// No lock: a deletion needs none (a reader sees the file whole or none), and taking one would
// create linear.json.lock, and fail where a file stands in the data directory's place.
Result<void, std::error_code> remove_linear_key() { return remove_file(linear_file()); }

std::string linear_status_value(const std::optional<KeyFile>& file) {
  nlohmann::ordered_json out;
  // The key and the viewer id are left out of the status; without a record both names are null.
  out["connected"] = file.has_value();
  out["user_name"] = file ? nlohmann::ordered_json(file->user_name) : nlohmann::ordered_json();
  out["org_name"] = file ? nlohmann::ordered_json(file->org_name) : nlohmann::ordered_json();
  return dump_json(out);
}

}  // namespace palv::integrations
