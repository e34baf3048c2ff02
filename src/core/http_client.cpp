/*
 * Sends HTTP requests through libcurl easy handles and returns the response or an HttpError.
 * create sets up libcurl and checks the options; send_blocking runs perform on the calling thread,
 * while send runs it on the runtime's blocking executor and brings the outcome back to the
 * awaiting coroutine's executor. perform validates the request, borrows a handle from the idle
 * pool and lets on_header and on_body fill a Transfer as data arrives. A count of sends in flight
 * lets settled wait until their answers have been handed over.
 */
#include "core/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "core/logging.hpp"
#include "core/notify.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"

namespace palv {
namespace {

constexpr std::string_view log_target = "http";
constexpr std::string_view unknown_status = "<unknown status code>";
// Idle easy handles kept per client; each keeps its connections open for reuse.
constexpr std::size_t max_idle_handles = 4;

struct CurlDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, UrlDeleter>;

// Owns text allocated by libcurl, which has to be released with curl_free; that accepts null, so a
// failed lookup needs no special case. Keep it a local: a copy would free the text twice.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

bool iequals(std::string_view a, std::string_view b) {
  // The sizes must match first, because this form of std::equal takes no end for b and would read
  // past a shorter one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// RFC 9110 token characters: what a method or a header name may hold.
bool is_token(std::string_view s) {
  constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           specials.find(c) != std::string_view::npos;
  });
}

// No CR, LF, NUL or other control character but the tab: a value that cannot end the header
// line early or smuggle another header in.
bool is_header_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20; the
    // cast lets UTF-8 values through.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The tail also sheds CR and LF, as libcurl hands over header lines with their line end: " abc
  // \r\n" becomes "abc".
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

Err<HttpError> refuse(std::string detail) {
  return Err{HttpError{HttpErrorKind::other, std::move(detail)}};
}

// State of one perform call, reached by the libcurl callbacks through their user pointer. It lives
// on perform's stack and points at the caller's request, so both must outlast the transfer. The
// flags record why a callback aborted, which libcurl's result code alone does not tell.
struct Transfer {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  std::size_t cap = 0;
  std::size_t received = 0;
  bool too_large = false;
  bool head_sent = false;
  bool stopped = false;  // a callback of the request returned false
  std::exception_ptr failure;  // or threw this; nothing may unwind through libcurl
  std::string body;
  std::vector<HttpHeader> headers;

  // Makes room for the whole body at once, never past the cap: the announced length when
  // it is within the cap and the body has not outgrown it, else the cap itself. Left to grow by doubling, the buffer of a
  // body near the cap would reach twice the cap, and hold both copies while it moves.
  // Untouched room costs address space only: the pages are taken as the body fills them.
  void reserve_body() {
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // The sign is tested before the casts, since an unknown length is -1 and would turn into a
    // huge unsigned number. received already counts the chunk about to be appended. With a cap of
    // 1000 and 300 announced, 200 received reserves 300, while 400 received reserves 1000.
    const bool announced_fits = length >= 0 && static_cast<std::uint64_t>(length) <= cap &&
                                static_cast<std::uint64_t>(length) >= received;
    body.reserve(announced_fits ? static_cast<std::size_t>(length) : cap);
  }

  // Tells the request's on_head about the response once; false when it asked to stop.
  bool send_head() {
    if (head_sent || !request->on_head) return true;
    // Set before the call, so later body chunks, and perform's own call after the transfer, do not
    // report the head again.
    head_sent = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> content_length;
    if (length >= 0) content_length = static_cast<std::uint64_t>(length);
    stopped = !request->on_head(static_cast<int>(status), content_length);
    return !stopped;
  }
};

// Write callback of libcurl: returning a number other than length aborts the transfer with a write
// error. The head goes out before the first bytes are taken, so on_head can turn a response down
// without receiving its body. Exceptions are stored here and thrown again by perform.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  try {
    if (!transfer->send_head()) return 0;
    // Written as a subtraction because received never exceeds cap, so it cannot wrap, while
    // received + length could. With a cap of 10 and 8 received, 2 more bytes pass and 3 abort.
    if (length > transfer->cap - transfer->received) {
      transfer->too_large = true;
      return 0;  // aborts the transfer
    }
    transfer->received += length;
    if (transfer->request->on_body_chunk) {
      // With a chunk receiver the bytes are not kept: body stays empty, yet the cap still counts
      // everything received.
      if (length > 0 && !transfer->request->on_body_chunk(std::span<const char>(data, length))) {
        transfer->stopped = true;
        return 0;
      }
    } else {
      if (transfer->body.capacity() < transfer->received) transfer->reserve_body();
      transfer->body.append(data, length);
    }
  } catch (...) {
    transfer->failure = std::current_exception();
    return 0;
  }
  return length;
}

