#pragma once
// CommandRequest: one call of the page into the native side. It carries the command name, the
// payload (a JSON object or a raw byte body), the caller and the application, and is answered
// exactly once through resolve*/reject*, from any thread; later answers are ignored.
//
// A handler is `void(CommandRequest&)`. It either answers at once, or moves the request out
// (`auto owned = std::move(request);`) into a task that answers later. A request that is still
// in the handler's hands, unanswered, when the handler returns counts as not handled: the
// framework answers "Command <name> not found". A moved-out request destroyed without an answer
// is answered with an error so that the page's call never hangs.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "framework/app_handle.hpp"
#include "framework/channel.hpp"
#include "framework/page.hpp"
#include "framework/json_kind.hpp"

namespace palv::fw {

struct Caller {
  std::string window_label;
  // True when the calling document is the application's own page (not a remote address).
  bool is_local = false;
};

using Bytes = std::vector<std::uint8_t>;
using Payload = std::variant<nlohmann::json, Bytes>;
using Headers = std::map<std::string, std::string, std::less<>>;

// The framework's own answers around a call.
std::string command_not_found_text(std::string_view command);
std::string command_not_allowed_text(std::string_view command);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view cause);
std::string bytes_payload_text(std::string_view command, std::string_view key);

class CommandRequest;

namespace detail {
struct CallState;
const CallState& call_state(const CommandRequest& request);
// Reads one argument value as T; the error is the cause part of the invalid-args text.
template <typename T>
struct ArgReader;
}  // namespace detail

class CommandRequest {
 public:
  CommandRequest(std::string command, Payload payload, Headers headers, Caller caller,
                 AppHandle app, std::shared_ptr<detail::CallState> call,
                 std::vector<nlohmann::json> scopes);
  CommandRequest(CommandRequest&&) noexcept;
  CommandRequest& operator=(CommandRequest&&) noexcept;
  CommandRequest(const CommandRequest&) = delete;
  CommandRequest& operator=(const CommandRequest&) = delete;
  ~CommandRequest();

  const std::string& command() const { return command_; }
  const Payload& payload() const { return payload_; }
  bool has_bytes() const { return std::holds_alternative<Bytes>(payload_); }
  // The raw body; empty for a JSON call.
  std::span<const std::uint8_t> bytes() const;
  // The JSON arguments; null for a bytes call.
  const nlohmann::json& args() const;
  const Headers& headers() const { return headers_; }
  const Caller& caller() const { return caller_; }
  const AppHandle& app() const { return app_; }
  // The scope entries granted with this call (the matching grants' command scopes, then the
  // owner's global scope); plug-ins check their arguments against them.
  const std::vector<nlohmann::json>& scopes() const { return scopes_; }

  // A required argument: missing, wrong type or a bytes call give the framework's texts.
  template <typename T>
  Result<T, std::string> arg(std::string_view key) const {
    auto value = lookup(key);
    if (!value) return Err{std::move(value).error()};
    if (value.value() == nullptr) return Err{missing_key_text(command_, key)};
    auto read = detail::ArgReader<T>::read(*value.value());
    if (!read) return Err{invalid_arg_text(command_, key, read.error())};
    return std::move(read).value();
  }
  // An optional argument: absent or null both give nothing.
  template <typename T>
  Result<std::optional<T>, std::string> optional_arg(std::string_view key) const {
    auto value = lookup(key);
    if (!value) return Err{std::move(value).error()};
    if (value.value() == nullptr || value.value()->is_null()) return std::optional<T>{};
    auto read = detail::ArgReader<T>::read(*value.value());
    if (!read) return Err{invalid_arg_text(command_, key, read.error())};
    return std::optional<T>{std::move(read).value()};
  }
  // A channel argument: the page's "__CHANNEL__:<id>" reference, bound to the calling page.
  Result<Channel, std::string> channel_arg(std::string_view key) const;

  void resolve(const nlohmann::json& result);
  // `json_text` is one JSON value this process wrote (vouched for, see Body); it is passed to
  // the page as it is.
  void resolve_json_text(std::string json_text);
  // `json_text` holds pieces nobody read as JSON (lines of a file): checked before it is sent.
  void resolve_unvouched_json_text(std::string json_text);
  void resolve_bytes(Bytes bytes);
  void reject(const nlohmann::json& error);
  void reject_json_text(std::string json_text);

  // False once this request was moved from.
  bool valid() const { return call_ != nullptr; }
  bool replied() const;

 private:
  friend const detail::CallState& detail::call_state(const CommandRequest& request);
  // The argument value for `key`: nullptr when absent; an error for a bytes call.
  Result<const nlohmann::json*, std::string> lookup(std::string_view key) const;
  void answer(bool ok, Body body);

  std::string command_;
  Payload payload_;
  Headers headers_;
  Caller caller_;
  AppHandle app_;
  std::shared_ptr<detail::CallState> call_;
  std::vector<nlohmann::json> scopes_;
};

using CommandHandler = std::function<void(CommandRequest&)>;

namespace detail {

template <>
struct ArgReader<nlohmann::json> {
  static Result<nlohmann::json, std::string> read(const nlohmann::json& v) { return v; }
};
template <>
struct ArgReader<std::string> {
  static Result<std::string, std::string> read(const nlohmann::json& v) {
    if (!v.is_string()) return Err{"invalid type: " + json_kind(v) + ", expected a string"};
    return v.get<std::string>();
  }
};
template <>
struct ArgReader<bool> {
  static Result<bool, std::string> read(const nlohmann::json& v) {
    if (!v.is_boolean()) return Err{"invalid type: " + json_kind(v) + ", expected a boolean"};
    return v.get<bool>();
  }
};
template <>
struct ArgReader<double> {
  static Result<double, std::string> read(const nlohmann::json& v) {
    if (!v.is_number()) return Err{"invalid type: " + json_kind(v) + ", expected a number"};
    return v.get<double>();
  }
};

std::string integer_name(bool is_signed, std::size_t bytes);

// Integers are range-checked: 70000 is not a u16, -1 is not a u64, 1.5 is not an integer.
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct ArgReader<T> {
  static Result<T, std::string> read(const nlohmann::json& v) {
    const std::string expected = ", expected " + integer_name(std::is_signed_v<T>, sizeof(T));
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return Err{"invalid value: integer `" + std::to_string(n) + "`" + expected};
      return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (n < 0) return Err{"invalid value: integer `" + std::to_string(n) + "`" + expected};
        if (static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return Err{"invalid value: integer `" + std::to_string(n) + "`" + expected};
      } else {
        if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            n > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return Err{"invalid value: integer `" + std::to_string(n) + "`" + expected};
      }
      return static_cast<T>(n);
    }
    return Err{"invalid type: " + json_kind(v) + expected};
  }
};

template <typename T>
struct ArgReader<std::vector<T>> {
  static Result<std::vector<T>, std::string> read(const nlohmann::json& v) {
    if (!v.is_array()) return Err{"invalid type: " + json_kind(v) + ", expected a sequence"};
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = ArgReader<T>::read(item);
      if (!r) return Err{std::move(r).error()};
      out.push_back(std::move(r).value());
    }
    return out;
  }
};

// Any other type: through its nlohmann from_json; the reader's exception text is the cause.
template <typename T>
struct ArgReader {
  static Result<T, std::string> read(const nlohmann::json& v) {
    try {
      return v.get<T>();
    } catch (const nlohmann::json::exception& e) {
      return Err{std::string(e.what())};
    }
  }
};

}  // namespace detail
}  // namespace palv::fw
