#pragma once
// The Slack tokens saved on this device (slack.json in the data directory, tokens protected,
// file 0600), the status the page sees of them, and the DM channel cache of the notifier.
// Changes of slack.json are serialised in this process and across processes (slack.json.lock):
// one load, change and save at a time.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "integrations/slack_api.hpp"

namespace palv {
class SecretProtector;
}

namespace palv::integrations {

struct SavedToken {
  std::string token{};  // plain in memory, protected on disk
  std::string name{};
  std::string team_name{};
  std::string team_domain{};
  std::string team_id{};
  std::string user_id{};
  bool operator==(const SavedToken&) const = default;
};

struct SlackTokens {
  std::optional<SavedToken> user{};
  std::optional<SavedToken> bot{};
  bool operator==(const SlackTokens&) const = default;
};

// The strict reader of slack.json (a token in plain form is accepted) and its writer.
Result<SlackTokens> parse_slack_tokens(std::string_view text, const SecretProtector& protector);
Result<std::string> render_slack_tokens(const SlackTokens& tokens, const SecretProtector& protector);

// Reads slack.json afresh; never fails (a missing or broken file gives no tokens, a broken one
// is logged).
SlackTokens slack_load_tokens();
// Writes both slots (none: deletes the file), then empties the DM channel cache, whatever the
// outcome.
Result<void, SlackError> slack_save_tokens(const SlackTokens& tokens);
// Load, `change`, save, with no other change of slack.json in between. `change` may fail, and
// then nothing is saved. Answers the tokens as saved. A file that is there but cannot be read
// now (no access; its tokens while the secret key is refused) is left as it is and the change
// refused; one that does not parse is set aside as slack.json.unreadable first.
Result<SlackTokens, SlackError> slack_update_tokens(
    const std::function<Result<void, SlackError>(SlackTokens&)>& change);

// {"user":identity|null,"bot":identity|null}, compact; an identity holds no token and no id.
std::string slack_status_value(const SlackTokens& tokens);

// The DM channel cache: one entry for one pair of bot and user ids.
std::optional<std::string> slack_dm_channel(std::string_view bot_user_id, std::string_view user_id);
void store_slack_dm_channel(std::string bot_user_id, std::string user_id, std::string channel);
void clear_slack_dm_channel();

}  // namespace palv::integrations
