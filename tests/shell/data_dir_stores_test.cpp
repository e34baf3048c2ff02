// Every store of the data directory (and the secret key beside it) against what can stand in a
// file's place: missing, a folder, a FIFO, a link to an endless device, a file its user may not
// read, a file too large to be ours, garbage, and a disk that takes no more bytes. For each: the
// reader answers (never waits, never crashes) without the stored value, what stands there is
// left as it is or set aside, no other file changes, and every other store still reads.
//
// Each case runs in a forked child as a user who is not root (as root: "nobody"), so that a
// mode of 0 keeps that user out and the disk limit stays the child's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "account/account_file.hpp"
#include "core/data_dir.hpp"
#include "core/logging.hpp"
#include "core/secret_protector.hpp"
#include "gw-telemetry/client.hpp"
#include "history/event_log.hpp"
#include "history/store.hpp"
#include "hosts/ssh_hosts.hpp"
#include "integrations/linear_key.hpp"
#include "integrations/services.hpp"
#include "integrations/slack_tokens.hpp"
#include "machines/account_machines.hpp"
#include "machines/pairings.hpp"
#include "machines/relay_key.hpp"
#include "support/files.hpp"
#include "support/other_user.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/settings.hpp"

namespace palv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view site = "https://site.example";

// What a store's reader says about what stands in its file's place.
enum class Quiet {
  no,          // every file it cannot use is said: as the reader's error or a warning
  unreadable,  // a file it cannot read gives nothing without a word (one that does not parse is said)
  always,      // it never says a word: whatever it cannot use counts as absent
};

// One store: where it lives, how its own writer puts a known value there, whether its own reader
// gives that value back (or the error it gives, for readers that give one), and (where it has
// one) a write of another value.
struct Store {
  const char* name;
  std::function<fs::path()> path;
  std::function<Status()> seed;
  std::function<Result<bool>()> reads_seed;
  std::function<Status()> save;  // empty: the client never writes it
  bool sealed = false;           // its value needs the secret key
  bool taken_once = false;       // its reader removes what it took, read or not, and says nothing
  bool silent_when_damaged = false;  // a damaged file is replaced by defaults without a word
  Quiet quiet = Quiet::no;
};

history::State history_state(const char* session) {
  history::State state;
  state.host_id = "h";
  state.session_id = session;
  state.last_seq = 1;
  state.meta = json{{"id", session}};
  state.synced_at_ms = 7;
  return state;
}

Status from_error_code(Result<void, std::error_code> result) {
  if (!result) return err(result.error().message());
  return {};
}

const SecretProtector& protector() { return integrations::credential_protector(); }

