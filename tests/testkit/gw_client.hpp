#pragma once
// A client of the stand-in gw over real pipes (`wsl.exe -e gw pipe --data-dir DIR`): calls
// that wait for their own reply, and notifications kept in arrival order for later waits.

#include "gateway/child_process.hpp"
#include "gateway/standins.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace palv::testkit {

class GwClient {
 public:
  static constexpr auto wait_limit = std::chrono::seconds(10);

  // Starts a pipe gw on `data_dir` with the changes `env` makes to this environment.
  static std::unique_ptr<GwClient> start(
      const std::string& data_dir, const std::string& stderr_path,
      std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    auto child = ChildProcess::start(ChildOptions{
        .argv = {standin_wsl_path(), "-e", standin_gw_path(), "pipe", "--data-dir", data_dir},
        .env = std::move(env),
        .stderr_path = stderr_path});
    if (!child.ok()) {
      ADD_FAILURE() << child.error();
      return nullptr;
    }
    return std::unique_ptr<GwClient>(new GwClient(std::move(child.value())));
  }

  // Sends a request and returns its whole reply frame ({id, result} or {id, error}); null
  // when no reply came in time.
  nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object()) {
    const int id = ++next_id_;
    nlohmann::json frame{{"id", id}, {"method", method}, {"params", params}};
    if (!child_->write(frame.dump() + "\n")) return nullptr;
    for (;;) {
      nlohmann::json f = next_frame();
      if (f.is_null()) return nullptr;
      if (f.contains("method")) {
        notes_.push_back(std::move(f));
      } else if (f.value("id", -1) == id) {
        return f;
      }
    }
  }
  // The result of a call that must succeed.
  nlohmann::json result(const std::string& method, const nlohmann::json& params = nlohmann::json::object()) {
    nlohmann::json reply = call(method, params);
    EXPECT_TRUE(reply.contains("result")) << method << ": " << reply.dump();
    return reply.value("result", nlohmann::json());
  }
  // The error code of a call (0 when it succeeded, 1 when it got no reply).
  int error_code(const std::string& method, const nlohmann::json& params) {
    nlohmann::json reply = call(method, params);
    if (reply.is_null()) return 1;
    return reply.contains("error") ? reply["error"].value("code", 0) : 0;
  }

  // Waits for a notification matching `pred`; notifications before it stay readable through
  // `seen()`. Returns null on timeout.
  nlohmann::json wait_note(const std::function<bool(const nlohmann::json&)>& pred) {
    for (std::size_t i = checked_; i < notes_.size(); ++i) {
      if (pred(notes_[i])) {
        checked_ = i + 1;
        return notes_[i];
      }
    }
    checked_ = notes_.size();
    for (;;) {
      nlohmann::json f = next_frame();
      if (f.is_null()) return nullptr;
      if (!f.contains("method")) continue;
      notes_.push_back(f);
      checked_ = notes_.size();
      if (pred(f)) return f;
    }
  }
  // Waits for the live event whose payload has `type` (and, when given, matches `also`).
  nlohmann::json wait_event(const std::string& type,
                            const std::function<bool(const nlohmann::json&)>& also = nullptr) {
    return wait_note([&](const nlohmann::json& n) {
      if (n["method"] != "event") return false;
      const auto& payload = n["params"]["event"]["payload"];
      return payload.value("type", "") == type && (!also || also(payload));
    });
  }
  const std::deque<nlohmann::json>& seen() const { return notes_; }

  ChildProcess& process() { return *child_; }

 private:
  explicit GwClient(std::unique_ptr<ChildProcess> child) : child_(std::move(child)) {}

  nlohmann::json next_frame() {
    auto line = child_->read_line(wait_limit);
    if (!line) return nullptr;
    return nlohmann::json::parse(*line);
  }

  std::unique_ptr<ChildProcess> child_;
  int next_id_ = 0;
  std::deque<nlohmann::json> notes_;
  std::size_t checked_ = 0;
};

}  // namespace palv::testkit
