#pragma once
// Throwaway minisign key pairs and signatures made with the real minisign CLI, for tests and
// stand-in servers that need correctly signed (or deliberately wrong) artifacts.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "support/temp_dir.hpp"

namespace palv::testkit {

struct MinisignSignOptions {
  bool legacy = false;            // "Ed" over the file itself instead of "ED" over its hash
  std::string trusted_comment;    // empty: minisign's own (timestamp and file name)
  std::string untrusted_comment;  // empty: minisign's own
};

// A key pair generated without a password in a private temporary folder, removed with the
// object. Move-only. sign() may be called from several threads.
class MinisignKeys {
 public:
  // Runs `minisign -G -W`. Fails when the CLI is missing or fails.
  static Result<MinisignKeys> generate();

  MinisignKeys(MinisignKeys&&) noexcept = default;
  MinisignKeys& operator=(MinisignKeys&&) noexcept = default;
  MinisignKeys(const MinisignKeys&) = delete;
  MinisignKeys& operator=(const MinisignKeys&) = delete;
  ~MinisignKeys() = default;

  // The key line ("RWQ..."), the two-line key file, and the standard base64 of that file
  // (the form the updater's build setting holds).
  const std::string& public_key_line() const { return public_key_line_; }
  const std::string& public_key_file() const { return public_key_file_; }
  std::string public_key_setting() const;
  const std::filesystem::path& folder() const { return folder_->path(); }

  // The .minisig file text for `message` / for the file at `path`.
  Result<std::string> sign(std::string_view message, const MinisignSignOptions& options = {}) const;
  Result<std::string> sign_file(const std::filesystem::path& path,
                                const MinisignSignOptions& options = {}) const;

 private:
  explicit MinisignKeys(std::unique_ptr<TempDir> folder) : folder_(std::move(folder)) {}
  std::unique_ptr<TempDir> folder_;
  std::string public_key_line_;
  std::string public_key_file_;
};

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

// Runs the minisign CLI with `args` (no shell), stdin from /dev/null. Returns its combined
// output, or an error text with the exit status and the output.
Result<std::string> run_minisign(const std::vector<std::string>& args,
                                 const std::filesystem::path& work_folder);

}  // namespace palv::testkit
