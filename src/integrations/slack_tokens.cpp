/*
 * Keeps a user token and a bot token in slack.json, and one DM channel in memory.
 * slack_load_tokens reads without taking the file lock; slack_save_tokens and slack_update_tokens
 * take it first and write the whole file through save_locked. Tokens pass through the
 * SecretProtector on the way in and out, so the structs hold them in plain form. The channel cache
 * has its own mutex and is emptied at the end of each save or update.
 */
#include "integrations/slack_tokens.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/data_dir.hpp"
#include "core/file_lock.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/secret_protector.hpp"
#include "integrations/services.hpp"

namespace palv::integrations {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Given to both protect and unprotect, which have to agree on it.
constexpr std::string_view token_purpose = "slack token";
// The order is part of the format: the array form of a saved token is read by position, and
// read_saved_token assigns fields[0] to fields[5] by it.
constexpr const char* saved_token_fields[] = {"token", "name", "team_name", "team_domain", "team_id", "user_id"};

std::filesystem::path slack_file() { return data_dir() / "slack.json"; }

// Serialises every change of slack.json in this process; lock_slack_file adds the lock across
// processes.
std::mutex& slack_file_mutex() {
  // A function-local static is built on first use, and the language makes that safe between
  // threads.
  static std::mutex m;
  return m;
}

struct DmCache {
  std::mutex mutex;
  struct Entry {
    std::string bot_user_id, user_id, channel;
  };
  std::optional<Entry> entry;
};
DmCache& dm_cache() {
  static DmCache c;
  return c;
}

// Accepts an array of six strings or an object with the six named fields; both fill `fields` in
// the same order. Extra members of an object are ignored, but an array of another length is an
// error. Errors start with the slot's name.
Result<SavedToken> read_saved_token(const Json& value, const SecretProtector& protector, const char* slot) {
  std::string fields[6];
  if (value.is_array()) {
    if (value.size() != 6) return err(std::string(slot) + ": an array of " + std::to_string(value.size()) +
                                      " elements, expected 6");
    for (std::size_t i = 0; i < 6; ++i) {
      if (!value[i].is_string()) return err(std::string(slot) + ": element " + std::to_string(i) + " is not a string");
      fields[i] = value[i].get<std::string>();
    }
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < 6; ++i) {
      auto it = value.find(saved_token_fields[i]);
      if (it == value.end()) return err(std::string(slot) + ": missing field `" + saved_token_fields[i] + "`");
      if (!it->is_string()) {
        return err(std::string(slot) + ": field `" + saved_token_fields[i] + "` is not a string");
      }
      fields[i] = it->get<std::string>();
    }
  } else {
    return err(std::string(slot) + ": not an object");
  }
  SavedToken t;
  // A token in plain form is taken as it stands; it becomes protected the next time the file is
  // saved.
  if (SecretProtector::is_protected(fields[0])) {
    auto plain = protector.unprotect(fields[0], token_purpose);
    if (!plain) return err(std::string(slot) + ": the token cannot be unprotected: " + plain.error());
    t.token = std::move(plain).value();
  } else {
    t.token = std::move(fields[0]);
  }
  t.name = std::move(fields[1]);
  t.team_name = std::move(fields[2]);
  t.team_domain = std::move(fields[3]);
  t.team_id = std::move(fields[4]);
  t.user_id = std::move(fields[5]);
  return t;
}

// Fails if the token cannot be protected, so a token is never written in plain form instead.
Result<Ordered> saved_token_json(const SavedToken& t, const SecretProtector& protector) {
  auto sealed = protector.protect(t.token, token_purpose);
  if (!sealed) return err(sealed.error());
  Ordered out;
  out["token"] = std::move(sealed).value();
  out["name"] = t.name;
  out["team_name"] = t.team_name;
  out["team_domain"] = t.team_domain;
  out["team_id"] = t.team_id;
  out["user_id"] = t.user_id;
  return out;
}

Ordered identity_json(const std::optional<SavedToken>& t) {
  // A default-constructed value is JSON null, the status of an empty slot.
  if (!t) return Ordered();
  Ordered out;
  out["name"] = t->name;
  out["team_name"] = t->team_name;
  out["team_domain"] = t->team_domain;
  return out;
}

