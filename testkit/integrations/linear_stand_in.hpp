#pragma once
// A stand-in of Linear's GraphQL API on loopback HTTP: POST /graphql, answered by the exact
// query text from a small workspace model (keys with their viewer, issues with labels,
// assignees and comments), with Linear's error forms (authentication, not found, rate limit,
// extensions) and faults that can be queued, and a log of every request.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "http/stand_in.hpp"

namespace palv::testkit {

struct LinearRequest {
  std::string authorization{};
  std::string content_type{};
  std::string body{};  // as sent
  std::string query{};
  nlohmann::json variables{};
};

struct LinearViewer {
  std::string id{};
  std::string name{};
  std::optional<std::string> organization{};  // none: the reply has no organization
};

// The query texts the stand-in answers, as the client sends them.
namespace linear_queries {
extern const std::string_view viewer;
extern const std::string_view list;
extern const std::string_view mine;
extern const std::string_view search;
extern const std::string_view lookup;
extern const std::string_view detail;
}  // namespace linear_queries

class LinearStandIn {
 public:
  static Result<std::unique_ptr<LinearStandIn>> start();
  ~LinearStandIn();

  std::string origin() const;
  void stop();

  void add_key(const std::string& key, LinearViewer viewer);
  // A full issue node (identifier, title, url, updatedAt, state, labels, assignee, description,
  // branchName, comments); the list queries answer only their selection of it.
  void add_issue(nlohmann::json node);
  // The next request is answered with this reply instead.
  void enqueue_fault(ScriptedReply reply);
  // {"errors":[...]} with this status.
  static ScriptedReply errors(nlohmann::json errors, int status = 200);

  std::vector<LinearRequest> requests() const;
  // Waits until `count` requests have arrived.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout) const;

  struct Model;

 private:
  LinearStandIn(std::unique_ptr<HttpStandIn> http, std::shared_ptr<Model> model)
      : http_(std::move(http)), model_(std::move(model)) {}
  std::unique_ptr<HttpStandIn> http_;
  std::shared_ptr<Model> model_;
};

}  // namespace palv::testkit
