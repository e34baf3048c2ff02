#pragma once
// HTTP and HTTPS requests over libcurl. Every request has one total timeout, from the start of
// the connection until the whole body has been read; redirects are not followed (a 3xx comes
// back as a response); header names and values are checked before anything is sent; response
// bodies are capped, and kept in memory unless the request streams them. Sensitive headers
// never reach the log.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace palv {

class Runtime;

enum class HttpErrorKind {
  timed_out,          // the total timeout ran out, whichever phase it hit (connecting too)
  connection_failed,  // name resolution, TCP connect, TLS handshake or certificate check
  too_large,          // the response body is over the request's cap
  other,              // refused before sending, or any other transport failure
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::other;
  // The client's own one-line description. Never holds a header value or a URL's query.
  std::string detail{};

  // "timed out", "connection failed", else the detail.
  std::string text() const;
};

struct HttpHeader {
  std::string name{};
  std::string value{};
  // Kept out of the log. Authorization, Proxy-Authorization, Cookie, Set-Cookie, X-Api-Key
  // and every name holding "token" are sensitive without being marked.
  bool sensitive = false;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<HttpHeader> headers{};
  // Sent when not empty. Without a Content-Type header none is sent.
  std::string body{};
  // Replaces the client's total timeout for this request.
  std::optional<std::chrono::milliseconds> timeout{};
  // Bounds connecting (name, TCP, TLS) on its own, within the total timeout.
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // Replaces the client's body cap for this request.
  std::optional<std::size_t> max_body_bytes{};
  // Both called on the thread that performs the request. Either one returning false (or
  // throwing) stops the transfer, and the request fails with kind `other`.
  // Once per response, before its first body piece (or, without a body, once it is
  // complete): the status and the announced Content-Length, if there is one.
  std::function<bool(int status, std::optional<std::uint64_t> content_length)> on_head{};
  // Set: the body is streamed here piece by piece as it arrives, HttpResponse::body stays
  // empty, and the cap and the timeout still apply to the whole body.
  std::function<bool(std::span<const char> chunk)> on_body_chunk{};
};

struct HttpResponse {
  int status = 0;
  // As received, in order; names keep the server's letter case.
  std::vector<HttpHeader> headers{};
  std::string body{};

  // The value of the first header with this name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
  bool is_success() const { return status >= 200 && status <= 299; }
};

struct HttpClientOptions {
  // The User-Agent header of every request; none when empty.
  std::string user_agent{};
  // Total time per request unless the request sets its own.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Largest response body accepted (a body of exactly this size is accepted).
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  // Refuse every URL that is not https (before anything is sent).
  bool https_only = false;
  // PEM file of the certificates to trust in place of the system's store (tests use it for a
  // throwaway certificate). Empty: the system's store.
  std::filesystem::path ca_file{};
};

// A cheap handle: copies share one client. Thread-safe; the runtime must outlive every send.
class HttpClient {
 public:
  // Fails when libcurl cannot be set up, the user agent is not a valid header value, or the
  // CA file cannot be read.
  static Result<HttpClient> create(Runtime& runtime, HttpClientOptions options = {});

  // Runs the request on the runtime's blocking pool; resumes on the awaiting coroutine's
  // executor. Any status is a response; only transport failures are errors.
  // Build the request in a local and move it in: g++ 12 destroys a braced temporary twice
  // when it stands inside a co_await expression (`co_await client.send({...})` corrupts).
  // The client must outlive the co_await.
  asio::awaitable<Result<HttpResponse, HttpError>> send(HttpRequest request) const;
  // The same request on the calling thread, which it blocks.
  Result<HttpResponse, HttpError> send_blocking(const HttpRequest& request) const;
  // Completes once no send() of this client (or a copy) is in flight: every answer has been
  // handed to its coroutine, which has run on to its next wait. The application's end waits
  // for it while the runtime still runs, since an answer that comes after the runtime stopped
  // is never delivered and its coroutine's frame stays behind.
  asio::awaitable<void> settled() const;

  const HttpClientOptions& options() const;

 private:
  struct Impl;
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The standard reason phrase of a status code ("Unauthorized" for 401), or
// "<unknown status code>".
std::string_view reason_phrase(int status) noexcept;
// The code and its phrase: "401 Unauthorized", "599 <unknown status code>".
std::string status_text(int status);
// Whether a header of this name is kept out of the log even when not marked sensitive.
bool is_sensitive_header(std::string_view name) noexcept;

}  // namespace palv
