/*
 * Turns crash events into Sentry envelopes and posts them with libcurl from one worker thread.
 * telemetry_init parses the endpoint, sets the install id, scrub context and consent flag that the
 * filter reads, then starts a client and feeds it the spooled crashes. An event is completed,
 * filtered and scrubbed on the caller's thread, then queued for the worker to send. The returned
 * handle owns the client, while capture_event reaches it through a weak reference, so dropping the
 * last handle ends reporting after a flush of at most about two seconds.
 */
#include "gw-telemetry/client.hpp"

#include <curl/curl.h>
#include <sys/random.h>
#include <sys/utsname.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "core/json.hpp"
#include "core/text.hpp"
#include "gw-telemetry/scrub.hpp"

namespace gw_telemetry {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds memory while the network is slow: once 64 events wait, a newly captured one is dropped
// and the older ones stay.
constexpr std::size_t max_queued_events = 64;
constexpr auto send_timeout = std::chrono::seconds(10);
constexpr auto flush_limit = std::chrono::seconds(2);
constexpr auto default_backoff = std::chrono::seconds(60);

std::atomic<bool> enabled_flag{false};
std::atomic<bool> reporter_flag{false};
// Guards install_id_cell; the two flags above are atomics and need no lock.
std::mutex cells_mutex;
std::optional<std::string> install_id_cell;

std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
// from the bytes already filled.
void random_bytes(unsigned char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = getrandom(out + done, n - done, 0);
    if (got > 0) done += static_cast<std::size_t>(got);
  }
}

std::string iso_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

// The contexts the client adds to every event: the system, the machine's architecture and
// the toolchain.
json default_contexts() {
  json contexts = json::object();
  utsname names{};
  if (uname(&names) == 0) {
    // A failed uname leaves out both the os and the device context; the toolchain entry does not
    // depend on it.
    contexts["os"] = {{"type", "os"}, {"name", "Linux"}, {"version", names.release},
                      {"kernel_version", names.version}};
    contexts["device"] = {{"type", "device"}, {"arch", names.machine}};
  }
#if defined(__clang__)
  // Clang is tested first because it defines __GNUC__ as well and would otherwise be reported as
  // gcc.
  contexts[std::string(toolchain_context_key)] = {{"type", "compiler"}, {"name", "clang"},
                                                  {"version", __clang_version__}};
#elif defined(__GNUC__)
  contexts[std::string(toolchain_context_key)] = {{"type", "compiler"}, {"name", "gcc"},
                                                  {"version", __VERSION__}};
#endif
  return contexts;
}

// libcurl writes a reply body to standard output unless given a callback, and treats a return
// other than the full byte count as a failed transfer.
size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

struct ReplyHead {
  // -1 means no number of seconds was read, which send answers with default_backoff; 0 is a real
  // value and means no wait.
  long retry_after_secs = -1;
};
// libcurl calls this once for each header line. The name is compared without regard to case, and
// the leading digits of the value are taken: "Retry-After: 120" gives 120, while a date such as
// "Wed, ..." has no leading digit and leaves -1.
size_t read_header(char* data, size_t size, size_t n, void* raw) {
  std::string_view line(data, size * n);
  auto* head = static_cast<ReplyHead*>(raw);
  constexpr std::string_view name = "retry-after:";
  if (line.size() > name.size()) {
    std::string lower(line.substr(0, name.size()));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == name) {
      long secs = 0;
      bool digits = false;
      for (char c : palv::trim_white_space(line.substr(name.size()))) {
        // The bound is checked before each multiplication, so secs cannot pass 864009 and a long
        // run of digits cannot overflow.
        if (c < '0' || c > '9' || secs > 86400) break;
        secs = secs * 10 + (c - '0');
        digits = true;
      }
      if (digits) head->retry_after_secs = secs;
    }
  }
  return size * n;
}

}  // namespace

// ---- the endpoint ----

