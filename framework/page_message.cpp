/*
 * Turns the text a page posts into a call for native code, and makes the token that such text must
 * carry. A message is parsed whole, then checked for the token, then for its id and command, and
 * only then are its headers and payload copied out. When that fails, the id can still be picked
 * from the raw start of the text without a JSON parser, so the page's call gets an answer.
 */
#include "framework/page_message.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/base64.hpp"
#include "core/json.hpp"

namespace palv::fw {
namespace {

std::string_view json_fault(JsonErrorCode code) {
  switch (code) {
    case JsonErrorCode::syntax: return "is not JSON";
    case JsonErrorCode::duplicate_key: return "gives a key twice";
    case JsonErrorCode::byte_order_mark: return "starts with a byte-order mark";
    case JsonErrorCode::invalid_utf8: return "holds invalid UTF-8";
    case JsonErrorCode::trailing_text: return "has text after its JSON value";
    case JsonErrorCode::too_deep: return "is nested too deeply";
    case JsonErrorCode::number_overflow: return "holds a number out of range";
  }
  return "is not JSON";
}

}  // namespace

Result<Invoke> read_page_message(std::string_view text, std::string_view token, bool is_local) {
  auto parsed = parse_json(text);
  if (!parsed) return err("page message " + std::string(json_fault(parsed.error().code)));
  nlohmann::json msg = std::move(parsed).value();
  if (!msg.is_object()) return err("page message is not a JSON object");
  // Only the script injected into the application's own top frame knows the token.
  const auto t = msg.find("t");
  if (t == msg.end() || !t->is_string() || t->get_ref<const std::string&>() != token) {
    return err("page message without the bridge token");
  }
  const auto id = msg.find("id");
  const auto cmd = msg.find("cmd");
  // A negative or fractional id is refused here, since the parser stores neither as an unsigned
  // number.
  if (id == msg.end() || !id->is_number_unsigned() || cmd == msg.end() || !cmd->is_string()) {
    return err("page message without a call id or command");
  }
  Invoke call;
  call.call_id = id->get<std::uint64_t>();
  call.command = cmd->get<std::string>();
  call.is_local = is_local;
  if (auto h = msg.find("headers"); h != msg.end() && h->is_object()) {
    for (const auto& [k, v] : h->items()) {
      if (v.is_string()) call.headers[k] = v.get<std::string>();
    }
  }
  // Text in "bytes" wins over "args" when both are given; with neither, the payload is an empty
  // object, not null.
  if (auto b = msg.find("bytes"); b != msg.end() && b->is_string()) {
    auto bytes = base64_decode(b->get_ref<const std::string&>(), base64_standard);
    if (!bytes) return err("page message with bytes that are not base64");
    call.payload = std::move(bytes).value();
  } else if (auto a = msg.find("args"); a != msg.end()) {
    call.payload = std::move(*a);
  } else {
    call.payload = nlohmann::json::object();
  }
  return call;
}

std::optional<std::uint64_t> refused_call_id(std::string_view text, std::string_view token) {
  constexpr std::string_view open_token = "{\"t\":\"";
  constexpr std::string_view open_id = "\",\"id\":";
  // The largest 19-digit number, 9999999999999999999, is below 18446744073709551615, so the sum in
  // the loop cannot wrap. A 20-digit id is refused even where it would fit.
  constexpr std::size_t max_id_digits = 19;  // below 2^64
  if (!text.starts_with(open_token)) return std::nullopt;
  text.remove_prefix(open_token.size());
  // The token is hex digits: it has nothing a JSON string would escape.
  if (!text.starts_with(token)) return std::nullopt;
  text.remove_prefix(token.size());
  if (!text.starts_with(open_id)) return std::nullopt;
  text.remove_prefix(open_id.size());
  std::uint64_t id = 0;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    if (digits == max_id_digits) return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(text[digits] - '0');
    ++digits;
  }
  // The id must be closed by a comma or brace: text cut off inside 123 would otherwise answer call
  // 12.
  if (digits == 0 || digits >= text.size() || (text[digits] != ',' && text[digits] != '}'))
    return std::nullopt;
  // JSON allows no leading zeros, so 07 is refused while a lone 0 is a valid id.
  if (digits > 1 && text[0] == '0') return std::nullopt;
  return id;
}

std::string new_bridge_token() {
  unsigned char raw[16];
  std::size_t have = 0;
  while (have < sizeof raw) {
    // The kernel may give fewer bytes than asked, so each turn asks for the rest behind those
    // already there; an interrupted call is simply repeated.
    const ssize_t got = ::getrandom(raw + have, sizeof raw - have, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      std::fprintf(stderr, "no randomness for the page bridge token: %s\n",
                   got < 0 ? std::strerror(errno) : "the kernel gave none");
      std::abort();
    }
    have += static_cast<std::size_t>(got);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof raw);
  for (unsigned char c : raw) {
    // High half first, so the byte 0x3f becomes "3f" and every byte gives exactly two digits.
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace palv::fw
