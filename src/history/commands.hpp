#pragma once
// The page's history commands. Error values are JSON strings.
#include <filesystem>
#include <system_error>

#include "framework/command.hpp"

namespace palv::history {

// history_read {hostId, sessionId}: the stored history object as JSON text, or null. Decodes on
// the blocking pool.
void history_read_command(fw::CommandRequest& request);
// history_status: {"bytes":N,"chats":N,"enabled":B}. Walks the folder on the blocking pool.
void history_status_command(fw::CommandRequest& request);
// history_forget {hostId, sessionId}: marks the pair forgotten for this run, then deletes its folder.
void history_forget_command(fw::CommandRequest& request);
// history_clear: deletes every folder in the history folder; files there (settings.json) stay.
void history_clear_command(fw::CommandRequest& request);
// The clear's walk of `folder`, under lock_history_writes: an entry that cannot be read is
// skipped; the first deletion that fails ends it with its error, and so does a listing that
// fails part way (the clear could not finish). A folder that cannot be listed at all clears
// nothing and is no error.
std::error_code clear_history_folders(const std::filesystem::path& folder);
// history_set_enabled {enabled}: writes settings.json.
void history_set_enabled_command(fw::CommandRequest& request);

}  // namespace palv::history
