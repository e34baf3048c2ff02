/*
 * Stands in for a window and its event loop with two queues. Calls made by a test become tasks on
 * the MainThread queue, which one thread runs in order; what the native side posts lands in the
 * Page inbox, where the wait and take methods pick messages by kind and id. The loop and the page
 * are attached before the setup hook runs. On teardown the application shuts down first, then the
 * thread drains its queue and is joined.
 */
#include "framework/headless.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "framework/app_core.hpp"

namespace palv::fw {

class HeadlessHost::Page final : public PageConnection {
 public:
  explicit Page(std::string label) : label_(std::move(label)) {}

  const std::string& window_label() const override { return label_; }
  std::uint64_t generation() const override { return generation_.load(); }
  // The generation is compared under the lock that reload() holds, so a message from before a
  // reload is either cleared with the inbox or refused here. After the first reload the number is
  // 2, and a post with 1 returns false.
  bool post(std::uint64_t generation, PageMessage message) override {
    std::lock_guard lock(mutex_);
    if (generation != generation_.load()) return false;
    // The inbox is the page here: a message in it has been taken.
    message.taken.reset();
    inbox_.push_back(std::move(message));
    // Waiters may look for different messages, so waking a single one could miss the right one.
    cv_.notify_all();
    return true;
  }

  void reload() {
    std::lock_guard lock(mutex_);
    ++generation_;
    inbox_.clear();
  }