std::vector<Store> stores() {
  const auto data = [] { return data_dir(); };
  const account::AccountFile account_file{.token = "tok", .user = {.id = "u", .name = "U"}, .site_origin =
                                                                                            std::string(site)};
  const integrations::SlackTokens slack{.user = integrations::SavedToken{.token = "xoxp-1", .name = "n"}};
  const integrations::KeyFile linear{.key = "lin_api_1", .user_name = "n"};
  const machines::CacheFile cache{.site_origin = std::string(site), .user_id = "u", .fetched_at_ms = 1};
  const telemetry::TelemetrySettings consent{.crash_reports = false, .usage = true, .install_id = "seeded"};
  const hosts::SshHosts ssh{{"h", {"alias", "/d"}}};
  // The relay key is made on first use; what the seed made is what must read back.
  auto relay_seed = std::make_shared<std::string>();
  auto relay_id = []() -> Result<std::string> {
    auto key = machines::RelayKeyStore(data_dir(), protector()).load_or_create();
    if (!key) return err(key.error());
    return key->endpoint_id().text();
  };
  return {
      {"account.json", [=] { return data() / "account.json"; },
       [=] { return account::AccountFileStore(data(), protector()).save(account_file); },
       [=] {
         auto read = account::AccountFileStore(data(), protector()).load(site);
         return read && read->token == account_file.token && read->user == account_file.user;
       },
       [=] {
         auto other = account_file;
         other.token = "tok2";
         return account::AccountFileStore(data(), protector()).save(other);
       },
       true},
      {"pairings.json", [=] { return machines::pairings_path(data()); },
       [=] { return machines::write_pairings(machines::pairings_path(data()), {{"h", "p"}}); },
       [=] { return machines::load_pairings(machines::pairings_path(data())) == machines::PairingMap{{"h", "p"}}; },
       [=] { return machines::write_pairings(machines::pairings_path(data()), {{"h", "p"}, {"i", "q"}}); }},
      {"account_machines.json", [=] { return machines::machines_cache_path(data()); },
       [=] { return machines::save_machines_cache(machines::machines_cache_path(data()), cache); },
       [=] {
         auto read = machines::load_machines_cache(machines::machines_cache_path(data()), site);
         return read && read->user_id == "u" && read->fetched_at_ms == 1;
       },
       [=] {
         auto other = cache;
         other.fetched_at_ms = 2;
         return machines::save_machines_cache(machines::machines_cache_path(data()), other);
       }},
      {"relay.key", [=] { return data() / "relay.key"; },
       [=]() -> Status {
         auto id = relay_id();
         if (!id) return err(id.error());
         *relay_seed = *id;
         return {};
       },
       [=]() -> Result<bool> {
         auto id = relay_id();
         if (!id) return err(id.error());
         return *id == *relay_seed;
       },
       nullptr, true},
      {"telemetry.json", [=] { return data() / "telemetry.json"; },
       [=] { return telemetry::save_telemetry_settings(consent); },
       [=] {
         telemetry::detail::reset_telemetry_for_tests();
         return telemetry::load_telemetry_settings() == consent;
       },
       [=] {
         auto other = consent;
         other.usage = false;
         return telemetry::save_telemetry_settings(other);
       },
       false, false, true},
      {"slack.json", [=] { return data() / "slack.json"; },
       [=]() -> Status {
         if (auto saved = integrations::slack_save_tokens(slack); !saved) return err("saving slack.json failed");
         return {};
       },
       [=] { return integrations::slack_load_tokens() == slack; },
       [=]() -> Status {
         auto other = slack;
         other.bot = integrations::SavedToken{.token = "xoxb-2"};
         if (auto saved = integrations::slack_save_tokens(other); !saved) return err("saving slack.json failed");
         return {};
       },
       true, false, false, Quiet::unreadable},
      {"linear.json", [=] { return data() / "linear.json"; },
       [=]() -> Status {
         if (auto saved = integrations::save_linear_key(linear); !saved) return err(saved.error());
         return {};
       },
       [=] { return integrations::load_linear_key() == linear; },
       [=]() -> Status {
         auto other = linear;
         other.key = "lin_api_2";
         if (auto saved = integrations::save_linear_key(other); !saved) return err(saved.error());
         return {};
       },
       true, false, false, Quiet::unreadable},
      {"ssh_hosts.json", [=] { return data() / "ssh_hosts.json"; },
       [=] { return hosts::save_ssh_hosts(data() / "ssh_hosts.json", ssh); },
       [=] { return hosts::load_ssh_hosts(data() / "ssh_hosts.json") == ssh; },
       [=] { return hosts::save_ssh_hosts(data() / "ssh_hosts.json", {{"h", {"alias", "/d"}}, {"i", {"b", "/e"}}}); },
       false, false, false, Quiet::unreadable},
      {"history state", [] { return history::history_session_dir("h", "state") / "state.json"; },
       []() -> Status {
         const auto dir = history::history_session_dir("h", "state");
         if (auto made = create_private_folders(dir); !made) return err(made.error().message());
         return from_error_code(history::save_history_state(dir, history_state("state")));
       },
       [] { return history::load_history_state(history::history_session_dir("h", "state")) == history_state("state"); },
       []() -> Status {
         auto other = history_state("state");
         other.last_seq = 2;
         return from_error_code(history::save_history_state(history::history_session_dir("h", "state"), other));
       },
       false, false, false, Quiet::always},
      {"history settings", [] { return history::history_dir() / "settings.json"; },
       [] { return from_error_code(history::save_history_settings(false)); },
       []() -> Result<bool> { return !history::load_history_settings(); },
       [] { return from_error_code(history::save_history_settings(true)); }, false, false, false, Quiet::always},
      {"history log", [] { return history::history_session_dir("h", "log") / "events.jsonl.gz"; },
       []() -> Status {
         const auto dir = history::history_session_dir("h", "log");
         if (auto made = create_private_folders(dir); !made) return err(made.error().message());
         auto state = history_state("log");
         if (auto appended = history::append_history_page(dir, state, {json{{"seq", 1}}}); !appended) {
           return err(appended.error().message());
         }
         return from_error_code(history::save_history_state(dir, state));
       },
       []() -> Result<bool> {
         auto read = history::read_history_events("h", "log");
         if (!read) return err(read.error());
         // A log read around its damage carries what was lost in its reply: that says why.
         if (read->damage) return err(read->damage->first_error);
         return read->json.find(R"({"seq":1})") != std::string::npos;
       },
       []() -> Status {
         const auto dir = history::history_session_dir("h", "log");
         auto state = history::load_history_state(dir);
         if (!state) return err("no state");
         return from_error_code(history::append_history_page(dir, *state, {json{{"seq", 2}}}));
       }},
      {"crash spool", [=] { return data() / "crash-reports" / "crash-1.spool"; },
       [=]() -> Status {
         if (auto made = create_private_folders(data() / "crash-reports"); !made) return err(made.error().message());
         return testkit::write_file(data() / "crash-reports" / "crash-1.spool",
                                    "gw-telemetry spool 1\nkind=signal\nsignal=11\n");
       },
       [=] { return gw_telemetry::take_spooled_crashes(data() / "crash-reports").size() == 1; }, nullptr, false,
       true},
      {"secret.key", [] { return SecretProtector::default_key_file(); },
       [] { return SecretProtector(SecretProtector::default_key_file()).ensure_key(); },
       []() -> Result<bool> {
         // A fresh protector: the process's own keeps the key it read at the seed.
         SecretProtector fresh(SecretProtector::default_key_file());
         if (auto ready = fresh.ensure_key(); !ready) return err(ready.error());
         auto sealed = protector().protect("x", "check");
         auto opened = sealed ? fresh.unprotect(*sealed, "check") : Result<std::string>(err("not sealed"));
         return opened && *opened == "x";
       },
       nullptr},
  };
}

