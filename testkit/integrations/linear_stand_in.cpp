/*
 * Answers POST /graphql from an in-memory list of issues by comparing the query text with the
 * fixed strings below; no GraphQL is parsed. The answering code logs the request, then uses up a
 * queued fault if there is one, then checks the key, and only then looks at the query. One mutex
 * in the shared model guards this path and the methods that fill or read the model, so a test can
 * add issues or read the log while the server runs.
 */
#include "integrations/linear_stand_in.hpp"

#include <algorithm>
#include <mutex>

namespace palv::testkit {

namespace linear_queries {
// Texts are compared byte for byte, so a changed space here or in the client turns the reply into
// GRAPHQL_VALIDATION_FAILED.
const std::string_view viewer = "query { viewer { id name } organization { name } }";
// The arguments in this text are not interpreted: answer() imitates `first` with n, `orderBy` with
// by_update() and the state filter with is_open(). A change to the filter here needs the same
// change there.
const std::string_view list =
    "query($n: Int!) { issues(first: $n, orderBy: updatedAt, filter: { state: { type: { nin: [\"completed\", "
    "\"canceled\"] } } }) { nodes { identifier title url updatedAt state { type name } labels { nodes { name } } "
    "assignee { id } } } }";
const std::string_view mine =
    "query($n: Int!) { viewer { assignedIssues(first: $n, orderBy: updatedAt, filter: { state: { type: { nin: "
    "[\"completed\", \"canceled\"] } } }) { nodes { identifier title url updatedAt state { type name } labels { "
    "nodes { name } } assignee { id } } } } }";
// Has no state filter, so completed and canceled issues are found too.
const std::string_view search =
    "query($term: String!, $n: Int!) { searchIssues(term: $term, first: $n) { nodes { identifier title url "
    "updatedAt state { type name } labels { nodes { name } } assignee { id } } } }";
const std::string_view lookup =
    "query($id: String!) { issue(id: $id) { identifier title url updatedAt state { type name } labels { nodes { "
    "name } } assignee { id } } }";
// Selects what lookup does plus description, branchName and comments, the three members that
// listed() strips.
const std::string_view detail =
    "query($id: String!) { issue(id: $id) { identifier title url updatedAt state { type name } labels { nodes { "
    "name } } assignee { id } description branchName comments(first: 50) { nodes { body createdAt user { name } "
    "externalUser { name } botActor { name } } } } }";
}  // namespace linear_queries

namespace {

using Json = nlohmann::json;

ScriptedReply json_reply(int status, const Json& body) {
  return ScriptedReply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

ScriptedReply data(Json value) { return json_reply(200, {{"data", std::move(value)}}); }

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 characters stay intact.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// An issue without a state object, or whose state has no type, counts as open.
bool is_open(const Json& node) {
  const std::string type = node.contains("state") && node["state"].is_object() ? node["state"].value("type", "") : "";
  return type != "completed" && type != "canceled";
}

// What the list queries select of a node.
Json listed(const Json& node) {
  // Works on a copy, so the stored issue keeps its details for the detail query. Erasing an absent
  // key does nothing.
  Json out = node;
  for (const char* key : {"description", "branchName", "comments"}) out.erase(key);
  return out;
}

}  // namespace

struct LinearStandIn::Model {
  mutable std::mutex mutex;
  std::map<std::string, LinearViewer> keys;
  std::vector<Json> issues;
  std::vector<ScriptedReply> faults;
  std::vector<LinearRequest> requests;

  // Newest first, comparing updatedAt as text, which is right only while all timestamps share one
  // format: "2024-05-02" sorts before "2024-05-01". Equal times keep the order of adding, and
  // issues without a time come last. Takes no lock itself, because answer() already holds the
  // mutex and it is not recursive.
  std::vector<Json> by_update() const {
    std::vector<Json> out = issues;
    std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
      return a.value("updatedAt", "") > b.value("updatedAt", "");
    });
    return out;
  }