  // The wait condition itself removes the message, under the lock, so two waiters cannot take the
  // same one. It is tried before sleeping and again at the timeout, so a message already queued is
  // returned even with a zero timeout.
  template <typename Pred>
  std::optional<PageMessage> wait_take(Pred pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<PageMessage> found;
    cv_.wait_for(lock, timeout, [&] {
      for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
        if (pred(*it)) {
          found = std::move(*it);
          inbox_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  template <typename Pred>
  std::vector<PageMessage> take_all(Pred pred) {
    std::lock_guard lock(mutex_);
    std::vector<PageMessage> out;
    for (auto it = inbox_.begin(); it != inbox_.end();) {
      if (pred(*it)) {
        out.push_back(std::move(*it));
        it = inbox_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

 private:
  std::string label_;
  std::atomic<std::uint64_t> generation_{1};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<PageMessage> inbox_;
};

class HeadlessHost::MainThread {
 public:
  MainThread() : thread_([this] { loop(); }) {}
  ~MainThread() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      tasks_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }

  std::atomic<bool> restart{false};
  std::mutex exit_mutex;
  std::optional<int> exit_code;

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      // An empty queue here means stop_ is set. Tasks still queued at that point run first, so
      // stopping drops nothing already accepted.
      if (tasks_.empty()) return;
      auto fn = std::move(tasks_.front());
      tasks_.pop_front();
      // The task runs unlocked because it may call post(), which takes the same mutex.
      lock.unlock();
      try {
        fn();
      } catch (...) {
        // Work posted to the main thread reports its own failures; nothing unwinds the loop.
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  // Declared last so that the mutex, queue and flag exist before loop() starts using them.
  std::thread thread_;
};

HeadlessHost::HeadlessHost(App app, Options options)
    : app_(std::move(app)),
      options_(std::move(options)),
      page_(std::make_shared<Page>(options_.window_label)),
      main_(std::make_unique<MainThread>()) {}

Result<std::unique_ptr<HeadlessHost>, std::string> HeadlessHost::start(App app, Options options) {
  std::unique_ptr<HeadlessHost> host(new HeadlessHost(std::move(app), std::move(options)));
  MainThread* main = host->main_.get();
  // These closures hold a bare pointer to the MainThread, so they must not be called once the
  // destructor has reset main_. Exit and restart are just recorded; the thread keeps running.
  host->app_.set_loop(App::Loop{
      [main](std::function<void()> fn) { main->post(std::move(fn)); },
      [main](int code) {
        std::lock_guard lock(main->exit_mutex);
        main->exit_code = code;
      },
      [main] { main->restart = true; },
  });
  host->app_.attach_page(host->page_);
  Status setup;
  host->run_on_main([&] { setup = host->app_.run_setup(); });
  if (!setup) return Err{setup.error()};
  return host;
}

HeadlessHost::~HeadlessHost() {
  // The runtime's tasks may still post to the main thread: stop them first.
  app_.shutdown();
  main_.reset();
}

// The call carries is_local as it stands now, so a later set_local() does not change calls already
// queued.
std::uint64_t HeadlessHost::send(std::string command, Payload payload, Headers headers) {
  const auto id = next_call_++;
  Invoke call{id, std::move(command), std::move(payload), std::move(headers), options_.is_local};
  auto page = page_;
  App app = app_;
  main_->post([app, page, call = std::move(call)]() mutable {
    app.dispatch(page, std::move(call));
  });
  return id;
}

std::uint64_t HeadlessHost::invoke(std::string command, nlohmann::json args, Headers headers) {
  return send(std::move(command), Payload(std::move(args)), std::move(headers));
}

std::uint64_t HeadlessHost::invoke_bytes(std::string command, Bytes body, Headers headers) {
  return send(std::move(command), Payload(std::move(body)), std::move(headers));
}

std::optional<HeadlessHost::Reply> HeadlessHost::wait_reply(std::uint64_t call_id,
                                                            std::chrono::milliseconds timeout) {
  auto msg = page_->wait_take(
      [&](const PageMessage& m) { return m.kind == PageMessage::Kind::reply && m.id == call_id; },
      timeout);
  if (!msg) return std::nullopt;
  Reply r;
  r.ok = msg->ok;
  r.is_bytes = msg->body.is_bytes;
  if (r.is_bytes) {
    r.bytes = std::move(msg->body.bytes);
  } else {
    r.text = std::move(msg->body.json);
    r.value = nlohmann::json::parse(r.text, nullptr, false);
  }
  return r;
}

// Not for use on the main thread: the dispatch would sit behind the waiting task, and the wait
// would run out.
std::optional<HeadlessHost::Reply> HeadlessHost::call(std::string command, nlohmann::json args,
                                                      std::chrono::milliseconds timeout) {
  return wait_reply(invoke(std::move(command), std::move(args)), timeout);
}

std::uint32_t HeadlessHost::make_callback() { return next_callback_++; }

// Both id counters start at 1, so call 1 and callback 1 can have messages queued together; the
// kind keeps them apart.
std::optional<PageMessage> HeadlessHost::wait_callback(std::uint32_t callback,
                                                       std::chrono::milliseconds timeout) {
  return page_->wait_take(
      [&](const PageMessage& m) { return m.kind == PageMessage::Kind::callback && m.id == callback; },
      timeout);
}

std::vector<PageMessage> HeadlessHost::take_callbacks(std::uint32_t callback) {
  return page_->take_all(
      [&](const PageMessage& m) { return m.kind == PageMessage::Kind::callback && m.id == callback; });
}

void HeadlessHost::reload() {
  run_on_main([&] {
    page_->reload();
    app_.page_loaded(*page_);
  });
}

void HeadlessHost::set_local(bool is_local) { options_.is_local = is_local; }

// Blocks until fn has run, which keeps the captures by reference valid. An exception from fn
// travels through the promise to the caller instead of ending in the loop's catch. Calling this
// from the main thread would deadlock, as the task would wait behind its own caller.
void HeadlessHost::run_on_main(std::function<void()> fn) {
  std::promise<void> done;
  auto fut = done.get_future();
  main_->post([&] {
    try {
      fn();
    } catch (...) {
      done.set_exception(std::current_exception());
      return;
    }
    done.set_value();
  });
  fut.get();
}

std::optional<int> HeadlessHost::exit_code() const {
  std::lock_guard lock(main_->exit_mutex);
  return main_->exit_code;
}

bool HeadlessHost::restart_requested() const { return main_->restart.load(); }

}  // namespace palv::fw