// Header callback of libcurl, called with one header line at a time. Headers are kept in order of
// arrival, and repeated names stay separate entries.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  try {
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim 1xx response ended, its headers do not count.
      transfer->headers.clear();
    } else if ((line.starts_with(' ') || line.starts_with('\t')) && !transfer->headers.empty()) {
      // A line that starts with a blank continues the previous value: "X-A: one" followed by "
      // two" gives "one two".
      auto& value = transfer->headers.back().value;
      value += ' ';
      value += trim_ows(line);
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      // Split at the first colon, so the value may hold more of them. The blank line that closes
      // the head has no colon and is passed over.
      transfer->headers.push_back(
          {std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
    }
  } catch (...) {
    // Aborts the transfer. No exception is stored here, so perform reports the failure through
    // libcurl's code.
    return 0;
  }
  return length;
}

// Groups the failures to resolve, connect or set up TLS as connection_failed; a connection lost in
// mid-transfer falls under other. A body over the cap is not recognised here, because it arrives
// as a plain write error: perform looks at too_large first.
HttpErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::timed_out;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::connection_failed;
    default:
      return HttpErrorKind::other;
  }
}

Status init_curl_once() {
  static std::once_flag once;
  // Static like the flag, so a later caller sees the failure of the one setup attempt instead of
  // taking the skipped call for success.
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    return err(std::string("setting up libcurl: ") + curl_easy_strerror(result));
  }
  return {};
}

// A part the URL does not have, such as a port that is not written out, comes back empty. The
// returned string is a copy made before CurlText frees the original.
std::string url_part(CURLU* url, CURLUPart part) {
  CurlText text;
  if (curl_url_get(url, part, &text.text, 0) != CURLUE_OK || text.text == nullptr) return {};
  return text.text;
}

}  // namespace

// Timeouts and connection failures get fixed words without libcurl's explanation, which remains
// available in detail.
std::string HttpError::text() const {
  switch (kind) {
    case HttpErrorKind::timed_out: return "timed out";
    case HttpErrorKind::connection_failed: return "connection failed";
    case HttpErrorKind::too_large:
    case HttpErrorKind::other: break;
  }
  return detail;
}

// The name is compared without regard to case, and the first match wins when a header repeats. The
// view points into this response and must not outlive it.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// State shared through a shared_ptr by a client and its running sends. mutex guards idle and
// flight_mutex guards in_flight; no code here holds both. options is filled in before the object
// is shared and only read afterwards, so it needs no lock. runtime is a plain pointer: the Runtime
// has to outlive the sends.
struct HttpClient::Impl {
  Runtime* runtime = nullptr;
  HttpClientOptions options;
  std::mutex mutex;
  std::vector<CurlHandle> idle;
  // The sends whose answer has not yet been handed over; `settled_signal` is notified when
  // the count comes back to zero.
  std::mutex flight_mutex;
  std::size_t in_flight = 0;
  Notify settled_signal;

  // Moves a handle out of the pool under the lock, so two threads cannot use the same one. The
  // handle returned last is taken first, as its connections have been idle the shortest. The
  // result is null when libcurl cannot make a new handle.
  CurlHandle take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CurlHandle handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    return CurlHandle(curl_easy_init());
  }

  // Resets the handle (dropping every pointer into the finished request) but keeps its open
  // connections for the next request.
  void give_back(CurlHandle handle) {
    curl_easy_reset(handle.get());
    std::lock_guard lock(mutex);
    // With four handles already idle, this one is destroyed on return and its connections close.
    if (idle.size() < max_idle_handles) idle.push_back(std::move(handle));
  }

  Result<HttpResponse, HttpError> perform(const HttpRequest& request);
};