SlackError save_error(const std::string& text) {
  return {SlackErrorCode::other, "Couldn't save the Slack tokens on this device: " + text};
}

// The lock lasts as long as the returned object, so the caller has to keep it until its read,
// change and save are done.
Result<DataFileLock, SlackError> lock_slack_file() {
  auto held = lock_data_file(slack_file_mutex(), slack_file());
  if (!held) return Err{save_error("locking slack.json: " + os_error_text(held.error()))};
  return std::move(held).value();
}

// Expects a file that was found and could be read; callers deal with absent and unreadable ones
// before.
Result<SlackTokens> parse_read_tokens(const FileText& file) {
  if (file.read == FileRead::too_large) return err("the file is larger than 1 MiB");
  if (file.read == FileRead::not_text) return err("the file is not UTF-8");
  return parse_slack_tokens(file.text, credential_protector());
}

// The tokens a change starts from. A file that is there but cannot be read now (no access, or
// the secret key is refused, so that it cannot be judged) is refused: saving would lose the
// tokens it holds. One that was read and does not parse is set aside (kept under another
// name, logged) and the change starts from no tokens.
Result<SlackTokens, SlackError> tokens_to_change(const std::filesystem::path& path) {
  const FileText file = read_credential_file(path);
  if (file.read == FileRead::absent) return SlackTokens{};
  std::optional<std::string> refusal;
  if (file.read == FileRead::unreadable) refusal = "the file cannot be read";
  Result<SlackTokens> tokens = refusal ? Result<SlackTokens>(err(*refusal)) : parse_read_tokens(file);
  if (tokens) return std::move(tokens).value();
  if (!refusal) {
    // A parse can also fail because a protected token could not be opened. Without the key the
    // content cannot be judged, so this becomes a refusal and the file is not set aside.
    if (auto ready = credential_protector().ensure_key(); !ready) {
      refusal = "the secret key cannot be had: " + ready.error();
    }
  }
  if (refusal) {
    return Err{save_error("slack.json could not be read (" + *refusal +
                          "), and saving would lose the tokens it holds; it was left as it is. Repair or remove " +
                          path.string() + ", then try again.")};
  }
  // If the old file cannot be moved, the change stops here, before a save could overwrite it.
  auto aside = move_aside(path, "unreadable");
  if (!aside) return Err{save_error("setting slack.json aside: " + os_error_text(aside.error()))};
  PALV_WARN("slack", "slack.json set aside; starting a new file", {"reason", tokens.error()},
            {"kept", aside->string()});
  return SlackTokens{};
}

// The caller must hold the lock from lock_slack_file. With both slots empty the file is removed;
// otherwise folders, rendering and writing follow in turn, and the first failure ends the chain.
// Rendering comes before writing, so a token that cannot be protected leaves the existing file
// untouched.
Result<void, SlackError> save_locked(const SlackTokens& tokens) {
  const auto path = slack_file();
  Result<void, SlackError> outcome;
  if (!tokens.user && !tokens.bot) {
    if (auto removed = remove_file(path); !removed) outcome = Err{save_error(os_error_text(removed.error()))};
  } else if (auto made = create_private_folders(path.parent_path()); !made) {
    outcome = Err{save_error(os_error_text(made.error()))};
  } else if (auto text = render_slack_tokens(tokens, credential_protector()); !text) {
    outcome = Err{save_error(text.error())};
  } else if (auto written = atomic_write(path, text.value()); !written) {
    outcome = Err{save_error(os_error_text(written.error()))};
  }
  return outcome;
}

// Every save empties the DM channel cache, whatever its outcome, one that could not take its
// lock or read the file included: the channel is looked up again at the next notification.
struct EmptiesDmChannelCache {
  EmptiesDmChannelCache() = default;
  EmptiesDmChannelCache(const EmptiesDmChannelCache&) = delete;
  EmptiesDmChannelCache& operator=(const EmptiesDmChannelCache&) = delete;
  ~EmptiesDmChannelCache() { clear_slack_dm_channel(); }
};

}  // namespace