std::optional<Dsn> parse_dsn(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Dsn dsn;
  dsn.scheme = std::string(text.substr(0, sep));
  if (dsn.scheme != "http" && dsn.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  const auto at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view auth = rest.substr(0, at);
  // Without a colon, find returns npos and the whole part is the key; anything after a colon is
  // discarded.
  dsn.public_key = std::string(auth.substr(0, auth.find(':')));
  rest = rest.substr(at + 1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  dsn.host = std::string(rest.substr(0, slash));
  std::string_view path = rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto last = path.rfind('/');
  dsn.project_id = std::string(path.substr(last + 1));
  // The path keeps its slash at both ends, since envelope_url appends "api/" straight to it; for
  // "/42" it is just "/".
  dsn.path = std::string(path.substr(0, last + 1));
  // The key goes into a header line, and the host and project into the URL, so spaces, control
  // bytes, non-ASCII bytes and separators are refused. The '@' test also catches a second '@',
  // which the split above leaves in the host.
  auto plain = [](std::string_view s) {
    for (unsigned char c : s) {
      if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '@' || c == '/') return false;
    }
    return true;
  };
  if (dsn.public_key.empty() || dsn.host.empty() || dsn.project_id.empty()) return std::nullopt;
  if (!plain(dsn.public_key) || !plain(dsn.host) || !plain(dsn.project_id)) return std::nullopt;
  if (dsn.host.front() == ':' || dsn.host.back() == ':') return std::nullopt;
  return dsn;
}

std::string Dsn::envelope_url() const {
  return scheme + "://" + host + path + "api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header(std::string_view client_version) const {
  return "Sentry sentry_version=7, sentry_client=" + std::string(sdk_name) + "/" +
         std::string(client_version) + ", sentry_key=" + public_key;
}

// ---- flags and cells ----

std::atomic<bool>& crash_reports_enabled_flag() noexcept { return enabled_flag; }
std::atomic<bool>& crash_reporter_on_flag() noexcept { return reporter_flag; }

std::optional<std::string> reported_install_id() {
  std::lock_guard lock(cells_mutex);
  return install_id_cell;
}

bool set_reported_install_id(std::string id) {
  std::lock_guard lock(cells_mutex);
  // The first id wins for the life of the process: a later telemetry_init leaves it as it is, and
  // an empty string counts as set.
  if (install_id_cell) return false;
  install_id_cell = std::move(id);
  return true;
}

std::optional<json> before_send_filter(json event) {
  // Consent is read for each event as it is captured, so a change of the flag applies from the
  // next event without a new client.
  if (!enabled_flag.load()) return std::nullopt;
  return scrub_event(std::move(event), scrub_context(), reported_install_id());
}

std::optional<json> drop_breadcrumb(json) { return std::nullopt; }

std::string random_uuid() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  // Sets the version 4 and variant bits of a random UUID: 0xAB in byte 6 becomes 0x4B, and 0xFF in
  // byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  const std::string h = hex(b, sizeof b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

// ---- the client ----

class CrashClient {
 public:
  CrashClient(Dsn dsn, CrashReportConfig config)
      : dsn_(std::move(dsn)), config_(std::move(config)), contexts_(default_contexts()) {
    // Done before the worker starts, because libcurl's global set-up is not thread-safe in every
    // build.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    worker_ = std::thread([this] { run(); });
  }
  ~CrashClient() {
    {
      // The flag and the deadline change together under the lock, so a worker that sees stopping_
      // also sees a valid deadline. The same lock keeps sending_ alive during the wakeup, as
      // perform clears it under the lock before freeing the handle.
      std::lock_guard lock(mutex_);
      stopping_ = true;
      flush_deadline_ = Clock::now() + flush_limit;
      // A send under way now ends at the flush limit rather than at its own.
      if (sending_ != nullptr) curl_multi_wakeup(sending_);
    }
    cv_.notify_all();
    // Blocks until the worker has sent what is queued or reached the flush deadline; events still
    // queued then are lost.
    worker_.join();
  }
  CrashClient(const CrashClient&) = delete;
  CrashClient& operator=(const CrashClient&) = delete;

  bool enabled() const { return true; }

  void capture(json event) {
    // Indexing a JSON value of another type by key would throw in complete, so it is dropped here.
    if (!event.is_object()) return;
    // Completion comes before the filter so that the added fields are scrubbed too. Both run
    // without mutex_, which is held just for the queue.
    complete(event);
    auto filtered = before_send_filter(std::move(event));
    if (!filtered) return;
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= max_queued_events) return;
    queue_.push_back(std::move(*filtered));
    cv_.notify_all();
  }

 private:
  void complete(json& event) const {
    if (!event.contains("event_id")) {
      std::string id = random_uuid();
      // The event id goes out as 32 hex digits, without the dashes of the UUID form.
      std::erase(id, '-');
      event["event_id"] = id;
    }
    if (!event.contains("timestamp")) {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      event["timestamp"] = std::chrono::duration<double>(now).count();
    }
    if (!event.contains("level")) event["level"] = "error";
    if (!event.contains("platform")) event["platform"] = "native";
    // Unlike the defaults above, a configured release or environment, and the sdk entry, replace
    // what the event holds.
    if (!config_.release.empty()) event["release"] = config_.release;
    if (!config_.environment.empty()) event["environment"] = config_.environment;
    event["sdk"] = {{"name", sdk_name}, {"version", config_.client_version}};
    json& contexts = event["contexts"];
    if (!contexts.is_object()) contexts = json::object();
    for (const auto& [key, value] : contexts_.items()) {
      // A context the event already carries wins over the client's, which matters for spooled
      // events that bring their own.
      if (!contexts.contains(key)) contexts[key] = value;
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // The wait ends with an empty queue only when stopping, so this is the normal exit; a
      // stopping client with events left goes on sending them.
      if (queue_.empty()) return;
      json event = std::move(queue_.front());
      queue_.pop_front();
      auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(send_timeout);
      if (stopping_) {
        const auto left = flush_deadline_ - Clock::now();
        if (left <= Clock::duration::zero()) return;
        // All remaining events share one deadline: with 1.5 seconds left, the next send gets 1.5
        // seconds, not ten.
        timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(left));
      }
      // The event has left the queue, so captures can go on while the network is slow.
      lock.unlock();
      send(event, timeout);
      lock.lock();
    }
  }

  // Makes one attempt per event: a failed or refused send is not repeated, and a 429 reply also
  // silences the sends that follow for a while.
  void send(const json& event, std::chrono::milliseconds timeout) {
    if (Clock::now() < backoff_until_) return;  // the service asked us to wait: dropped
    const std::string body_json = palv::dump_json(event);
    json header = {{"event_id", event.value("event_id", "")}, {"sent_at", iso_now()}};
    // The length counts the bytes of the event's JSON alone, without the line feed that closes it
    // in the envelope.
    json item = {{"type", "event"}, {"length", body_json.size()}};
    const std::string envelope =
        palv::dump_json(header) + "\n" + palv::dump_json(item) + "\n" + body_json + "\n";

    CURL* curl = curl_easy_init();
    if (curl == nullptr) return;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
    const std::string auth = "X-Sentry-Auth: " + dsn_.auth_header(config_.client_version);
    headers = curl_slist_append(headers, auth.c_str());
    const std::string url = dsn_.envelope_url();
    const std::string agent = std::string(sdk_name) + "/" + config_.client_version;
    ReplyHead head;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    // libcurl does not copy this buffer, so envelope must outlive the transfer; the size is given
    // so that it need not look for a terminator.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Keeps libcurl from using signals for its timeouts, which is unsafe in a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A redirect is not followed, so the event and its key go to the configured host alone.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard_body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &read_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);
    if (perform(curl) == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      if (status == 429) {
        backoff_until_ = Clock::now() + (head.retry_after_secs >= 0
                                             ? std::chrono::seconds(head.retry_after_secs)
                                             : default_backoff);
      }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }

  // Runs one transfer to its end, or until the flush limit once the client is stopping: the
  // destructor wakes the wait, so a shutdown never waits out the send limit.
  CURLcode perform(CURL* curl) {
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
    curl_multi_add_handle(multi, curl);
    {
      std::lock_guard lock(mutex_);
      sending_ = multi;
    }
    // This stands when the flush limit cuts the transfer short, so send does not read a status
    // from it.
    CURLcode result = CURLE_OPERATION_TIMEDOUT;
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_SEND_ERROR;
        break;
      }
      if (running == 0) {
        int left = 0;
        if (CURLMsg* done = curl_multi_info_read(multi, &left); done != nullptr && done->msg == CURLMSG_DONE) {
          result = done->data.result;
        }
        break;
      }
      int wait_ms = 1000;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(flush_deadline_ - Clock::now());
          if (left.count() <= 0) break;
          // The wait is capped by the time left to flush: 300 ms left gives 300, 1800 ms left
          // gives 1000. Socket activity or a wakeup ends it sooner.
          wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), wait_ms));
        }
      }
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
    {
      std::lock_guard lock(mutex_);
      // Cleared before the handle is freed, so the destructor cannot wake a dead one.
      sending_ = nullptr;
    }
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
    return result;
  }

  Dsn dsn_;
  CrashReportConfig config_;
  json contexts_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<json> queue_;
  bool stopping_ = false;
  Clock::time_point flush_deadline_{};
  CURLM* sending_ = nullptr;  // the transfer under way, woken at shutdown
  Clock::time_point backoff_until_{};  // worker thread only
  std::thread worker_;
};