// Validates the whole request before any network use, so a refusal sends nothing. libcurl is given
// pointers to url, header_list, transfer, error_text and the request's body, all of which must
// stay in place until curl_easy_perform returns. An exception thrown by a callback of the request
// leaves through here.
Result<HttpResponse, HttpError> HttpClient::Impl::perform(const HttpRequest& request) {
  if (!is_token(request.method)) return refuse("refusing a request with an invalid method");
  // c_str() would end at an embedded NUL, and libcurl would parse a shorter URL than the one
  // given.
  if (request.url.find('\0') != std::string::npos) return refuse("invalid URL");

  CurlUrl url(curl_url());
  if (!url) return refuse("out of memory");
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0);
      rc != CURLUE_OK) {
    return refuse(std::string("invalid URL: ") + curl_url_strerror(rc));
  }
  const std::string scheme = url_part(url.get(), CURLUPART_SCHEME);
  if (options.https_only && scheme != "https") {
    return refuse("refusing a " + scheme + " URL: this client sends only to https URLs");
  }
  if (scheme != "http" && scheme != "https") {
    return refuse("refusing a " + scheme + " URL: only http and https are supported");
  }
  // What the log shows of the URL: no user name, password or query, which may hold secrets.
  std::string shown_url = scheme + "://" + url_part(url.get(), CURLUPART_HOST);
  if (const std::string port = url_part(url.get(), CURLUPART_PORT); !port.empty()) {
    shown_url += ":" + port;
  }
  shown_url += url_part(url.get(), CURLUPART_PATH);

  Slist header_list;
  bool has_content_type = false;
  const auto append = [&](const std::string& line) {
    // Returns the head of the grown list, or null with the old list untouched, which header_list
    // then still owns. On success the old pointer is released before the reset, since reset would
    // otherwise free nodes that belong to the new list.
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)header_list.release();
    header_list.reset(next);
    return true;
  };
  for (const auto& h : request.headers) {
    if (!is_token(h.name)) return refuse("refusing a header whose name is not a valid name");
    if (!is_header_value(h.value)) {
      return refuse("refusing header " + h.name +
                    ": its value holds a line break or another control character");
    }
    // Remembered so that the line that switches off libcurl's own content type is added only when
    // the caller gave none.
    if (iequals(h.name, "content-type")) has_content_type = true;
    // "Name;" is libcurl's form for a header with an empty value ("Name:" would remove it).
    if (!append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return refuse("out of memory");
    }
  }
  // Methods whose content means something always state its length, even when it is empty.
  const bool sends_body = request.method == "POST" || request.method == "PUT" ||
                          request.method == "PATCH" || !request.body.empty();
  // libcurl would otherwise add a form content type to every body, and an Expect header that
  // waits for a 100 Continue before large bodies.
  if (sends_body && !has_content_type && !append("Content-Type:")) {
    return refuse("out of memory");
  }
  // A name with nothing after the colon tells libcurl to leave that header out.
  if (!append("Expect:")) return refuse("out of memory");

  CurlHandle handle = take();
  if (!handle) return refuse("out of memory");
  CURL* curl = handle.get();

  Transfer transfer;
  transfer.curl = curl;
  transfer.request = &request;
  transfer.cap = request.max_body_bytes.value_or(options.max_body_bytes);
  const auto timeout = request.timeout.value_or(options.timeout);
  // Connecting cannot be allowed longer than the whole request: with a timeout of 5 s, a connect
  // timeout of 30 s becomes 5 s. When none is given, it equals the total.
  const auto connect_timeout = std::min(request.connect_timeout.value_or(timeout), timeout);
  std::array<char, CURL_ERROR_SIZE> error_text{};

  curl_easy_setopt(curl, CURLOPT_CURLU, url.get());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, options.https_only ? "https" : "http,https");
  // A redirect is returned to the caller as an ordinary 3xx response, so a new location is
  // contacted only through a new request that passes the checks above.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // To libcurl, 0 means no time limit, not an immediate timeout.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text.data());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  // libcurl does not copy the list, so header_list has to live until the transfer ends.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
  if (!options.user_agent.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  }
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());

  if (request.method == "HEAD") {
    // Makes the request a HEAD and keeps libcurl from waiting for a body the response headers may
    // announce. This case comes first, so a body set on a HEAD request is not sent.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    // Only the pointer is kept, so the body must not change during the transfer. The explicit size
    // lets it hold NUL bytes or be empty.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    // POSTFIELDS turns the request into a POST; for PUT, PATCH and others this replaces just the
    // method word and keeps the body handling.
    if (request.method != "POST") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // The text copies each header, so it is built only when the trace level is on.
  if (log_enabled(LogLevel::trace, log_target)) {
    std::string shown;
    for (const auto& h : request.headers) {
      if (!shown.empty()) shown += "; ";
      // Either the caller's mark or the header's name is enough to hide the value; the name itself
      // stays visible.
      shown += h.name + ": " +
               ((h.sensitive || is_sensitive_header(h.name)) ? "<redacted>" : h.value);
    }
    PALV_TRACE(log_target, "http request headers", {"method", request.method},
               {"url", shown_url}, {"headers", shown});
  }

  // Blocks until the exchange ends, and the callbacks run on this thread inside the call.
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  // Leaves status at 0 when no response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // A response without a body never reached on_body: its head goes out now.
  if (code == CURLE_OK) {
    try {
      transfer.send_head();
    } catch (...) {
      transfer.failure = std::current_exception();
    }
  }
  // Not earlier, because send_head still asks the handle for status and length. Not later, because
  // the rethrow and the error returns below would skip it, and the handle would be lost to the
  // pool.
  give_back(std::move(handle));

  // The flags are judged before code: a stop by a callback appears there as a write error, or as
  // success when on_head turned down a response without a body.
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (transfer.stopped) {
    PALV_DEBUG(log_target, "http request stopped by its receiver", {"method", request.method},
               {"url", shown_url}, {"status", static_cast<int>(status)});
    return refuse("stopped by the receiver");
  }
  if (code != CURLE_OK) {
    HttpError error;
    error.kind = transfer.too_large ? HttpErrorKind::too_large : classify(code);
    if (error.kind == HttpErrorKind::too_large) {
      error.detail = "response too large (over " + std::to_string(transfer.cap) + " bytes)";
    } else {
      // error_text usually says more than the fixed text of the code, but libcurl may leave it
      // empty; it starts zeroed, so its first byte tells.
      error.detail = error_text[0] != '\0' ? std::string(error_text.data())
                                           : std::string(curl_easy_strerror(code));
    }
    PALV_DEBUG(log_target, "http request failed", {"method", request.method},
               {"url", shown_url}, {"err", error.detail});
    return Err{std::move(error)};
  }

  PALV_DEBUG(log_target, "http request", {"method", request.method}, {"url", shown_url},
             {"status", static_cast<int>(status)});
  // Any status counts as a result, 404 and 500 included; an error means that no complete response
  // was received. body is empty when on_body_chunk took the data.
  HttpResponse response;
  response.status = static_cast<int>(status);
  response.headers = std::move(transfer.headers);
  response.body = std::move(transfer.body);
  return response;
}

