/*
 * Turns issues in Linear's GraphQL replies into the JSON the page gets. read_wire_issue checks one
 * node and stops at the first member that does not fit; linear_issue_nodes runs it over an array
 * and leaves out the nodes that fail. linear_issue_row and linear_issue_detail map the checked
 * record to the page's form, with normalised states and times in milliseconds, and issue_row_json
 * and issue_detail_json write that out. parse_issue_key stands apart and reads a key from text. No
 * state is kept between calls.
 */
#include "integrations/linear_issues.hpp"

#include <algorithm>
#include <functional>

#include "core/json.hpp"
#include "core/text.hpp"
#include "integrations/services.hpp"

namespace palv::integrations {
namespace {

using Json = nlohmann::json;
using Fields = std::vector<const Json*>;

// The members of a record, in declared order, from an object by name or (when `arrays`) from
// an array of exactly that many elements; a missing member is null.
Result<Fields> record_fields(const Json& value, std::initializer_list<const char*> names, bool arrays,
                             std::string_view record) {
  // The pointers lead into `value` itself, so they must not outlive it or a change to it. A
  // missing member gives nullptr, a member that is JSON null a pointer to that null.
  Fields out;
  if (value.is_object()) {
    for (const char* name : names) {
      auto it = value.find(name);
      out.push_back(it == value.end() ? nullptr : &*it);
    }
    return out;
  }
  if (arrays && value.is_array()) {
    // Position alone tells the fields apart in an array, so the count must match: for a state, two
    // strings read as type, then name, and three elements are an error.
    if (value.size() != names.size()) {
      return err(std::string(record) + ": an array of " + std::to_string(value.size()) + " elements, expected " +
                 std::to_string(names.size()));
    }
    for (const auto& element : value) out.push_back(&element);
    return out;
  }
  return err(std::string(record) + ": not an object");
}

Result<std::string> required_text(const Json* v, std::string_view field) {
  if (v == nullptr) return err("missing field `" + std::string(field) + "`");
  if (!v->is_string()) return err("field `" + std::string(field) + "` is not a string");
  return v->get<std::string>();
}

// Missing and null both succeed with an empty optional; another type is an error, which
// read_wire_issue passes on as a failure of the whole issue.
Result<std::optional<std::string>> optional_text(const Json* v, std::string_view field) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return err("field `" + std::string(field) + "` is not a string or null");
  return std::optional<std::string>(v->get<std::string>());
}

// Linear's {name}: `name` is required.
Result<std::string> read_named(const Json& v) {
  auto fields = record_fields(v, {"name"}, false, "named record");
  if (!fields) return err(fields.error());
  return required_text(fields.value()[0], "name");
}

Result<std::optional<std::string>> optional_named(const Json* v, std::string_view field) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  auto name = read_named(*v);
  if (!name) return err(std::string(field) + ": " + name.error());
  return std::optional<std::string>(std::move(name).value());
}

Result<WireState> read_state(const Json& v) {
  auto f = record_fields(v, {"type", "name"}, true, "state");
  if (!f) return err(f.error());
  auto type = required_text(f.value()[0], "type");
  if (!type) return err("state: " + type.error());
  auto name = required_text(f.value()[1], "name");
  if (!name) return err("state: " + name.error());
  return WireState{std::move(type).value(), std::move(name).value()};
}

Result<std::string> read_id(const Json& v) {
  auto f = record_fields(v, {"id"}, true, "assignee");
  if (!f) return err(f.error());
  return required_text(f.value()[0], "id");
}

