#pragma once
// Reading Slack: message links, workspace addresses, the messages of a thread's reply pages,
// timestamps as numbers, and the names of users (with a per-command name map).

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "integrations/slack_api.hpp"

namespace palv {
class Clock;
class Runtime;
}  // namespace palv

namespace palv::integrations {

struct SlackLink {
  std::string host{};       // lower-cased
  std::string workspace{};  // the host without Slack's domain and an ".enterprise" label
  std::string channel{};    // upper-cased
  std::string ts{};
  std::optional<std::string> thread_ts{};
  bool enterprise = false;
  bool operator==(const SlackLink&) const = default;
};

struct WireFile {
  std::optional<std::string> name{};
  std::optional<std::string> title{};
};
struct WireProfile {
  std::string real_name{};
  std::string display_name{};
};
struct WireMessage {
  std::string ts{};
  std::optional<std::string> user{};
  std::optional<std::string> bot_id{};
  std::optional<std::string> username{};
  std::optional<std::string> bot_profile_name{};  // the bot profile's `name`, when it has a profile
  std::optional<WireProfile> user_profile{};
  std::string text{};
  std::vector<WireFile> files{};
};

// User id to shown name, for one command call.
using SlackUserNames = std::map<std::string, std::string, std::less<>>;

std::optional<SlackLink> parse_slack_link(std::string_view link);
std::string decode_thread_ts(std::string_view value);
std::string slack_workspace_of_url(std::string_view address);
// One message, or nothing when it does not read.
std::optional<WireMessage> read_wire_message(const nlohmann::json& value);
// The messages of a thread's pages, read as each page comes so that the page itself can be
// dropped: only the messages' own fields are kept, one message per ts (the first one read).
class SlackMessageCollector {
 public:
  // A page that is not an object with a "messages" array adds nothing.
  void add_page(const nlohmann::json& page);
  // The messages kept, sorted stably by ts.
  std::vector<WireMessage> take() &&;

 private:
  std::vector<WireMessage> messages_;
  std::set<std::string, std::less<>> seen_;
};
// The messages of all pages, one per ts (the first one read), sorted stably by ts.
std::vector<WireMessage> parse_slack_messages(const std::vector<nlohmann::json>& pages);
std::pair<std::uint64_t, std::uint64_t> slack_ts_seconds(std::string_view ts);
std::optional<std::string> slack_profile_name(const nlohmann::json& user);

// The map's name for `user_id`, else the one users.info gives (the id itself when Slack does
// not know the user or fails with `other`), stored in the map. Other failures are returned and
// store nothing.
asio::awaitable<Result<std::string, SlackError>> slack_user_name(Runtime& runtime, std::string token,
                                                                 std::string user_id, SlackUserNames& names);

// How a read looks up the names of the users it names: this many users.info calls at a time,
// all within one deadline, so that thousands of mentions cost seconds rather than hours.
struct SlackNameLookup {
  std::size_t at_once = 4;
  std::chrono::milliseconds deadline{20000};
  // Ids asked for per lookup at most: a message that mentions thousands of users makes no
  // thousands of calls; the ids after these keep no entry and show as their raw ids.
  std::size_t at_most = 100;
};
// The names of `ids` into `names` through slack_user_name: each id asked for once, none that
// the map holds already, the first `at_most` of them in their order. The first error it returns ends the lookup with that error. An id
// not answered by the deadline (on `clock`) gets no entry, so it shows as its raw id; its call
// is left to end by itself.
asio::awaitable<Result<void, SlackError>> slack_user_names(Runtime& runtime, Clock& clock, std::string token,
                                                           const std::vector<std::string>& ids, SlackUserNames& names,
                                                           SlackNameLookup how = {});

}  // namespace palv::integrations