// Checks the options up front, so a bad user agent or CA file is reported here once instead of by
// each request. The client keeps the address of runtime, not a copy.
Result<HttpClient> HttpClient::create(Runtime& runtime, HttpClientOptions options) {
  if (auto ready = init_curl_once(); !ready) return err(ready.error());
  if (!is_header_value(options.user_agent)) {
    return err("building the HTTP client: the user agent holds a control character");
  }
  if (!options.ca_file.empty()) {
    const int fd = ::open(options.ca_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return err("reading CA file " + options.ca_file.string() + ": " + std::strerror(errno));
    }
    struct stat info {};
    // Opening a folder read-only succeeds, so the open alone does not show that this is a file.
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    if (!regular) return err("reading CA file " + options.ca_file.string() + ": not a file");
  }
  auto impl = std::make_shared<Impl>();
  impl->runtime = &runtime;
  impl->options = std::move(options);
  return HttpClient(std::move(impl));
}

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

// Turns a std::exception, including one thrown by a callback of the request, into an HttpError of
// kind other. An exception of another type passes through.
Result<HttpResponse, HttpError> HttpClient::send_blocking(const HttpRequest& request) const {
  try {
    return impl_->perform(request);
  } catch (const std::exception& e) {
    return refuse(std::string("sending the request: ") + e.what());
  }
}