// The order of the names fixes the indexes used below and the layout expected of an array, so a
// new member must go into both in step.
Result<WireComment> read_comment(const Json& v) {
  auto f = record_fields(v, {"body", "createdAt", "user", "externalUser", "botActor"}, true, "comment");
  if (!f) return err(f.error());
  WireComment c;
  auto body = required_text(f.value()[0], "body");
  if (!body) return err("comment: " + body.error());
  auto created = required_text(f.value()[1], "createdAt");
  if (!created) return err("comment: " + created.error());
  auto user = optional_named(f.value()[2], "user");
  if (!user) return err("comment: " + user.error());
  auto external = optional_named(f.value()[3], "externalUser");
  if (!external) return err("comment: " + external.error());
  auto bot = optional_named(f.value()[4], "botActor");
  if (!bot) return err("comment: " + bot.error());
  c.body = std::move(body).value();
  c.created_at = std::move(created).value();
  c.user = std::move(user).value();
  c.external_user = std::move(external).value();
  c.bot_actor = std::move(bot).value();
  return c;
}

// A connection {nodes: [...]}, absent when null or missing.
template <typename T>
Result<std::optional<std::vector<T>>> optional_nodes(const Json* v, std::string_view field,
                                                     const std::function<Result<T>(const Json&)>& read) {
  // Absent and empty stay apart: null gives no vector, an empty `nodes` array an empty one.
  if (v == nullptr || v->is_null()) return std::optional<std::vector<T>>{};
  auto f = record_fields(*v, {"nodes"}, true, field);
  if (!f) return err(f.error());
  const Json* nodes = f.value()[0];
  if (nodes == nullptr) return err(std::string(field) + ": missing field `nodes`");
  if (!nodes->is_array()) return err(std::string(field) + ": `nodes` is not an array");
  std::vector<T> out;
  // One bad node fails the whole connection, and with it the issue; linear_issue_nodes instead
  // leaves the bad issue out and goes on.
  for (const auto& node : *nodes) {
    auto item = read(node);
    if (!item) return err(std::string(field) + ": " + item.error());
    out.push_back(std::move(item).value());
  }
  return std::optional<std::vector<T>>(std::move(out));
}

// A field of fixed width: all digits, or "+"/"-" and digits.
std::optional<std::int64_t> fixed_field(std::string_view s) {
  // 07 gives 7; a lone sign or a stray letter gives nothing. The callers pass two or four
  // characters, so `n` cannot overflow.
  if (s.empty()) return std::nullopt;
  bool negative = false;
  std::string_view digits = s;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

// C++ division cuts toward zero, but the calendar sums in parse_iso_ms need rounding down. For -1
// and 400 the quotient is 0, the remainder is not 0 and the signs differ, so 1 comes off and the
// result is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Result<WireIssue> read_wire_issue(const Json& value) {
  auto f = record_fields(value,
                         {"identifier", "title", "url", "updatedAt", "state", "labels", "assignee", "description",
                          "branchName", "comments"},
                         false, "issue");
  if (!f) return err(f.error());
  // v[0] to v[9] follow the list of names above, so a name put in the middle shifts the later
  // indexes.
  const Fields& v = f.value();
  WireIssue issue;
  auto identifier = required_text(v[0], "identifier");
  if (!identifier) return err(identifier.error());
  auto title = required_text(v[1], "title");
  if (!title) return err(title.error());
  auto url = required_text(v[2], "url");
  if (!url) return err(url.error());
  auto updated = required_text(v[3], "updatedAt");
  if (!updated) return err(updated.error());
  issue.identifier = std::move(identifier).value();
  issue.title = std::move(title).value();
  issue.url = std::move(url).value();
  issue.updated_at = std::move(updated).value();
  if (v[4] != nullptr && !v[4]->is_null()) {
    auto state = read_state(*v[4]);
    if (!state) return err(state.error());
    issue.state = std::move(state).value();
  }
  auto labels = optional_nodes<std::string>(v[5], "labels", &read_named);
  if (!labels) return err(labels.error());
  issue.labels = std::move(labels).value();
  if (v[6] != nullptr && !v[6]->is_null()) {
    auto id = read_id(*v[6]);
    if (!id) return err("assignee: " + id.error());
    issue.assignee_id = std::move(id).value();
  }
  auto description = optional_text(v[7], "description");
  if (!description) return err(description.error());
  issue.description = std::move(description).value();
  auto branch = optional_text(v[8], "branchName");
  if (!branch) return err(branch.error());
  issue.branch_name = std::move(branch).value();
  auto comments = optional_nodes<WireComment>(v[9], "comments", &read_comment);
  if (!comments) return err(comments.error());
  issue.comments = std::move(comments).value();
  return issue;
}