// A slot that is missing or null stays empty, but one malformed slot fails the whole read, so the
// caller never gets half of the file's tokens.
Result<SlackTokens> parse_slack_tokens(std::string_view text, const SecretProtector& protector) {
  auto parsed = parse_json(text);
  if (!parsed) return err(parsed.error().text());
  const Json& root = parsed.value();
  if (!root.is_object()) return err("the file is not a JSON object");
  SlackTokens tokens;
  for (const char* slot : {"user", "bot"}) {
    auto it = root.find(slot);
    if (it == root.end() || it->is_null()) continue;
    auto t = read_saved_token(*it, protector, slot);
    if (!t) return err(t.error());
    (std::string_view(slot) == "user" ? tokens.user : tokens.bot) = std::move(t).value();
  }
  return tokens;
}

Result<std::string> render_slack_tokens(const SlackTokens& tokens, const SecretProtector& protector) {
  Ordered out;
  for (const char* slot : {"user", "bot"}) {
    const auto& t = std::string_view(slot) == "user" ? tokens.user : tokens.bot;
    if (!t) {
      // An empty slot is written as null, which parse_slack_tokens reads back as empty.
      out[slot] = nullptr;
      continue;
    }
    auto json = saved_token_json(*t, protector);
    if (!json) return err(json.error());
    out[slot] = std::move(json).value();
  }
  return dump_json_pretty(out);
}

// Takes no lock and changes nothing on disk: a file that does not parse is only logged here, while
// slack_update_tokens sets it aside.
SlackTokens slack_load_tokens() {
  const auto path = slack_file();
  FileText file = read_credential_file(path);
  if (file.read != FileRead::text && file.read != FileRead::too_large) return {};
  auto tokens = parse_read_tokens(file);
  if (!tokens) {
    PALV_WARN("slack", "slack.json failed to parse \xE2\x80\x94 treating as not connected", {"err", tokens.error()},
              {"path", path.string()});
    return {};
  }
  return std::move(tokens).value();
}

Result<void, SlackError> slack_save_tokens(const SlackTokens& tokens) {
  // Declared before the lock, so it is destroyed after it: the cache is emptied on each way out,
  // once the file lock has been released.
  const EmptiesDmChannelCache empties;
  auto held = lock_slack_file();
  if (!held) return Err{held.error()};
  return save_locked(tokens);
}

// `change` runs while the file lock is held, so it must not call slack_save_tokens or this
// function, which need the same lock. It works on a local copy; if it fails, that copy is dropped
// and nothing is saved.
Result<SlackTokens, SlackError> slack_update_tokens(
    const std::function<Result<void, SlackError>(SlackTokens&)>& change) {
  const EmptiesDmChannelCache empties;
  auto held = lock_slack_file();
  if (!held) return Err{held.error()};
  auto read = tokens_to_change(slack_file());
  if (!read) return Err{read.error()};
  SlackTokens tokens = std::move(read).value();
  if (auto changed = change(tokens); !changed) return Err{changed.error()};
  if (auto saved = save_locked(tokens); !saved) return Err{saved.error()};
  return tokens;
}

std::string slack_status_value(const SlackTokens& tokens) {
  Ordered out;
  out["user"] = identity_json(tokens.user);
  out["bot"] = identity_json(tokens.bot);
  return dump_json(out);
}

std::optional<std::string> slack_dm_channel(std::string_view bot_user_id, std::string_view user_id) {
  auto& c = dm_cache();
  std::lock_guard lock(c.mutex);
  // Both ids have to match, so a channel found for another bot or user is not handed out. The
  // channel is copied while the mutex is held.
  if (c.entry && c.entry->bot_user_id == bot_user_id && c.entry->user_id == user_id) return c.entry->channel;
  return std::nullopt;
}

void store_slack_dm_channel(std::string bot_user_id, std::string user_id, std::string channel) {
  auto& c = dm_cache();
  std::lock_guard lock(c.mutex);
  // Replaces the entry of the previous pair, as only one is kept.
  c.entry = DmCache::Entry{std::move(bot_user_id), std::move(user_id), std::move(channel)};
}

void clear_slack_dm_channel() {
  auto& c = dm_cache();
  std::lock_guard lock(c.mutex);
  c.entry.reset();
}

}  // namespace palv::integrations
