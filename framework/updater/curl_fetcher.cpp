// The updater's default transport: one libcurl easy handle per request, https only, no
// redirects, a total time limit, the body handed to the sink as it arrives.

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <mutex>

#include "framework/updater/build_settings.hpp"
#include "framework/updater/updater.hpp"

namespace palv::updater {
namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// get() calls this before each transfer; the once_flag makes the process-wide initialisation run a
// single time, with concurrent first callers waiting until it has finished.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared with the C callbacks of one transfer.
struct Transfer {
  CURL* handle = nullptr;
  const FetchSink* sink = nullptr;
  bool head_sent = false;
  bool stopped = false;  // the sink asked to stop
  std::exception_ptr failure;

  // Hands status and length to the sink at most once: on_write calls this on each delivery and
  // get() once more at the end, and the flag is set before the sink runs. Later calls return true,
  // so the body continues. A missing on_head counts as acceptance.
  bool send_head() {
    if (head_sent) return true;
    head_sent = true;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // libcurl reports an unknown length as -1, which becomes an empty optional; a reported 0 stays
    // a real length of zero.
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> content_length;
    if (length >= 0) content_length = static_cast<std::uint64_t>(length);
    return !sink->on_head || sink->on_head(static_cast<int>(status), content_length);
  }
};

// Nothing may unwind through libcurl: an exception of the sink is kept and rethrown after.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  try {
    // Returning a count other than length makes libcurl abort the transfer with a write error, so
    // 0 stops it; stopped tells get() that the sink chose this.
    if (!t->send_head()) {
      t->stopped = true;
      return 0;
    }
    // An empty delivery, or a sink without on_chunk, counts as consumed.
    if (length == 0 || !t->sink->on_chunk) return length;
    if (!t->sink->on_chunk(std::span(reinterpret_cast<const std::uint8_t*>(data), length))) {
      t->stopped = true;
      return 0;
    }
    return length;
  } catch (...) {
    t->failure = std::current_exception();
    return 0;
  }
}

std::string curl_error_text(CURLcode code, const char* detail) {
  const std::string cause = detail[0] != '\0' ? std::string(detail) : curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "timed out";
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "connection failed (" + cause + ")";
    default:
      return cause;
  }
}

class CurlFetcher final : public UpdateFetcher {
 public:
  explicit CurlFetcher(CurlFetcherOptions options) : options_(std::move(options)) {
    if (options_.user_agent.empty()) {
      options_.user_agent = std::string(build::product) + "/" + std::string(build::version);
    }
  }

  Status get(const std::string& url, const FetchSink& sink) override {
    ensure_curl();
    CurlHandle handle(curl_easy_init());
    if (!handle) return err("building the download client: curl_easy_init failed");
    CURL* h = handle.get();
    // Starts empty so that curl_error_text can tell when libcurl wrote no detail and use the
    // generic text for the code instead.
    char detail[CURL_ERROR_SIZE] = {};
    Transfer transfer;
    transfer.handle = h;
    transfer.sink = &sink;

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // A 3xx answer therefore reaches on_head with its own status instead of being followed.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which matters when transfers run in a
    // multi-threaded process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());

    const CURLcode code = curl_easy_perform(h);
    // An exception and a refusal both make curl_easy_perform return a write error, so they are
    // examined before code; otherwise the caller would see a misleading transport message.
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (transfer.stopped) return err("stopped");
    if (code != CURLE_OK) return err(curl_error_text(code, detail));
    // A body-less answer never reached the write callback.
    if (!transfer.send_head()) return err("stopped");
    return {};
  }

 private:
  CurlFetcherOptions options_;
};

}  // namespace

std::shared_ptr<UpdateFetcher> make_curl_fetcher(CurlFetcherOptions options) {
  return std::make_shared<CurlFetcher>(std::move(options));
}

}  // namespace palv::updater
