// The updater's default transport: a thin adapter over the application's HTTP client, https
// only, that streams the body to the sink as it arrives.

#include <limits>
#include <memory>
#include <utility>

#include "core/http_client.hpp"
#include "framework/updater/build_settings.hpp"
#include "framework/updater/updater.hpp"

namespace palv::updater {
namespace {

// The sink caps what it accepts; the client's own cap would only cut large artifacts short.
constexpr std::size_t no_client_cap = std::numeric_limits<std::size_t>::max();

// Timeouts get a fixed text and connection failures a prefix. The remaining kinds are listed
// rather than defaulted, so a compiler that checks enum switches points out a newly added kind.
std::string transport_error_text(const HttpError& error) {
  switch (error.kind) {
    case HttpErrorKind::timed_out:
      return "timed out";
    case HttpErrorKind::connection_failed:
      return "connection failed (" + error.detail + ")";
    case HttpErrorKind::too_large:
    case HttpErrorKind::other:
      break;
  }
  return error.detail;
}

class HttpFetcher final : public UpdateFetcher {
 public:
  HttpFetcher(HttpClient client, HttpFetcherOptions options)
      : client_(std::move(client)), options_(std::move(options)) {}

  Status get(const std::string& url, const FetchSink& sink) override {
    // Set by the callbacks when the sink refuses, so that after the call a deliberate stop can be
    // told from a transport error.
    bool stopped = false;
    HttpRequest request;
    request.url = url;
    request.timeout = options_.timeout;
    request.connect_timeout = options_.connect_timeout;
    request.max_body_bytes = no_client_cap;
    request.on_head = [&](int status, std::optional<std::uint64_t> content_length) {
      // A missing callback accepts: the left side is then false, stopped stays false and the
      // client is told to go on.
      stopped = sink.on_head && !sink.on_head(status, content_length);
      return !stopped;
    };
    request.on_body_chunk = [&](std::span<const char> chunk) {
      // The sink sees the client's own buffer as bytes; no copy is made here.
      const std::span bytes(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
      stopped = sink.on_chunk && !sink.on_chunk(bytes);
      return !stopped;
    };
    const auto response = client_.send_blocking(request);
    // Tested before the response, since the sink's refusal takes precedence over whatever result
    // the client gives for an interrupted request.
    if (stopped) return err("stopped");
    if (!response) return err(transport_error_text(response.error()));
    return {};
  }

 private:
  HttpClient client_;
  HttpFetcherOptions options_;
};

}  // namespace

Result<std::shared_ptr<UpdateFetcher>> make_http_fetcher(Runtime& runtime,
                                                         HttpFetcherOptions options) {
  HttpClientOptions client_options;
  // Read before options is moved into the fetcher below. An empty agent becomes product/version.
  client_options.user_agent = options.user_agent.empty()
                                  ? std::string(build::product) + "/" + std::string(build::version)
                                  : options.user_agent;
  client_options.timeout = options.timeout;
  client_options.max_body_bytes = no_client_cap;
  client_options.https_only = true;
  client_options.ca_file = options.ca_file;
  // Creating the client can fail, which is why this factory returns a Result and reports the
  // failure before a fetcher exists.
  auto client = HttpClient::create(runtime, std::move(client_options));
  if (!client) return err("building the download client: " + client.error());
  return std::shared_ptr<UpdateFetcher>(
      std::make_shared<HttpFetcher>(std::move(client).value(), std::move(options)));
}

}  // namespace palv::updater