enum class Condition { missing, folder, fifo, endless_link, unreadable, too_large, garbage, full_disk };

struct ConditionCase {
  Condition condition;
  const char* name;
};
constexpr ConditionCase conditions[] = {
    {Condition::missing, "missing"},         {Condition::folder, "a folder"},
    {Condition::fifo, "a FIFO"},             {Condition::endless_link, "a link to /dev/zero"},
    {Condition::unreadable, "unreadable"},   {Condition::too_large, "too large"},
    {Condition::garbage, "garbage"},         {Condition::full_disk, "a full disk"},
};

// Puts the condition in the file's place; false when it cannot be made.
bool make_condition(Condition condition, const fs::path& path) {
  std::error_code ec;
  switch (condition) {
    case Condition::missing: return fs::remove(path, ec);
    case Condition::folder: return fs::remove(path, ec) && fs::create_directory(path, ec);
    case Condition::fifo: return fs::remove(path, ec) && ::mkfifo(path.c_str(), 0600) == 0;
    case Condition::endless_link:
      fs::remove(path, ec);
      fs::create_symlink("/dev/zero", path, ec);
      return !ec;
    case Condition::unreadable: return ::chmod(path.c_str(), 0) == 0;
    // Beyond every store's cap (64 MiB for history records), and sparse: no disk is used.
    case Condition::too_large: fs::resize_file(path, (65u << 20) + 1, ec); return !ec;
    case Condition::garbage: return testkit::write_file(path, std::string("\x01\xff{garbage\0", 11)).ok();
    case Condition::full_disk: return true;
  }
  return false;
}

// What a folder tree holds: each entry's type and mode, and a regular file's bytes.
std::map<fs::path, std::string> snapshot(const fs::path& root) {
  std::map<fs::path, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto status = it->symlink_status();
    std::string what = std::to_string(static_cast<int>(status.type())) + "/" +
                       std::to_string(static_cast<int>(status.permissions()));
    if (status.type() == fs::file_type::regular && (status.permissions() & fs::perms::owner_read) != fs::perms::none) {
      what += ":" + testkit::read_file(it->path());
    }
    if (status.type() == fs::file_type::directory && (status.permissions() & fs::perms::owner_exec) == fs::perms::none) {
      it.disable_recursion_pending();
    }
    out[it->path()] = std::move(what);
  }
  return out;
}

// Whether `path` or one of the names it was set aside under (path.<tag>...) is what `before` had.
bool kept_or_set_aside(const fs::path& path, const std::string& before, const std::map<fs::path, std::string>& now) {
  for (const auto& [name, what] : now) {
    if (what != before) continue;
    if (name == path || name.string().starts_with(path.string() + ".")) return true;
  }
  return false;
}