namespace {
std::mutex current_mutex;
// Weak, so that this global does not keep the client and its thread alive once the handles are
// gone.
std::weak_ptr<CrashClient> current_client;
}  // namespace

// Returns null for a blank or unusable DSN, before any shared state is touched.
ClientHandle telemetry_init(const CrashReportConfig& config) {
  const std::string_view trimmed = palv::trim_white_space(config.dsn);
  if (trimmed.empty()) return nullptr;
  auto dsn = parse_dsn(trimmed);
  if (!dsn) return nullptr;
  // libcurl's TLS back end needs no process-wide provider set up beyond curl_global_init.
  set_reported_install_id(config.install_id);
  set_scrub_context(scrub_context_init());
  // The id, scrub context and flag must be in place before the first capture below, because
  // before_send_filter reads all three. With crash_reports false, the spooled events are dropped
  // there.
  enabled_flag.exchange(config.crash_reports);
  auto client = std::make_shared<CrashClient>(std::move(*dsn), config);
  {
    std::lock_guard lock(current_mutex);
    current_client = client;
  }
  reporter_flag.exchange(client->enabled());
  if (!config.spool_dir.empty()) {
    for (auto& event : take_spooled_crashes(config.spool_dir)) client->capture(std::move(event));
    install_fatal_signal_capture(config.spool_dir);
  }
  return client;
}

namespace detail {
void reset_client_state_for_tests() {
  enabled_flag.store(false);
  reporter_flag.store(false);
  {
    std::lock_guard lock(cells_mutex);
    install_id_cell.reset();
  }
  // Drops just the weak reference; a client whose handle is still held keeps running.
  std::lock_guard lock(current_mutex);
  current_client.reset();
}
}  // namespace detail

void capture_event(json event) {
  std::shared_ptr<CrashClient> client;
  {
    std::lock_guard lock(current_mutex);
    // The strong reference keeps the client alive through the capture, which runs after
    // current_mutex is released. If the owner lets go meanwhile, the client is destroyed, and
    // flushed, on this thread.
    client = current_client.lock();
  }
  if (client) client->capture(std::move(event));
}

}  // namespace gw_telemetry