std::vector<WireIssue> linear_issue_nodes(const Json& data, std::string_view pointer) {
  std::vector<WireIssue> out;
  const Json* nodes = json_at(data, pointer);
  if (nodes == nullptr || !nodes->is_array()) return out;
  for (const auto& node : *nodes) {
    if (auto issue = read_wire_issue(node)) out.push_back(std::move(issue).value());
  }
  return out;
}

// A known type passes unchanged, duplicate counts as canceled, and a missing state or an unknown
// type falls back to unstarted. The match is exact, so letter case counts.
std::string normalise_issue_state(const std::optional<WireState>& state) {
  if (!state) return "unstarted";
  for (std::string_view known : {"triage", "backlog", "unstarted", "started", "completed", "canceled"}) {
    if (state->type == known) return std::string(known);
  }
  return state->type == "duplicate" ? "canceled" : "unstarted";
}

IssueRow linear_issue_row(const WireIssue& issue, std::string_view viewer_id) {
  IssueRow row;
  row.key = issue.identifier;
  row.title = issue.title;
  row.url = issue.url;
  row.state = normalise_issue_state(issue.state);
  row.state_label = issue.state ? issue.state->name : std::string();
  if (issue.labels) row.labels = *issue.labels;
  // A time that does not read becomes 0, so the row is kept.
  row.updated_at_ms = parse_iso_ms(issue.updated_at).value_or(0);
  row.assigned_to_me = issue.assignee_id && *issue.assignee_id == viewer_id;
  return row;
}

IssueDetail linear_issue_detail(WireIssue issue, std::string_view viewer_id) {
  IssueDetail detail;
  // Built first, while the issue is whole: the moves below take text out of it.
  detail.row = linear_issue_row(issue, viewer_id);
  if (issue.comments) {
    for (auto& c : *issue.comments) {
      IssueComment out;
      // The first author present wins, even with an empty name; Linear stands in when there is
      // none.
      out.author = c.user ? *c.user : c.external_user ? *c.external_user : c.bot_actor ? *c.bot_actor : "Linear";
      out.body = std::move(c.body);
      out.created_at_ms = parse_iso_ms(c.created_at).value_or(0);
      detail.comments.push_back(std::move(out));
    }
  }
  // Oldest first. Comments with equal times keep the reply's order, and those whose time did not
  // read carry 0 and come first.
  std::stable_sort(detail.comments.begin(), detail.comments.end(),
                   [](const IssueComment& a, const IssueComment& b) { return a.created_at_ms < b.created_at_ms; });
  detail.body = issue.description.value_or(std::string());
  if (issue.branch_name && !issue.branch_name->empty()) detail.branch_name = std::move(issue.branch_name);
  return detail;
}

nlohmann::ordered_json issue_row_json(const IssueRow& row) {
  nlohmann::ordered_json out;
  out["provider"] = "linear";
  out["key"] = row.key;
  out["number"] = nullptr;
  out["title"] = row.title;
  out["url"] = row.url;
  out["state"] = row.state;
  out["state_label"] = row.state_label;
  out["labels"] = row.labels;
  out["updated_at_ms"] = row.updated_at_ms;
  out["assigned_to_me"] = row.assigned_to_me;
  return out;
}

nlohmann::ordered_json issue_detail_json(const IssueDetail& detail) {
  nlohmann::ordered_json out = issue_row_json(detail.row);
  out["body"] = detail.body;
  // Set before the loop, so an issue without comments still gets an empty array.
  out["comments"] = nlohmann::ordered_json::array();
  for (const auto& c : detail.comments) {
    nlohmann::ordered_json comment;
    comment["author"] = c.author;
    comment["body"] = c.body;
    comment["created_at_ms"] = c.created_at_ms;
    out["comments"].push_back(std::move(comment));
  }
  out["branch_name"] = detail.branch_name ? nlohmann::ordered_json(*detail.branch_name) : nlohmann::ordered_json();
  return out;
}

