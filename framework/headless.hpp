#pragma once
// HeadlessHost: the application with an in-memory page in place of the window, for native
// tests. It owns a thread that plays the main thread (the setup hook, sync commands and ui_post
// work run there) and lets a test act as the page: invoke commands, read replies, channel
// messages and emitted events in the order the native side sent them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "framework/app.hpp"

namespace palv::fw {

class HeadlessHost {
 public:
  struct Options {
    std::string window_label = "main";
    bool is_local = true;  // the page is the application's own
  };
  // A reply as the page receives it.
  struct Reply {
    bool ok = false;
    bool is_bytes = false;
    std::string text;      // the JSON text as sent (JSON replies)
    nlohmann::json value;  // that text parsed; discarded when it is not JSON
    Bytes bytes;           // bytes replies
  };

  // Starts the main thread and runs the setup hook on it; the hook's error is returned.
  static Result<std::unique_ptr<HeadlessHost>, std::string> start(App app, Options options);
  static Result<std::unique_ptr<HeadlessHost>, std::string> start(App app) {
    return start(std::move(app), Options{});
  }
  ~HeadlessHost();
  HeadlessHost(const HeadlessHost&) = delete;
  HeadlessHost& operator=(const HeadlessHost&) = delete;

  // Calls a command as the page would; the call is handled on the main thread. Returns its id.
  std::uint64_t invoke(std::string command, nlohmann::json args = nlohmann::json::object(),
                       Headers headers = {});
  std::uint64_t invoke_bytes(std::string command, Bytes body, Headers headers = {});
  // Waits (bounded) for the reply of `call_id`; other messages stay queued.
  std::optional<Reply> wait_reply(std::uint64_t call_id,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // invoke + wait_reply.
  std::optional<Reply> call(std::string command, nlohmann::json args = nlohmann::json::object(),
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // A fresh page-side callback id (for channels and event handlers).
  std::uint32_t make_callback();
  static std::string channel_ref(std::uint32_t callback) {
    return "__CHANNEL__:" + std::to_string(callback);
  }
  // Waits (bounded) for the next message to `callback`, in sending order.
  std::optional<PageMessage> wait_callback(
      std::uint32_t callback, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Messages to `callback` that have arrived so far, in order, removed from the queue.
  std::vector<PageMessage> take_callbacks(std::uint32_t callback);

  // Loads a new document: replies, channels and listeners of the old one go nowhere.
  void reload();
  // Whether the calls that follow come from the application's own page.
  void set_local(bool is_local);
  // Runs `fn` on the main thread and waits for it.
  void run_on_main(std::function<void()> fn);
  // The code passed to exit(), once asked.
  std::optional<int> exit_code() const;
  bool restart_requested() const;

  AppHandle handle() const { return app_.handle(); }
  App& app() { return app_; }

 private:
  class Page;
  class MainThread;
  HeadlessHost(App app, Options options);
  std::uint64_t send(std::string command, Payload payload, Headers headers);

  App app_;
  Options options_;
  std::shared_ptr<Page> page_;
  std::unique_ptr<MainThread> main_;
  std::uint64_t next_call_ = 1;
  std::uint32_t next_callback_ = 1;
};

}  // namespace palv::fw
