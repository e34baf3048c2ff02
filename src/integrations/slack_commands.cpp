/*
 * Carries out the page's Slack commands: each reads its arguments from the CommandRequest, does
 * its work and ends by resolving or rejecting that call. The saved tokens are the state they
 * share: connect and disconnect change them, while the others load a copy and refuse if a token
 * they need is missing. Reading a thread takes the longest path, from the link through pages of
 * messages, user names and the channel's label to one JSON object. Notifications also share a
 * remembered DM channel, which is dropped when a post fails.
 */
#include "integrations/slack_commands.hpp"

#include <chrono>
#include <set>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "gateway/errors.hpp"
#include "gateway/manager.hpp"
#include "gateway/request.hpp"
#include "integrations/services.hpp"
#include "integrations/slack_messages.hpp"
#include "integrations/slack_render.hpp"
#include "integrations/slack_tokens.hpp"

namespace palv::integrations {
namespace {

using Json = nlohmann::json;

// The prefix alone decides whether a pasted token is handled as the user's or the bot's; the
// messages that ask for a token quote it too.
constexpr std::string_view user_prefix = "xoxp-";
constexpr std::string_view bot_prefix = "xoxb-";
// Thread pages hold at most 200 messages; reading stops once 1000 have come.
constexpr std::size_t kept_messages = 1000;
// Pages read for one thread at most: a site that answers empty pages with a cursor each time
// would otherwise keep the reading going for ever.
constexpr std::size_t max_thread_pages = 1000;

enum class Kind { user, bot };

std::string_view kind_word(Kind k) { return k == Kind::user ? "user" : "bot"; }

void reject(fw::CommandRequest& call, const SlackError& error) { call.reject_json_text(serialize_slack_error(error)); }

std::string missing_token_text(std::string_view feature, Kind kind) {
  return std::string(feature) + " needs the Slack " +
         (kind == Kind::user ? "user token (" + std::string(user_prefix) + ")"
                             : "bot token (" + std::string(bot_prefix) + ")") +
         ". Paste it in Options \xE2\x86\x92 Integrations.";
}

// A missing member and one of another type both read as empty, so callers have one case to test.
// connect_slack refuses an empty id but accepts an empty name or address.
std::string reply_text(const Json& reply, const char* key) {
  auto it = reply.find(key);
  return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_true(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The user ids a thread names: authors (but not the users behind bots with a profile) and
// bare mentions, in order, without repeats.
std::vector<std::string> named_users(const std::vector<WireMessage>& messages) {
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> seen;
  const auto add = [&](std::string_view id) {
    // The set only answers whether an id was seen; the vector keeps the order of first appearance.
    if (seen.emplace(id).second) ids.emplace_back(id);
  };
  for (const auto& m : messages) {
    if (m.user && !(m.bot_id && m.bot_profile_name)) add(*m.user);
    std::string_view rest = m.text;
    for (auto at = rest.find("<@"); at != std::string_view::npos; at = rest.find("<@")) {
      rest.remove_prefix(at + 2);
      const auto next = rest.find("<@");
      // Cut at the next "<@" so that an unclosed mention can't borrow a later one's bracket: in
      // "<@U1 <@U2>" the first is skipped and U2 is added.
      const std::string_view piece = rest.substr(0, next);
      const auto close = piece.find('>');
      if (close == std::string_view::npos) continue;
      const std::string_view id = piece.substr(0, close);
      // An id with a bar, as in "<@U1|ann>", carries a label and so isn't a bare mention.
      if (id.find('|') == std::string_view::npos) add(id);
    }
  }
  return ids;
}

// Sorts the token by its prefix, has Slack confirm it, collects the name and workspace, and saves
// last. A failure on the way rejects the call before any token is saved, so the earlier ones stay
// in use.
asio::awaitable<void> connect_slack(fw::CommandRequest& call) {
  Runtime& runtime = call.app().runtime();
  const std::string token(trim_white_space(call.arg<std::string>("token").value()));
  Kind kind;
  if (token.size() >= 5 && token.starts_with(user_prefix)) {
    kind = Kind::user;
  } else if (token.starts_with(bot_prefix)) {
    kind = Kind::bot;
  } else {
    reject(call, {SlackErrorCode::unauthorized,
                  "That isn't a Slack user or bot token. Paste the User OAuth Token (" + std::string(user_prefix) +
                      "\xE2\x80\xA6) or the Bot User OAuth Token (" + std::string(bot_prefix) +
                      "\xE2\x80\xA6) from the app's OAuth & Permissions page."});
    co_return;
  }
  SlackReply checked = co_await slack_api_call(runtime, token, "auth.test", SlackParams{});
  if (!checked) co_return reject(call, checked.error());
  const Json& reply = checked.value();
  SavedToken saved;
  saved.token = token;
  saved.user_id = reply_text(reply, "user_id");
  saved.team_id = reply_text(reply, "team_id");
  // Both ids are needed later: the team id for the same-workspace check, the user id to address
  // the DM.
  if (saved.user_id.empty() || saved.team_id.empty()) {
    co_return reject(call, {SlackErrorCode::other, "Slack didn't say whose token this is."});
  }
  saved.name = reply_text(reply, "user");
  // Only a user token gets this lookup; a bot keeps the name auth.test gave.
  if (kind == Kind::user) {
    SlackUserNames names;
    auto name = co_await slack_user_name(runtime, token, saved.user_id, names);
    if (name) {
      // A name equal to the id tells the user nothing, so the auth.test name stays.
      if (name.value() != saved.user_id) saved.name = std::move(name).value();
    } else if (name.error().code != SlackErrorCode::missing_scope) {
      // Reached for errors other than missing_scope. A token that merely lacks the scope for
      // reading names is still saved, under the name from auth.test.
      co_return reject(call, name.error());
    }
  }
  saved.team_name = reply_text(reply, "team");
  saved.team_domain = slack_workspace_of_url(reply_text(reply, "url"));
  // The check runs inside the update, on the tokens being changed, rather than on a copy loaded
  // before the network calls.
  auto updated = slack_update_tokens([&](SlackTokens& tokens) -> Result<void, SlackError> {
    // Only the token of the other kind is compared. A user token from a new workspace may
    // therefore replace the saved one as long as no bot token is saved.
    const auto& other = kind == Kind::user ? tokens.bot : tokens.user;
    const std::string_view other_word = kind_word(kind == Kind::user ? Kind::bot : Kind::user);
    if (other && other->team_id != saved.team_id) {
      return Err{SlackError{SlackErrorCode::wrong_workspace,
                            "This token is for " + saved.team_name + ", but the saved " + std::string(other_word) +
                                " token is for " + other->team_name +
                                ". Use a token from the same workspace, or disconnect the " +
                                std::string(other_word) + " token first."}};
    }
    (kind == Kind::user ? tokens.user : tokens.bot) = saved;
    return {};
  });
  if (!updated) co_return reject(call, updated.error());
  call.resolve_json_text(slack_status_value(updated.value()));
}

// The kind argument: "user", "bot", or a map of one of them to null (checked by the dispatcher).
std::optional<Kind> kind_arg(const fw::CommandRequest& call) {
  const Json& args = call.args();
  auto it = args.find("kind");
  if (it == args.end() || it->is_null()) return std::nullopt;
  // For the map form the key is the word: {"bot": null} gives "bot". Calling begin().key() needs a
  // map with at least one member, which rests on the dispatcher's check.
  const std::string word = it->is_string() ? it->get<std::string>() : it->begin().key();
  return word == "user" ? Kind::user : Kind::bot;
}

// Checks the link, the saved token and the workspace before the first request, then sends each
// request with the user token. A failed request rejects the whole command; no partial thread is
// returned.
asio::awaitable<void> read_thread(fw::CommandRequest& call) {
  Runtime& runtime = call.app().runtime();
  const std::string url(trim_white_space(call.arg<std::string>("url").value()));
  auto link = parse_slack_link(url);
  if (!link) {
    co_return reject(call, {SlackErrorCode::other,
                            "That isn't a Slack message link. Use Copy link on a message in Slack."});
  }
  const SlackTokens tokens = slack_load_tokens();
  if (!tokens.user) {
    co_return reject(call, {SlackErrorCode::not_connected, missing_token_text("Reading a Slack thread", Kind::user)});
  }
  const SavedToken& user = *tokens.user;
  const std::string domain(slack_domain);
  // Both names were lower-cased when they were read, so a plain comparison is enough. An
  // enterprise link, or a token saved without a domain, skips the check and leaves the answer to
  // Slack.
  if (!link->enterprise && !user.team_domain.empty() && link->workspace != user.team_domain) {
    co_return reject(call, {SlackErrorCode::wrong_workspace, "That link is for " + link->workspace + "." + domain +
                                                                 ", but Slack is connected to " + user.team_domain +
                                                                 "." + domain + "."});
  }
  // Rewrites the message of not_found only; other errors pass through unchanged. It serves both
  // the thread pages and the channel lookup.
  const auto not_found = [&](SlackError e) {
    if (e.code == SlackErrorCode::not_found) {
      e.message = "Slack can't find that message. " + user.name +
                  " may not be in that channel, or the message was deleted.";
    }
    return e;
  };

  // Each page is dropped once its messages are read: a page may carry up to the HTTP cap of
  // members that are not messages, and there may be a thousand pages.
  SlackMessageCollector collected;
  // Counts the elements Slack sent, including those the collector drops as unreadable or repeated,
  // so such elements also bring the loop closer to its end.
  std::size_t count = 0;
  std::size_t pages = 0;
  std::optional<std::string> cursor;
  for (;;) {
    // A link to a reply names its thread's timestamp; without one, the linked message's own
    // timestamp is used.
    SlackParams params{{"channel", link->channel}, {"ts", link->thread_ts.value_or(link->ts)}, {"limit", "200"}};
    if (cursor) params.emplace_back("cursor", *cursor);
    SlackReply page = co_await slack_api_call(runtime, user.token, "conversations.replies", std::move(params));
    if (!page) co_return reject(call, not_found(std::move(page).error()));
    const Json* messages = json_at(page.value(), "/messages");
    const std::size_t on_page = messages && messages->is_array() ? messages->size() : 0;
    count += on_page;
    const std::string* next = text_at(page.value(), "/response_metadata/next_cursor");
    // The cursor is copied because `next` points into `page`, which is gone by the next round. An
    // empty cursor means the same as none: this was the last page.
    cursor = next && !next->empty() ? std::optional<std::string>(*next) : std::nullopt;
    collected.add_page(page.value());
    ++pages;
    // A page without messages but with a cursor goes on to the next page.
    if (!cursor || count >= kept_messages || pages >= max_thread_pages) break;
  }
  std::vector<WireMessage> messages = std::move(collected).take();
  // The limit is tested after whole pages, so the last one can overshoot: 990 elements and then
  // 200 more make 1190. take() has sorted by time, so the cut drops the latest messages.
  if (messages.size() > kept_messages) messages.resize(kept_messages);

  // Names that came with the messages go into the map first, so the lookup below starts from them.
  // The real name is preferred and the display name fills in when it is blank. If a user's
  // messages carry different names, the last one wins.
  SlackUserNames names;
  for (const auto& m : messages) {
    if (!m.user || !m.user_profile) continue;
    std::string_view name = trim_white_space(m.user_profile->real_name);
    if (name.empty()) name = trim_white_space(m.user_profile->display_name);
    if (!name.empty()) names[*m.user] = std::string(name);
  }
  auto looked_up = co_await slack_user_names(runtime, real_clock(), user.token, named_users(messages), names);
  if (!looked_up) co_return reject(call, looked_up.error());

  SlackParams info_params{{"channel", link->channel}};
  SlackReply info = co_await slack_api_call(runtime, user.token, "conversations.info", std::move(info_params));
  if (!info) co_return reject(call, not_found(std::move(info).error()));
  const Json* channel = json_at(info.value(), "/channel");
  // Stands in for a missing channel object, so the tests below need no null check and the label
  // ends up as "#" and the channel id. It has to live as long as `channel` may point to it.
  const Json empty = Json::object();
  if (channel == nullptr || !channel->is_object()) channel = &empty;
  std::string label;
  // Direct and group messages are tested before the name, so a group DM is labelled "group DM"
  // even if Slack gives it a name.
  if (is_true(*channel, "is_im")) {
    if (const std::string* partner = text_at(*channel, "/user")) {
      auto name = co_await slack_user_name(runtime, user.token, *partner, names);
      if (!name) co_return reject(call, name.error());
      label = "DM with " + name.value();
    } else {
      label = "DM";
    }
  } else if (is_true(*channel, "is_mpim")) {
    label = "group DM";
  } else if (const std::string* name = text_at(*channel, "/name")) {
    label = "#" + *name;
  } else {
    label = "#" + link->channel;
  }

  nlohmann::ordered_json out;
  out["url"] = url;
  out["channel"] = label;
  out["title"] = slack_thread_title(messages, names);
  out["text"] = slack_thread_text(url, link->host, label, messages, names);
  out["message_count"] = messages.size();
  out["fetched_at_ms"] = now_ms();
  call.resolve_json_text(dump_json(out));
}

// Posts as the bot into its DM with the user. The user token is needed only for the user id; both
// requests are sent with the bot token. The channel is opened when none is remembered for the
// pair.
asio::awaitable<void> notify(fw::CommandRequest& call) {
  Runtime& runtime = call.app().runtime();
  const std::string text = call.arg<std::string>("text").value();
  const SlackTokens tokens = slack_load_tokens();
  constexpr std::string_view feature = "A Slack notification";
  if (!tokens.user) co_return reject(call, {SlackErrorCode::not_connected, missing_token_text(feature, Kind::user)});
  if (!tokens.bot) co_return reject(call, {SlackErrorCode::not_connected, missing_token_text(feature, Kind::bot)});
  const SavedToken& bot = *tokens.bot;
  const std::string& user_id = tokens.user->user_id;
  std::optional<std::string> channel = slack_dm_channel(bot.user_id, user_id);
  if (!channel) {
    SlackParams open_params{{"users", user_id}};
    SlackReply opened = co_await slack_api_call(runtime, bot.token, "conversations.open", std::move(open_params));
    if (!opened) co_return reject(call, opened.error());
    const std::string* id = text_at(opened.value(), "/channel/id");
    if (id == nullptr) co_return reject(call, {SlackErrorCode::other, "Slack didn't open a DM with you."});
    channel = *id;
    // Stored before posting, so the next notification can skip conversations.open; a failed post
    // below undoes this.
    store_slack_dm_channel(bot.user_id, user_id, *channel);
  }
  SlackParams post_params{{"channel", *channel}, {"text", text}, {"mrkdwn", "true"}};
  SlackReply posted = co_await slack_api_call(runtime, bot.token, "chat.postMessage", std::move(post_params));
  if (!posted) {
    // The remembered channel may be the cause, so it is forgotten after any failure and the next
    // notification opens a new one. This call is not tried again.
    clear_slack_dm_channel();
    co_return reject(call, posted.error());
  }
  call.resolve_json_text("null");
}

// Sends the bot's token together with the user's id and team name, which is why both tokens must
// be saved. Its own refusal is wrapped as a gateway error, so the page gets one error form from
// this command.
asio::awaitable<void> share(fw::CommandRequest& call) {
  std::string host_id = call.arg<std::string>("hostId").value();
  std::optional<std::string> machine = call.optional_arg<std::string>("machine").value();
  const SlackTokens tokens = slack_load_tokens();
  if (!tokens.user || !tokens.bot) {
    const gateway::GwError refused{gateway::GwTransport{"Slack DMs need both Slack tokens on this device."}};
    co_return call.reject_json_text(dump_json(gateway::gw_error_to_value(refused)));
  }
  Json params = Json::object();
  params["bot_token"] = tokens.bot->token;
  // An absent machine is sent as an explicit null; the member is not left out.
  params["machine"] = machine ? Json(*machine) : Json();
  params["team"] = tokens.user->team_name;
  params["user_id"] = tokens.user->user_id;
  auto& manager = call.app().state<gateway::GatewayManager>();
  gateway::ReplyValue result =
      co_await gateway::gateway_request(manager, std::move(host_id), "slack.set", std::move(params), std::nullopt);
  if (!result) co_return call.reject_json_text(dump_json(gateway::gw_error_to_value(result.error())));
  call.resolve_json_text(dump_json(result.value()));
}

}  // namespace

// Not a coroutine itself: it passes on the inner awaitable, which keeps the reference, so the
// request must live until that has finished.
asio::awaitable<void> slack_connect_command(fw::CommandRequest& request) { return connect_slack(request); }

asio::awaitable<void> slack_disconnect_command(fw::CommandRequest& call) {
  const std::optional<Kind> kind = kind_arg(call);
  Result<SlackTokens, SlackError> saved = SlackTokens{};
  if (!kind) {
    // Without a kind the empty set overwrites both tokens, and `saved` already holds that empty
    // set for the status answer.
    if (auto done = slack_save_tokens(SlackTokens{}); !done) saved = Err{done.error()};
  } else {
    // The other token stays as it is. Resetting an empty slot does nothing, so a token may be
    // disconnected twice.
    saved = slack_update_tokens([&](SlackTokens& tokens) -> Result<void, SlackError> {
      (*kind == Kind::user ? tokens.user : tokens.bot).reset();
      return {};
    });
  }
  if (!saved) {
    reject(call, saved.error());
  } else {
    call.resolve_json_text(slack_status_value(saved.value()));
  }
  co_return;
}

// Makes no slack_api_call, so a token revoked since it was saved isn't noticed here.
asio::awaitable<void> slack_status_command(fw::CommandRequest& call) {
  call.resolve_json_text(slack_status_value(slack_load_tokens()));
  co_return;
}

asio::awaitable<void> slack_thread_command(fw::CommandRequest& request) { return read_thread(request); }
asio::awaitable<void> slack_notify_command(fw::CommandRequest& request) { return notify(request); }
asio::awaitable<void> slack_share_command(fw::CommandRequest& request) { return share(request); }

}  // namespace palv::integrations
