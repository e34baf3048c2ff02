#pragma once
// Linear issues as read from GraphQL replies, and the rows and details the page receives.
// Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace palv::integrations {

struct WireState {
  std::string type{};
  std::string name{};
};
struct WireComment {
  std::string body{};
  std::string created_at{};
  std::optional<std::string> user{};           // the names of the three possible authors
  std::optional<std::string> external_user{};
  std::optional<std::string> bot_actor{};
};
struct WireIssue {
  std::string identifier{};
  std::string title{};
  std::string url{};
  std::string updated_at{};
  std::optional<WireState> state{};
  std::optional<std::vector<std::string>> labels{};
  std::optional<std::string> assignee_id{};
  std::optional<std::string> description{};
  std::optional<std::string> branch_name{};
  std::optional<std::vector<WireComment>> comments{};
};

struct IssueRow {
  std::string key{};
  std::string title{};
  std::string url{};
  std::string state{};
  std::string state_label{};
  std::vector<std::string> labels{};
  std::uint64_t updated_at_ms = 0;
  bool assigned_to_me = false;
};
struct IssueComment {
  std::string author{};
  std::string body{};
  std::uint64_t created_at_ms = 0;
};
struct IssueDetail {
  IssueRow row{};
  std::string body{};
  std::vector<IssueComment> comments{};
  std::optional<std::string> branch_name{};
};

// The reader of one issue node; the error says what did not read.
Result<WireIssue> read_wire_issue(const nlohmann::json& value);
// The issues in the array at `pointer` of `data`; nodes that do not read are left out.
std::vector<WireIssue> linear_issue_nodes(const nlohmann::json& data, std::string_view pointer);

// A state type as one of triage, backlog, unstarted, started, completed, canceled.
std::string normalise_issue_state(const std::optional<WireState>& state);
IssueRow linear_issue_row(const WireIssue& issue, std::string_view viewer_id);
IssueDetail linear_issue_detail(WireIssue issue, std::string_view viewer_id);
nlohmann::ordered_json issue_row_json(const IssueRow& row);
nlohmann::ordered_json issue_detail_json(const IssueDetail& detail);

// Milliseconds since 1970 of an ISO-8601 time; nothing for unreadable text or a time before 1970.
std::optional<std::uint64_t> parse_iso_ms(std::string_view text);
// "ENG-42" from "#eng-42"; nothing for a text that is not an issue key.
std::optional<std::string> parse_issue_key(std::string_view text);

}  // namespace palv::integrations
