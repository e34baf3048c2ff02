/*
 * Answers the page's Linear commands: connecting and disconnecting a key, reporting its status,
 * listing or searching issues, and reading one issue. The issue commands load the saved key, send
 * a query through linear_graphql, turn the reply into rows or a detail, and resolve the call with
 * JSON text. Failures reject the call with a serialized LinearError. The key file is the state the
 * commands share: connecting writes it, disconnecting removes it, and the others read it afresh on
 * each call.
 */
#include "integrations/linear_commands.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "integrations/linear_api.hpp"
#include "integrations/linear_issues.hpp"
#include "integrations/linear_key.hpp"
#include "integrations/services.hpp"

namespace palv::integrations {
namespace {

using Json = nlohmann::json;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view viewer_query = "query { viewer { id name } organization { name } }";
// The issue queries select the same basic fields because their nodes become the same kind of row.
// A field dropped from one query would be absent from that list alone.
constexpr std::string_view list_query =
    "query($n: Int!) { issues(first: $n, orderBy: updatedAt, filter: { state: { type: { nin: [\"completed\", "
    "\"canceled\"] } } }) { nodes { identifier title url updatedAt state { type name } labels { nodes { name } } "
    "assignee { id } } } }";
constexpr std::string_view mine_query =
    "query($n: Int!) { viewer { assignedIssues(first: $n, orderBy: updatedAt, filter: { state: { type: { nin: "
    "[\"completed\", \"canceled\"] } } }) { nodes { identifier title url updatedAt state { type name } labels { "
    "nodes { name } } assignee { id } } } } }";
// Unlike the two list queries this has no state filter, so finished issues can come back;
// list_issues sorts them last.
constexpr std::string_view search_query =
    "query($term: String!, $n: Int!) { searchIssues(term: $term, first: $n) { nodes { identifier title url "
    "updatedAt state { type name } labels { nodes { name } } assignee { id } } } }";
constexpr std::string_view key_query =
    "query($id: String!) { issue(id: $id) { identifier title url updatedAt state { type name } labels { nodes { "
    "name } } assignee { id } } }";
// Adds the description, branch name and at most the first 50 comments to the basic fields.
constexpr std::string_view detail_query =
    "query($id: String!) { issue(id: $id) { identifier title url updatedAt state { type name } labels { nodes { "
    "name } } assignee { id } description branchName comments(first: 50) { nodes { body createdAt user { name } "
    "externalUser { name } botActor { name } } } } }";

constexpr std::uint64_t default_limit = 30;
constexpr std::uint64_t max_limit = 250;

void reject(fw::CommandRequest& call, const LinearError& error) {
  call.reject_json_text(serialize_linear_error(error));
}

LinearError not_connected() { return {LinearErrorCode::not_connected, "Linear isn't connected on this device."}; }

// The member `issue` of a reply's data as an issue, when it reads.
std::optional<WireIssue> issue_of(const Json& data) {
  const Json* issue = data.is_object() ? json_at(data, "/issue") : nullptr;
  if (issue == nullptr) return std::nullopt;
  auto read = read_wire_issue(*issue);
  // An issue that cannot be read counts as absent: read_issue reports it as not found, and
  // list_issues goes on with the search results alone.
  if (!read) return std::nullopt;
  return std::move(read).value();
}

// Any state other than these two counts as open, including one this code does not know.
bool is_open(const IssueRow& row) { return row.state != "completed" && row.state != "canceled"; }

// The key is tried against Linear before it is saved, so a rejected key leaves the one already
// stored in place. The request is held by reference across the await and must stay alive until the
// coroutine ends.
asio::awaitable<void> connect_linear(fw::CommandRequest& call) {
  const std::string key(trim_white_space(call.arg<std::string>("key").value()));
  if (key.empty()) co_return reject(call, {LinearErrorCode::unauthorized, "Paste a Linear API key first."});
  LinearReply checked =
      co_await linear_graphql(call.app().runtime(), key, std::string(viewer_query), Json::object());
  if (!checked) co_return reject(call, checked.error());
  const std::string* id = text_at(checked.value(), "/viewer/id");
  const std::string* name = text_at(checked.value(), "/viewer/name");
  // The id is required because the issue commands pass it on as the viewer when they build rows;
  // the organization name may be missing and is then stored empty.
  if (id == nullptr || name == nullptr) {
    co_return reject(call, {LinearErrorCode::other, "Linear didn't say whose key this is."});
  }
  const std::string* org = text_at(checked.value(), "/organization/name");
  KeyFile file{key, *name, org ? *org : std::string(), *id};
  if (auto saved = save_linear_key(file); !saved) {
    co_return reject(call, {LinearErrorCode::other, "Couldn't save the key on this device: " + saved.error()});
  }
  call.resolve_json_text(linear_status_value(file));
}

// Without a query this lists recent open issues, optionally just the viewer's. With one it
// searches, and when the query reads as an issue key it also looks that issue up and pins it to
// the top.
asio::awaitable<void> list_issues(fw::CommandRequest& call) {
  Runtime& runtime = call.app().runtime();
  const bool mine = call.arg<bool>("mine").value();
  const std::optional<std::uint64_t> limit = call.optional_arg<std::uint64_t>("limit").value();
  std::optional<std::string> query = call.optional_arg<std::string>("query").value();
  const std::optional<KeyFile> key = load_linear_key();
  if (!key) co_return reject(call, not_connected());
  // No limit gives 30, 0 gives 1, and 1000 gives 250.
  const std::uint64_t n = !limit ? default_limit : *limit == 0 ? 1 : std::min(*limit, max_limit);
  if (query) {
    query = std::string(trim_white_space(*query));
    // A query of nothing but white space is treated as no query, so it gives the plain list.
    if (query->empty()) query.reset();
  }

  std::vector<IssueRow> rows;
  if (!query) {
    Json variables = {{"n", n}};
    LinearReply listed = co_await linear_graphql(runtime, key->key, std::string(mine ? mine_query : list_query),
                                                 std::move(variables));
    if (!listed) co_return reject(call, listed.error());
    // The path has to follow the shape of the query that was sent: `mine` nests its issues under
    // the viewer.
    for (const auto& issue : linear_issue_nodes(listed.value(), mine ? "/viewer/assignedIssues/nodes" : "/issues/nodes")) {
      rows.push_back(linear_issue_row(issue, key->viewer_id));
    }
  } else {
    const std::optional<std::string> exact_key = parse_issue_key(*query);
    Json search_variables = {{"n", n}, {"term", *query}};
    // Nothing is sent yet; the request starts when the awaitable is awaited, alone or together
    // with the key lookup.
    auto search = linear_graphql(runtime, key->key, std::string(search_query), std::move(search_variables));
    std::optional<WireIssue> exact;
    // A placeholder that is replaced on both paths below before it is read.
    LinearReply searched = Err{LinearError{}};
    if (!exact_key) {
      searched = co_await std::move(search);
    } else {
      // Both requests in flight at once; the answer waits for both.
      Json key_variables = {{"id", *exact_key}};
      auto lookup = linear_graphql(runtime, key->key, std::string(key_query), std::move(key_variables));
      auto both = std::move(lookup) && std::move(search);
      std::tuple<LinearReply, LinearReply> answers = co_await std::move(both);
      LinearReply& looked = std::get<0>(answers);
      // A query may look like a key without naming an issue, so not_found just leaves the search
      // to answer. Any other lookup error fails the whole command.
      if (!looked && looked.error().code != LinearErrorCode::not_found) co_return reject(call, looked.error());
      if (looked) exact = issue_of(looked.value());
      searched = std::move(std::get<1>(answers));
    }
    if (!searched) co_return reject(call, searched.error());
    // Goes in first so that it leads the list and the duplicate check below skips the same issue
    // among the search results.
    if (exact) rows.push_back(linear_issue_row(*exact, key->viewer_id));
    for (const auto& issue : linear_issue_nodes(searched.value(), "/searchIssues/nodes")) {
      const bool seen = std::any_of(rows.begin(), rows.end(), [&](const IssueRow& r) { return r.key == issue.identifier; });
      if (!seen) rows.push_back(linear_issue_row(issue, key->viewer_id));
    }
    // The search query cannot ask for the viewer's issues, so they are picked out here, after the
    // service has applied its limit. Fewer than `n` rows may remain, and an exact match assigned
    // to someone else goes too.
    if (mine) std::erase_if(rows, [](const IssueRow& r) { return !r.assigned_to_me; });
  }
  auto sorted_from = rows.begin();
  if (query) {
    const auto pinned = parse_issue_key(*query);
    // The front row is compared again because the exact match may not have been found or may have
    // just been filtered out; then every row is sorted.
    if (pinned && !rows.empty() && rows.front().key == *pinned) ++sorted_from;
  }
  // Open issues come first, then the most recently updated. Open at 100, closed at 900 and open at
  // 500 end up as 500, 100, 900; ties keep their earlier order.
  std::stable_sort(sorted_from, rows.end(), [](const IssueRow& a, const IssueRow& b) {
    if (is_open(a) != is_open(b)) return is_open(a);
    return a.updated_at_ms > b.updated_at_ms;
  });
  // A pinned issue on top of a full page gives n + 1 rows, 31 for a limit of 30. Cutting after the
  // sort drops the lowest-ranked one.
  if (rows.size() > n) rows.resize(n);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : rows) out.push_back(issue_row_json(row));
  call.resolve_json_text(dump_json(out));
}

asio::awaitable<void> read_issue(fw::CommandRequest& call) {
  const std::string argument = call.arg<std::string>("key").value();
  const std::optional<KeyFile> key = load_linear_key();
  if (!key) co_return reject(call, not_connected());
  // An argument that does not parse as a key is sent trimmed, leaving Linear to decide whether it
  // names an issue.
  const std::string id = parse_issue_key(argument).value_or(std::string(trim_white_space(argument)));
  // Prepared once for two cases: Linear saying not found, and a reply without a readable issue. It
  // names the id that was asked for instead of passing on Linear's wording.
  const LinearError missing{LinearErrorCode::not_found, id + " isn't in your Linear workspace."};
  Json variables = {{"id", id}};
  LinearReply read =
      co_await linear_graphql(call.app().runtime(), key->key, std::string(detail_query), std::move(variables));
  if (!read) co_return reject(call, read.error().code == LinearErrorCode::not_found ? missing : read.error());
  std::optional<WireIssue> issue = issue_of(read.value());
  if (!issue) co_return reject(call, missing);
  call.resolve_json_text(dump_json(issue_detail_json(linear_issue_detail(std::move(*issue), key->viewer_id))));
}

}  // namespace

asio::awaitable<void> linear_connect_command(fw::CommandRequest& request) { return connect_linear(request); }

// Reports what is stored without contacting Linear, so a key revoked there still shows as
// connected. The co_return makes this function a coroutine although it awaits nothing.
asio::awaitable<void> linear_status_command(fw::CommandRequest& call) {
  call.resolve_json_text(linear_status_value(load_linear_key()));
  co_return;
}

// Removes just the local copy; no request goes to Linear, so the key itself stays valid there.
asio::awaitable<void> linear_disconnect_command(fw::CommandRequest& call) {
  if (auto removed = remove_linear_key(); !removed) {
    reject(call, {LinearErrorCode::other, "Couldn't remove the saved key: " + os_error_text(removed.error())});
  } else {
    call.resolve_json_text(linear_status_value(std::nullopt));
  }
  co_return;
}

asio::awaitable<void> linear_issues_command(fw::CommandRequest& request) { return list_issues(request); }
asio::awaitable<void> linear_issue_command(fw::CommandRequest& request) { return read_issue(request); }

}  // namespace palv::integrations
