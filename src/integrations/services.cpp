#include "integrations/services.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "core/runtime.hpp"
#include "core/secret_protector.hpp"
#include "core/text.hpp"
#include "machines/file_read.hpp"

namespace palv::integrations {
namespace {

constexpr std::size_t max_credential_file_bytes = 1024 * 1024;
constexpr auto service_timeout = std::chrono::seconds(15);

struct ClientSlot {
  std::optional<HttpClient> client{};
  Runtime* runtime = nullptr;
};

struct Services {
  std::mutex mutex;
  std::optional<detail::TestServices> test{};
  ClientSlot slack{};
  ClientSlot linear{};
  std::shared_ptr<SecretProtector> protector{};
};

Services& services() {
  static Services s;
  return s;
}

std::string user_agent() { return std::string("Palvenor/") + PALV_VERSION + " (" + PALV_PLATFORM + ")"; }

}  // namespace

std::string service_origin(Service service) {
  auto& s = services();
  std::lock_guard lock(s.mutex);
  if (s.test) return service == Service::slack ? s.test->slack_origin : s.test->linear_origin;
  return service == Service::slack ? "https://slack.com" : "https://api.linear.app";
}

Result<HttpClient, std::string> service_client(Service service, Runtime& runtime) {
  auto& s = services();
  std::lock_guard lock(s.mutex);
  ClientSlot& slot = service == Service::slack ? s.slack : s.linear;
  if (slot.client && slot.runtime == &runtime) return *slot.client;
  HttpClientOptions options;
  options.user_agent = user_agent();
  options.timeout = s.test ? s.test->timeout : std::chrono::milliseconds(service_timeout);
  // The real services are reached over HTTPS only; the loopback stand-ins speak plain HTTP.
  options.https_only = !s.test;
  auto made = HttpClient::create(runtime, std::move(options));
  if (!made) return Err{made.error()};
  slot.client = made.value();
  slot.runtime = &runtime;
  return std::move(made).value();
}

const SecretProtector& credential_protector() {
  auto& s = services();
  std::lock_guard lock(s.mutex);
  if (s.test && s.test->protector) return *s.test->protector;
  if (!s.protector) s.protector = std::make_shared<SecretProtector>();
  return *s.protector;
}

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string transport_cause(const HttpError& error) {
  switch (error.kind) {
    case HttpErrorKind::timed_out: return "the request timed out";
    case HttpErrorKind::connection_failed: return "the connection failed";
    case HttpErrorKind::too_large:
    case HttpErrorKind::other: break;
  }
  return error.detail;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

Result<void, std::error_code> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  return Err{std::error_code(errno, std::generic_category())};
}

FileText read_credential_file(const std::filesystem::path& path) {
  auto bytes = machines::read_file_capped(path, max_credential_file_bytes);
  if (!bytes) {
    if (bytes.error() == machines::FileReadError::too_large) return {FileRead::too_large, {}};
    return {};
  }
  if (!is_valid_utf8(bytes.value())) return {};
  return {FileRead::text, std::move(bytes).value()};
}

const nlohmann::json* json_at(const nlohmann::json& value, std::string_view pointer) {
  const nlohmann::json* at = &value;
  if (pointer.empty()) return at;
  if (pointer.front() != '/') return nullptr;
  for (auto raw : split(pointer.substr(1), '/')) {
    std::string token(raw);
    for (std::size_t i = 0; (i = token.find('~', i)) != std::string::npos; ++i) {
      if (i + 1 >= token.size() || (token[i + 1] != '0' && token[i + 1] != '1')) return nullptr;
      token.replace(i, 2, token[i + 1] == '0' ? "~" : "/");
    }
    if (at->is_object()) {
      auto it = at->find(token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      if (token.empty() || token.size() > 9 || token.find_first_not_of("0123456789") != std::string::npos ||
          (token.size() > 1 && token[0] == '0')) {
        return nullptr;
      }
      const std::size_t index = std::stoul(token);
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

const std::string* text_at(const nlohmann::json& value, std::string_view pointer) {
  const nlohmann::json* at = json_at(value, pointer);
  return at && at->is_string() ? &at->get_ref<const std::string&>() : nullptr;
}

namespace detail {
void set_services_for_tests(std::optional<TestServices> test) {
  auto& s = services();
  std::lock_guard lock(s.mutex);
  s.test = std::move(test);
  s.slack = {};
  s.linear = {};
}
}  // namespace detail

}  // namespace palv::integrations