  ScriptedReply answer(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    LinearRequest r;
    r.authorization = request.header("Authorization").value_or("");
    r.content_type = request.header("Content-Type").value_or("");
    r.body = request.body;
    // With exceptions off, a malformed body gives a value that is not an object. The query then
    // stays empty, and the request is still logged and answered with an error.
    const Json body = Json::parse(request.body, nullptr, false);
    if (body.is_object()) {
      r.query = body.value("query", "");
      r.variables = body.contains("variables") ? body["variables"] : Json();
    }
    // Logged before the fault and key checks, so faulted and refused requests show up in
    // requests() too.
    requests.push_back(r);
    // Faults go out in the order queued, one per request, whatever the key or query.
    if (!faults.empty()) {
      ScriptedReply reply = std::move(faults.front());
      faults.erase(faults.begin());
      return reply;
    }
    // The whole header value is the key; no "Bearer " prefix is taken off.
    auto viewer = keys.find(r.authorization);
    if (viewer == keys.end()) {
      return errors(Json::array({{{"message", "Authentication required, not authenticated"},
                                  {"extensions", {{"code", "AUTHENTICATION_ERROR"}}}}}),
                    400);
    }
    // The conditional yields a temporary copy in both cases, which the const reference keeps alive
    // to the end of the method.
    const Json& v = r.variables.is_object() ? r.variables : Json::object();
    // Parsed non-negative integers count as unsigned, so 5 is used as it is, while -1, "5" or a
    // missing n gives 50.
    const std::size_t n = v.contains("n") && v["n"].is_number_unsigned() ? v["n"].get<std::size_t>() : 50;
    if (r.query == linear_queries::viewer) {
      Json out = {{"viewer", {{"id", viewer->second.id}, {"name", viewer->second.name}}}};
      if (viewer->second.organization) out["organization"] = {{"name", *viewer->second.organization}};
      return data(std::move(out));
    }
    if (r.query == linear_queries::list || r.query == linear_queries::mine) {
      const bool mine = r.query == linear_queries::mine;
      Json nodes = Json::array();
      for (const auto& node : by_update()) {
        // Closed issues are skipped without using up n: with n = 2 and closed, open, open, both
        // open ones are returned.
        if (nodes.size() >= n || !is_open(node)) continue;
        const bool assigned = node.contains("assignee") && node["assignee"].is_object() &&
                              node["assignee"].value("id", "") == viewer->second.id;
        if (mine && !assigned) continue;
        nodes.push_back(listed(node));
      }
      if (mine) return data({{"viewer", {{"assignedIssues", {{"nodes", nodes}}}}}});
      return data({{"issues", {{"nodes", nodes}}}});
    }
    if (r.query == linear_queries::search) {
      // Both sides are lowered, so case does not matter. An empty term is found in every title, so
      // it matches each issue up to n.
      const std::string term = lower(v.value("term", ""));
      Json nodes = Json::array();
      for (const auto& node : by_update()) {
        if (nodes.size() >= n) break;
        if (lower(node.value("title", "")).find(term) != std::string::npos ||
            lower(node.value("identifier", "")).find(term) != std::string::npos) {
          nodes.push_back(listed(node));
        }
      }
      return data({{"searchIssues", {{"nodes", nodes}}}});
    }
    if (r.query == linear_queries::lookup || r.query == linear_queries::detail) {
      // Unlike search, this needs the exact identifier, case included. If two issues share one,
      // the first added wins.
      const std::string id = v.value("id", "");
      for (const auto& node : issues) {
        if (node.value("identifier", "") == id) {
          return data({{"issue", r.query == linear_queries::lookup ? listed(node) : node}});
        }
      }
      // Sent with the default status 200, so a client has to read the errors member to notice the
      // failure; the authentication and validation errors use 400.
      return errors(Json::array({{{"message", "Entity not found: Issue"},
                                  {"extensions", {{"code", "INVALID_INPUT"},
                                                  {"userPresentableMessage", "Could not find referenced Issue."}}}}}));
    }
    return errors(Json::array({{{"message", "Cannot query this document"},
                                {"extensions", {{"code", "GRAPHQL_VALIDATION_FAILED"}}}}}),
                  400);
  }
};

Result<std::unique_ptr<LinearStandIn>> LinearStandIn::start() {
  auto http = HttpStandIn::start();
  if (!http) return err(http.error());
  auto model = std::make_shared<Model>();
  // The lambda holds its own shared_ptr, so the model outlives any request still being answered.
  // It is registered before the caller can learn the origin.
  http.value()->set_responder("POST", "/graphql", [model](const RecordedRequest& request) { return model->answer(request); });
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<LinearStandIn>(new LinearStandIn(std::move(http).value(), std::move(model)));
}

// After an explicit stop() this stops the server a second time, so http_->stop() has to bear
// repeating.
LinearStandIn::~LinearStandIn() { stop(); }
std::string LinearStandIn::origin() const { return http_->origin(); }
void LinearStandIn::stop() { http_->stop(); }

// Adding a key again replaces its viewer.
void LinearStandIn::add_key(const std::string& key, LinearViewer viewer) {
  std::lock_guard lock(model_->mutex);
  model_->keys[key] = std::move(viewer);
}
void LinearStandIn::add_issue(Json node) {
  std::lock_guard lock(model_->mutex);
  model_->issues.push_back(std::move(node));
}
void LinearStandIn::enqueue_fault(ScriptedReply reply) {
  std::lock_guard lock(model_->mutex);
  model_->faults.push_back(std::move(reply));
}
ScriptedReply LinearStandIn::errors(Json errors, int status) { return json_reply(status, {{"errors", std::move(errors)}}); }

// Returns a copy made under the lock, so the caller can read it while further requests arrive.
std::vector<LinearRequest> LinearStandIn::requests() const {
  std::lock_guard lock(model_->mutex);
  return model_->requests;
}
// Waits on the HTTP server without the model's mutex; holding it would block answer() for the
// whole wait.
bool LinearStandIn::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
  return http_->wait_for_requests(count, timeout);
}

}  // namespace palv::testkit
