#pragma once
// What the Slack and Linear clients share: the services' origins (fixed in the program; tests
// point them at loopback stand-ins), one HTTP client per service for the whole process, the
// protection of stored credentials, and the reading of their small files.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "core/result.hpp"

namespace palv {
class Runtime;
class SecretProtector;
}  // namespace palv

namespace palv::integrations {

// The domain under which Slack workspaces have their host names.
inline constexpr std::string_view slack_domain = "slack.com";

enum class Service { slack, linear };

// "https://slack.com" and "https://api.linear.app" unless a test changed them.
std::string service_origin(Service service);

// The service's shared client: built by the first call (concurrent first calls wait for that
// one build) and reused by every later call, so that connections are reused. Whole-request
// time-out 15 s; the user agent names the product, its version and the platform.
Result<HttpClient, std::string> service_client(Service service, Runtime& runtime);

// The per-user protection of the stored Slack tokens and Linear key.
const SecretProtector& credential_protector();

// The text of an operating-system error as the page sees it: the message, " (os error N)".
std::string os_error_text(const std::error_code& ec);

// Deletes a file (never a folder); a file or folder that is not there counts as deleted.
Result<void, std::error_code> remove_file(const std::filesystem::path& path);

// The cause of a transport failure in the users' sentences: "the request timed out", "the
// connection failed", else the HTTP client's own description.
std::string transport_cause(const HttpError& error);

// The outcome of reading a credential file.
enum class FileRead { absent, unreadable, not_text, text, too_large };
struct FileText {
  FileRead read = FileRead::absent;
  std::string text{};
};
// Missing: absent. There but not a regular file that can be read (no access, a folder, a FIFO):
// unreadable. Not UTF-8: not_text. Over 1 MiB: too_large (the caller reports it as a file that
// does not parse). Logs nothing: a file that cannot be read as text counts as not saved.
FileText read_credential_file(const std::filesystem::path& path);

namespace detail {
struct TestServices {
  std::string slack_origin{};
  std::string linear_origin{};
  std::chrono::milliseconds timeout = std::chrono::seconds(15);
  std::shared_ptr<SecretProtector> protector{};
};
// Points the services elsewhere (nothing: back to the real ones) and drops the shared clients,
// which belong to one runtime. Tests only; call while no request is in flight.
void set_services_for_tests(std::optional<TestServices> services);
}  // namespace detail

}  // namespace palv::integrations