namespace {

// Counts one send as in flight from its start until it is destroyed: with the handler that
// delivers the answer, that is after the awaiting coroutine has run on (or when the answer is
// dropped undelivered).
template <typename Impl>
class InFlight {
 public:
  explicit InFlight(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {
    std::lock_guard lock(impl_->flight_mutex);
    ++impl_->in_flight;
  }
  // Moving empties the source's shared_ptr, and the destructor skips an empty one, so a send is
  // counted down once however often its handler is moved.
  InFlight(InFlight&& other) noexcept = default;
  InFlight& operator=(InFlight&&) = delete;
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    if (!impl_) return;
    bool none_left = false;
    {
      std::lock_guard lock(impl_->flight_mutex);
      none_left = --impl_->in_flight == 0;
    }
    // Outside the lock, so that a woken settled can take it at once.
    if (none_left) impl_->settled_signal.notify_one();
  }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace

asio::awaitable<Result<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
  using Outcome = Result<HttpResponse, HttpError>;
  // A copy in the coroutine's frame keeps the shared state alive even if the client is destroyed
  // before the answer comes.
  auto impl = impl_;
  // The initiation and the operation are named locals on purpose: g++ 12 destroys a lambda
  // with captures twice when it is a temporary inside a co_await expression.
  auto initiation = [impl](auto handler, HttpRequest req) {
    // Keeps the caller's executor from running out of work and stopping while the request runs on
    // another thread.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    // Counted before the post, so settled also waits for a request that is still queued.
    InFlight<Impl> flight(impl);
    asio::post(impl->runtime->blocking_executor(),
               [impl, req = std::move(req), handler = std::move(handler),
                work = std::move(work), flight = std::move(flight)]() mutable {
                 Outcome outcome = HttpClient(impl).send_blocking(req);
                 auto home = work.get_executor();
                 // The handler has to run on its own executor, not on the blocking thread. work is
                 // still held at this point, so that executor cannot have run dry before the post
                 // reaches it.
                 asio::post(home, [handler = std::move(handler), outcome = std::move(outcome),
                                   flight = std::move(flight)]() mutable {
                   std::move(handler)(std::move(outcome));
                 });
               });
  };
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(
      std::move(initiation), asio::use_awaitable, std::move(request));
  co_return co_await std::move(operation);
}

// Returns at once when no send is in flight. The count is read again after each wake-up, since a
// new send may have begun between the notification and the resumption.
asio::awaitable<void> HttpClient::settled() const {
  std::shared_ptr<Impl> impl = impl_;
  for (;;) {
    {
      // The inner block drops the lock before the coroutine suspends; held across the co_await, it
      // would block the sends that have to count down.
      std::lock_guard lock(impl->flight_mutex);
      if (impl->in_flight == 0) co_return;
    }
    // A notification that came since the count was read is kept as a permit, so none is lost.
    co_await impl->settled_signal.notified();
  }
}

bool is_sensitive_header(std::string_view name) noexcept {
  for (std::string_view known :
       {"authorization", "proxy-authorization", "cookie", "set-cookie", "x-api-key"}) {
    if (iequals(name, known)) return true;
  }
  // Matches anywhere in the name and errs on the side of hiding: "X-Auth-Token" is covered, and so
  // is "Tokens-Left".
  return ascii_lower(name).find("token") != std::string::npos;
}

// The views point at string literals and stay valid for the life of the process. A code outside
// the table, such as 299, gives unknown_status, so the result is not empty.
std::string_view reason_phrase(int status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return unknown_status;
  }
}

// 404 gives "404 Not Found", 299 gives "299 <unknown status code>".
std::string status_text(int status) {
  return std::to_string(status) + " " + std::string(reason_phrase(status));
}

}  // namespace palv