// The failures of one case, run in the child; empty when it held.
std::vector<std::string> run_case(const fs::path& root, std::size_t target, Condition condition) {
  std::vector<std::string> failures;
  auto fail = [&](std::string text) { failures.push_back(std::move(text)); };
  const auto all = stores();
  for (const Store& store : all) {
    if (auto seeded = store.seed(); !seeded) fail(std::string("seeding ") + store.name + ": " + seeded.error());
  }
  if (!failures.empty()) return failures;
  const Store& store = all[target];
  const fs::path path = store.path();

  if (condition == Condition::full_disk) {
    // Every write of more than a byte fails with EFBIG; the process is not ended for it.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    const rlimit limited{.rlim_cur = 1, .rlim_max = saved.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limited);
    const auto before = snapshot(root);
    const Status written = store.save();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    if (written) fail("the write succeeded on a full disk");
    if (snapshot(root) != before) fail("a failed write changed the folder (a temporary left?)");
    if (auto read = store.reads_seed(); !read || !*read) fail("the value before the failed write is lost");
  } else {
    if (!make_condition(condition, path)) return {"the condition could not be made"};
    auto before = snapshot(root);
    const std::string target_before = before[path];
    before.erase(path);
    LogCapture log;
    const Result<bool> read = store.reads_seed();
    const bool seeded = read && *read;
    const bool value_gone = condition != Condition::too_large && condition != Condition::garbage;
    if (value_gone && seeded) fail("the reader gave the stored value back");
    // What stands there but cannot be used is said (as the reader's error, or in the log),
    // except where the store's reader is silent about it; then nothing is said.
    bool said = !read;
    for (const LogRecord& record : log.records()) said = said || record.level >= LogLevel::warn;
    const bool unparsable = condition == Condition::garbage || condition == Condition::too_large;
    const bool must_be_silent =
        store.quiet == Quiet::always || (store.quiet == Quiet::unreadable && !unparsable);
    // Garbage and a file over the store's own cap are unreadable to some readers (not UTF-8,
    // past the cap) and files that do not parse to others.
    const bool may_be_silent = store.taken_once || (store.silent_when_damaged && !value_gone) ||
                               must_be_silent || (store.quiet == Quiet::unreadable && unparsable);
    if (must_be_silent && said) fail("the reader said something where it says nothing");
    if (!seeded && condition != Condition::missing && !may_be_silent && !said) {
      fail("nothing said why it was not read");
    }
    auto after = snapshot(root);
    const bool left_alone = condition != Condition::missing && value_gone && !store.taken_once;
    if (left_alone && !kept_or_set_aside(path, target_before, after)) {
      fail("what stood in the file's place was replaced");
    }
    // The store may set its file aside or write it anew (and it keeps its lock file, <file>.lock,
    // beside it); nothing else may change.
    const auto is_own = [&](const fs::path& name) {
      return name == path || name.string().starts_with(path.string() + ".");
    };
    for (auto it = after.begin(); it != after.end();) {
      it = is_own(it->first) || !before.contains(it->first) ? after.erase(it) : std::next(it);
    }
    for (const auto& [name, what] : before) {
      if (is_own(name)) continue;
      if (!after.contains(name)) fail("lost " + name.string());
      else if (after[name] != what) fail("changed " + name.string());
    }
  }
  // The rest of the client keeps working: every other store still reads its value (those sealed
  // with the secret key cannot when the key itself is what was damaged).
  const bool key_damaged = std::string(store.name) == "secret.key";
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i == target || (key_damaged && all[i].sealed)) continue;
    if (auto read = all[i].reads_seed(); !read || !*read) fail(std::string("then ") + all[i].name + " no longer reads");
  }
  return failures;
}

// The crash spools and the secret key are never written by the client's commands: no full disk.
bool is_out_of_table(const Store& store, Condition condition) {
  return condition == Condition::full_disk && !store.save;
}

class DataDirStores : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    // The child, as another user, must be able to use every folder of the tree.
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(root.path().c_str(), testkit::other_user_id, testkit::other_group_id), 0);
    }
  }
  testkit::TempDir root{"palv-stores"};
  testkit::ScopedEnv data_env{"GW_CLIENT_DATA_DIR", (root / "data").string()};
  testkit::ScopedEnv config_env{"XDG_CONFIG_HOME", (root / "config").string()};
};

TEST_P(DataDirStores, UnderEachCondition) {
  const auto all = stores();
  const std::size_t target = GetParam();
  {
    for (const auto& [condition, condition_name] : conditions) {
      if (is_out_of_table(all[target], condition)) continue;
      SCOPED_TRACE(std::string(all[target].name) + ", " + condition_name);
      fs::remove_all(root / "data");
      fs::remove_all(root / "config");
      int report[2];
      ASSERT_EQ(::pipe(report), 0);
      const int code = testkit::exit_code_as_other_user([&] {
        ::close(report[0]);
        std::string text;
        for (const auto& failure : run_case(root.path(), target, condition)) text += failure + "\n";
        for (std::size_t at = 0; at < text.size();) {
          const ssize_t n = ::write(report[1], text.data() + at, text.size() - at);
          if (n <= 0) break;
          at += static_cast<std::size_t>(n);
        }
        ::close(report[1]);
        return text.empty() ? 0 : 1;
      });
      ::close(report[1]);
      std::string failures;
      char buffer[4096];
      for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) failures.append(buffer, static_cast<std::size_t>(n));
      ::close(report[0]);
      EXPECT_EQ(code, 0) << failures;
    }
  }
}

// One test per store, named after it ("account_json", "history_log").
INSTANTIATE_TEST_SUITE_P(Store, DataDirStores, ::testing::Range<std::size_t>(0, stores().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                           std::string name = stores()[param.param].name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace palv
