// account.json as read back at start-up. A file that reads renders (token protected again)
// to a text that reads as the same session; a file that does not read is a clean error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/account_file.hpp"
#include "core/secret_protector.hpp"
#include "fuzz_check.hpp"
#include "scratch_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const palv::SecretProtector protector(fuzz_scratch_dir() / "secret.key");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = palv::account::parse_account_file(text, protector);
  if (!file) {
    FUZZ_CHECK(!file.error().empty());
    return 0;
  }
  auto rendered = palv::account::render_account_file(*file, protector);
  FUZZ_CHECK(rendered);
  auto again = palv::account::parse_account_file(*rendered, protector);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->token == file->token);
  FUZZ_CHECK(again->user == file->user);
  FUZZ_CHECK(again->checked_at_ms == file->checked_at_ms);
  FUZZ_CHECK(again->site_origin == file->site_origin);
  return 0;
}