std::optional<std::uint64_t> parse_iso_ms(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  // Year to seconds take 19 characters, so each substr below starts inside the text; a bare date
  // is refused.
  if (t.size() < 19) return std::nullopt;
  const auto year = fixed_field(t.substr(0, 4));
  const auto month = fixed_field(t.substr(5, 2));
  const auto day = fixed_field(t.substr(8, 2));
  const auto hour = fixed_field(t.substr(11, 2));
  const auto minute = fixed_field(t.substr(14, 2));
  const auto second = fixed_field(t.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  std::int64_t ms = 0;
  std::size_t zone_at = 19;
  if (t.size() > 19 && t[19] == '.') {
    std::size_t end = 20;
    while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
    // The added zeros make sure there are three digits to read: .5 becomes 5000 and gives 500 ms,
    // while .1239 gives 123, the rest being cut off and not rounded.
    const std::string digits = std::string(t.substr(20, end - 20)) + "000";
    ms = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
    zone_at = end;
  }
  const std::string_view zone = t.substr(zone_at);
  std::int64_t offset = 0;
  // No zone counts as UTC, like Z.
  if (!zone.empty() && !(zone.size() == 1 && (zone[0] == 'Z' || zone[0] == 'z'))) {
    if (zone.size() == 1 || static_cast<unsigned char>(zone[0]) >= 0x80) return std::nullopt;
    std::string rest;
    // +02:00 and +0200 both leave 0200. That makes an offset of 7200 seconds, taken off below, so
    // 12:00 there is 10:00 UTC.
    for (char c : zone.substr(1)) {
      if (c != ':') rest += c;
    }
    if (rest.size() < 4) return std::nullopt;
    const auto hours = fixed_field(std::string_view(rest).substr(0, 2));
    const auto minutes = fixed_field(std::string_view(rest).substr(2, 2));
    if (!hours || !minutes) return std::nullopt;
    offset = (*hours * 60 + *minutes) * 60;
    if (zone[0] == '-') offset = -offset;
  }
  // January and February count as the end of the year before, so a leap day falls last in its
  // shifted year and needs no case of its own. February 2024 has y 2023 and mp 11, March 2024 has
  // y 2024 and mp 0.
  const std::int64_t y = *month < 3 ? *year - 1 : *year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - 400 * era;
  const std::int64_t mp = *month >= 3 ? *month - 3 : *month + 9;
  // Days within the 400-year era. The term with 153 gives the days before the month, counted from
  // March: 0 for March, 31 for April, 61 for May. The day is added without taking off 1, which the
  // constant below allows for.
  const std::int64_t doe =
      365 * yoe + floor_div(yoe, 4) - floor_div(yoe, 100) + floor_div(153 * mp + 2, 5) + *day;
  const std::int64_t seconds = (146097 * era + doe) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  // The constant is the start of 1970 in this count: era 4 and doe 135081 make 719469 days of
  // 86400000 ms, so that moment gives 0.
  const std::int64_t result = seconds * 1000 + ms - 62162121600000;
  // Refused before the cast, which would turn a negative value into a huge unsigned one.
  if (result < 0) return std::nullopt;
  return static_cast<std::uint64_t>(result);
}

std::optional<std::string> parse_issue_key(std::string_view text) {
  std::string_view t = trim_white_space(text);
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  // The first dash splits the key, so a second one lands in the number and fails the digit check:
  // a-b-1 gives nothing.
  const auto dash = t.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = t.substr(0, dash);
  const std::string_view number = t.substr(dash + 1);
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (prefix.empty() || !((prefix[0] >= 'a' && prefix[0] <= 'z') || (prefix[0] >= 'A' && prefix[0] <= 'Z')) ||
      !std::all_of(prefix.begin(), prefix.end(), alnum)) {
    return std::nullopt;
  }
  if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // The number stays text, so its length cannot overflow anything and leading zeros survive:
  // #eng-007 gives ENG-007.
  return ascii_upper(t);
}

}  // namespace palv::integrations
