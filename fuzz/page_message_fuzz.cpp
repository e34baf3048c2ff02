// The messages the page posts to the native side: a call is read only with the right token, and
// never from a message that names a different one; the call carries exactly the message's id,
// command, text headers and arguments (or decoded bytes); a refusal is one line that never
// quotes the message.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "framework/page_message.hpp"
#include "fuzz_check.hpp"

namespace {

using palv::fw::Invoke;

void check_call_matches(const Invoke& call, const nlohmann::json& message, bool is_local) {
  FUZZ_CHECK(call.is_local == is_local);
  FUZZ_CHECK(message.at("id").is_number_unsigned() && call.call_id == message.at("id").get<std::uint64_t>());
  FUZZ_CHECK(message.at("cmd").is_string() && call.command == message.at("cmd").get<std::string>());
  std::size_t text_headers = 0;
  if (auto h = message.find("headers"); h != message.end() && h->is_object()) {
    for (const auto& [name, value] : h->items()) {
      if (!value.is_string()) continue;
      ++text_headers;
      const auto kept = call.headers.find(name);
      FUZZ_CHECK(kept != call.headers.end() && kept->second == value.get<std::string>());
    }
  }
  FUZZ_CHECK(call.headers.size() == text_headers);
  if (auto b = message.find("bytes"); b != message.end() && b->is_string()) {
    const auto* bytes = std::get_if<palv::fw::Bytes>(&call.payload);
    FUZZ_CHECK(bytes != nullptr);
    FUZZ_CHECK(palv::base64_encode(std::span<const std::uint8_t>(*bytes), palv::base64_standard) ==
               b->get<std::string>());
  } else {
    const auto* args = std::get_if<nlohmann::json>(&call.payload);
    FUZZ_CHECK(args != nullptr);
    const auto a = message.find("args");
    FUZZ_CHECK(a != message.end() ? *args == *a : *args == nlohmann::json::object());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view token = "0123456789abcdef0123456789abcdef";
  const bool is_local = size % 2 == 0;
  auto call = palv::fw::read_page_message(text, token, is_local);
  if (!call) {
    const std::string& message = call.error();
    FUZZ_CHECK(message.starts_with("page message "));
    FUZZ_CHECK(message.find('\n') == std::string::npos);
    FUZZ_CHECK(message.find(token) == std::string::npos);
    return 0;
  }
  auto parsed = palv::parse_json(text);
  FUZZ_CHECK(parsed.ok() && parsed.value().is_object());
  FUZZ_CHECK(parsed.value().value("t", std::string()) == token);
  check_call_matches(call.value(), parsed.value(), is_local);
  // The same message under another token is refused.
  FUZZ_CHECK(!palv::fw::read_page_message(text, "fedcba9876543210fedcba9876543210", is_local));
  return 0;
}
