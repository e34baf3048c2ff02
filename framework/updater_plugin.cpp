// The updater plug-in: thin commands over the updater engine. `check` keeps a found update as
// a resource the page holds by id; `download`, `install` and `download_and_install` act on it.
// Every operation runs on the blocking pool; download progress goes to the page's channel.

#include "framework/updater_plugin.hpp"

#include "framework/paced_progress.hpp"

#include <asio/post.hpp>

#include <mutex>
#include <optional>


namespace palv::fw {
namespace {

struct PendingUpdate {
  std::shared_ptr<const updater::Updater> engine;
  updater::Update update;
  std::mutex mutex;
  std::optional<updater::StagedUpdate> staged;
};

Result<std::shared_ptr<const updater::Updater>> make_engine(const AppHandle& app,
                                                           const UpdaterPluginOptions& options) {
  const auto& config = app.config();
  updater::UpdaterConfig c = updater::build_config();
  c.endpoint = config.updater.endpoints.empty() ? std::string() : config.updater.endpoints.front();
  c.pubkey = config.updater.pubkey;
  c.current_version = config.version.to_string();
  if (options.adjust_config) c = options.adjust_config(std::move(c));
  if (options.fetcher) return std::make_shared<const updater::Updater>(std::move(c), options.fetcher);
  auto fetcher = updater::make_http_fetcher(app.runtime());
  if (!fetcher) return err(fetcher.error());
  return std::make_shared<const updater::Updater>(std::move(c), std::move(fetcher).value());
}

updater::DownloadEvents channel_events(std::optional<Channel> channel) {
  updater::DownloadEvents events;
  if (!channel) return events;
  // Progress waits for the page to take the last one in; a fast download does not post a
  // message per chunk.
  auto paced = std::make_shared<PacedProgress>(
      [channel = *channel](const nlohmann::json& message, std::function<void()> taken) mutable {
        channel.send_json_text(message.dump(), std::move(taken));
      });
  events.on_started = [paced](std::optional<std::uint64_t> length) { paced->started(length); };
  events.on_progress = [paced](std::size_t chunk, std::optional<std::uint64_t>) { paced->progress(chunk); };
  events.on_finished = [paced] { paced->finished(); };
  return events;
}

// The update held under the call's `rid`, or an answered error.
std::shared_ptr<PendingUpdate> pending_of(CommandRequest& req) {
  auto rid = req.arg<std::uint32_t>("rid");
  if (!rid) {
    req.reject(rid.error());
    return nullptr;
  }
  auto pending = req.app().resources().get<PendingUpdate>(*rid);
  if (!pending) req.reject("resource id " + std::to_string(*rid) + " is invalid");
  return pending;
}

// An optional `onEvent` channel; an answered error when it is malformed.
bool optional_channel(CommandRequest& req, std::optional<Channel>& out) {
  auto raw = req.optional_arg<nlohmann::json>("onEvent");
  if (!raw) {
    req.reject(raw.error());
    return false;
  }
  if (!raw.value()) return true;
  auto channel = req.channel_arg("onEvent");
  if (!channel) {
    req.reject(channel.error());
    return false;
  }
  out = std::move(channel).value();
  return true;
}

template <typename Fn>
void on_blocking_pool(CommandRequest& req, Fn fn) {
  auto owned = std::make_shared<CommandRequest>(std::move(req));
  asio::post(owned->app().blocking_executor(), [owned, fn = std::move(fn)]() mutable {
    try {
      fn(*owned);
    } catch (const std::exception& e) {
      owned->reject(std::string(e.what()));
    }
  });
}

// The start the download commands share: the update under `rid` and the optional `onEvent`
// channel are read at once; `fn(pending, events, request)` then runs on the blocking pool,
// holding the update.
template <typename Fn>
void downloading(CommandRequest& req, Fn fn) {
  auto pending = pending_of(req);
  if (!pending) return;
  std::optional<Channel> channel;
  if (!optional_channel(req, channel)) return;
  on_blocking_pool(req, [pending, channel, fn = std::move(fn)](CommandRequest& r) {
    std::lock_guard lock(pending->mutex);
    fn(*pending, channel_events(channel), r);
  });
}

}  // namespace

Plugin updater_plugin(UpdaterPluginOptions options) {
  Plugin p;
  p.key = "updater";
  p.commands["check"] = [options = std::move(options)](CommandRequest& req) {
    on_blocking_pool(req, [options](CommandRequest& r) {
      auto made = make_engine(r.app(), options);
      if (!made) return r.reject(made.error());
      auto engine = std::move(made).value();
      auto found = engine->check();
      if (!found) return r.reject(found.error().message);
      if (!found.value()) return r.resolve(nullptr);
      auto pending = std::make_shared<PendingUpdate>();
      pending->engine = engine;
      pending->update = std::move(*found.value());
      const auto& u = pending->update;
      nlohmann::json answer = {{"currentVersion", u.current_version},
                               {"version", u.version},
                               {"date", u.date.empty() ? nlohmann::json(nullptr) : nlohmann::json(u.date)},
                               {"body", u.body.empty() ? nlohmann::json(nullptr) : nlohmann::json(u.body)},
                               {"rawJson", u.raw_json}};
      answer["rid"] = r.app().resources().add(pending);
      r.resolve(answer);
    });
  };
  p.commands["download"] = [](CommandRequest& req) {
    downloading(req, [](PendingUpdate& pending, const updater::DownloadEvents& events,
                        CommandRequest& r) {
      auto staged = pending.engine->download(pending.update, events);
      if (!staged) return r.reject(staged.error().message);
      pending.staged.emplace(std::move(staged).value());
      r.resolve(nullptr);
    });
  };
  p.commands["install"] = [](CommandRequest& req) {
    auto pending = pending_of(req);
    if (!pending) return;
    on_blocking_pool(req, [pending](CommandRequest& r) {
      std::lock_guard lock(pending->mutex);
      if (!pending->staged) return r.reject("the update has not been downloaded");
      auto staged = std::move(*pending->staged);
      pending->staged.reset();
      auto done = pending->engine->install(std::move(staged));
      if (!done) return r.reject(done.error().message);
      r.resolve(nullptr);
    });
  };
  p.commands["download_and_install"] = [](CommandRequest& req) {
    downloading(req, [](PendingUpdate& pending, const updater::DownloadEvents& events,
                        CommandRequest& r) {
      auto done = pending.engine->download_and_install(pending.update, events);
      if (!done) return r.reject(done.error().message);
      r.resolve(nullptr);
    });
  };
  return p;
}

}  // namespace palv::fw
