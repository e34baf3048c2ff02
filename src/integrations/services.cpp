/*
 * Holds what the Slack and Linear code shares in one process-wide Services object: a cached HTTP
 * client per service, the protector for stored credentials and the test overrides. One mutex
 * guards it, and the functions that touch it hold that mutex for their whole run. With overrides
 * set, origins, time-out and, if given, the protector come from them. The remaining functions read
 * or delete files and word errors, and keep no state.
 */
#include "integrations/services.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "core/file_read.hpp"
#include "core/runtime.hpp"
#include "core/secret_protector.hpp"
#include "core/text.hpp"

namespace palv::integrations {
namespace {


constexpr std::size_t max_credential_file_bytes = 1024 * 1024;
constexpr auto service_timeout = std::chrono::seconds(15);

// A client belongs to the runtime it was made with; the address kept here tells service_client
// whether it may be reused.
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
  // A failed build leaves the slot as it was, so the next call tries again.
  if (!made) return Err{made.error()};
  slot.client = made.value();
  slot.runtime = &runtime;
  return std::move(made).value();
}

// The reference outlives the lock: the default protector is built once and stays in the static
// object, while a test's protector may go when the overrides change.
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

Result<void, std::error_code> remove_file(const std::filesystem::path& path) {
  // ENOENT means nothing is there, ENOTDIR that a part of the path above is not a folder; either
  // way there is no file to delete.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  return Err{std::error_code(errno, std::generic_category())};
}

FileText read_credential_file(const std::filesystem::path& path) {
  auto bytes = read_file_capped(path, max_credential_file_bytes);
  if (!bytes) {
    if (bytes.error().fault == FileReadFault::too_large) return {FileRead::too_large, {}};
    if (bytes.error().fault == FileReadFault::missing) return {FileRead::absent, {}};
    // Faults without a case of their own count as unreadable.
    return {FileRead::unreadable, {}};
  }
  if (!is_valid_utf8(bytes.value())) return {FileRead::not_text, {}};
  return {FileRead::text, std::move(bytes).value()};
}

namespace detail {
void set_services_for_tests(std::optional<TestServices> test) {
  auto& s = services();
  std::lock_guard lock(s.mutex);
  s.test = std::move(test);
  // The clients were built with the earlier time-out and HTTPS setting, so they are dropped for
  // service_client to build anew. The default protector stays.
  s.slack = {};
  s.linear = {};
}
}  // namespace detail

}  // namespace palv::integrations
