#include "history/commands.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <asio/post.hpp>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "history/event_log.hpp"
#include "history/store.hpp"

namespace palv::history {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Runs `work` on the application's blocking pool; it answers the request there.
template <typename F>
void on_blocking_pool(fw::CommandRequest& request, F work) {
  auto owned = std::make_shared<fw::CommandRequest>(std::move(request));
  auto pool = owned->app().blocking_executor();
  asio::post(pool, [owned, work = std::move(work)]() mutable {
    try {
      work(*owned);
    } catch (const std::exception& e) {
      owned->reject(Json(std::string("history task failed: ") + e.what()));
    }
  });
}

// Deletes a folder and everything in it; a folder that is not there is no error.
std::error_code remove_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) ec.clear();
  return ec;
}

}  // namespace

void history_read_command(fw::CommandRequest& request) {
  auto host = request.arg<std::string>("hostId");
  auto session = request.arg<std::string>("sessionId");
  if (!host) return request.reject(Json(host.error()));
  if (!session) return request.reject(Json(session.error()));
  on_blocking_pool(request, [host = std::move(host).value(), session = std::move(session).value()](fw::CommandRequest& call) {
    auto stored = read_history_events(host, session);
    if (!stored) return call.reject(Json(stored.error()));
    if (const auto& damage = stored.value().damage) {
      PALV_WARN("history", "local history is damaged; read around the damage", {"host_id", host},
                {"session_id", session}, {"path", history_session_dir(host, session) / "events.jsonl.gz"},
                {"err", damage->first_error}, {"lost_bytes", damage->lost_bytes});
    }
    // The events are the stored lines as they were read back, not parsed.
    call.resolve_unvouched_json_text(std::move(stored).value().json);
  });
}

void history_status_command(fw::CommandRequest& request) {
  on_blocking_pool(request, [](fw::CommandRequest& call) {
    const DiskUsage usage = history_disk_usage(history_dir());
    const bool enabled = load_history_settings();
    call.resolve_json_text("{\"bytes\":" + std::to_string(usage.bytes) + ",\"chats\":" +
                           std::to_string(usage.states) + ",\"enabled\":" + (enabled ? "true" : "false") + "}");
  });
}

void history_forget_command(fw::CommandRequest& request) {
  auto host = request.arg<std::string>("hostId");
  auto session = request.arg<std::string>("sessionId");
  if (!host) return request.reject(Json(host.error()));
  if (!session) return request.reject(Json(session.error()));
  // An empty id names the host's folder or the whole history folder instead of one chat's.
  if (host.value().empty() || session.value().empty()) {
    return request.reject(Json("can't forget a chat's history without its machine and chat ids"));
  }
  forget_session(host.value(), session.value());
  std::error_code ec;
  {
    auto guard = lock_history_writes();
    ec = guard ? remove_folder(history_session_dir(host.value(), session.value())) : guard.error();
  }
  if (ec) return request.reject(Json(file_error_text(ec)));
  request.resolve(nullptr);
}

std::error_code clear_history_folders(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return {};
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    const bool link = it->is_symlink(kind_ec);
    if (kind_ec) continue;
    const bool is_folder = it->is_directory(kind_ec);
    if (kind_ec || link || !is_folder) continue;
    if (auto failed = remove_folder(it->path())) return failed;
  }
  // The iterator stops at a listing that fails: the entries after it were never visited.
  return ec;
}

void history_clear_command(fw::CommandRequest& request) {
  // A history folder that cannot be listed (most often: there is none) holds nothing to clear.
  // Looked at before the lock, whose file across processes would make the data directory and
  // history.lock: a clear creates nothing.
  std::error_code unlisted;
  if (fs::directory_iterator(history_dir(), unlisted); unlisted) return request.resolve(nullptr);
  auto guard = lock_history_writes();
  if (!guard) return request.reject(Json(file_error_text(guard.error())));
  if (auto failed = clear_history_folders(history_dir())) return request.reject(Json(file_error_text(failed)));
  request.resolve(nullptr);
}

void history_set_enabled_command(fw::CommandRequest& request) {
  auto enabled = request.arg<bool>("enabled");
  if (!enabled) return request.reject(Json(enabled.error()));
  if (auto saved = save_history_settings(enabled.value()); !saved) {
    return request.reject(Json(file_error_text(saved.error())));
  }
  request.resolve(nullptr);
}

}  // namespace palv::history
