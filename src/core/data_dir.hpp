#pragma once
// The per-user data folder, the atomic replacement of a file's content and the removal of what
// a replacement killed mid-save left behind.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/result.hpp"

namespace palv {

// GW_CLIENT_DATA_DIR when set and not empty (taken as it is); else the roaming folder
// ($XDG_DATA_HOME, else ~/.local/share) joined with "vantrel-gateway-client"; else that name
// under ".". Computed at each call, never fails, never creates the folder.
std::filesystem::path data_dir();

// Replaces `target`'s whole content with `bytes`: a reader sees the old or the new content.
// Writes a uniquely named temporary beside the target (created O_EXCL|O_NOFOLLOW, mode 0600),
// fsyncs it, renames it over the target and fsyncs the folder. On failure the temporary is
// removed, the target is left untouched and the first system error is returned. With `mode`,
// the temporary is given that mode before the rename, so the target never shows another.
Result<void, std::error_code> atomic_write(const std::filesystem::path& target,
                                           std::string_view bytes, std::optional<mode_t> mode = std::nullopt);

// Creates `folder` and its missing parents with mode 0700 (folders that exist are left as
// they are), so that no other user can list what the data folder holds.
Result<void, std::error_code> create_private_folders(const std::filesystem::path& folder);

// Renames `file` to "<file>.<tag>", or "<file>.<tag>.N" with the first N that is free: a file
// set aside earlier is never replaced. Returns the new path.
Result<std::filesystem::path, std::error_code> move_aside(const std::filesystem::path& file,
                                                          std::string_view tag);

// Removes what atomic writes killed mid-save left in `folder` and its folders, three levels
// down (links are not followed): files named "<name>.tmp.<digits and dots>" that no writer
// holds (atomic_write locks its temporary until the rename) and older than a minute, so that a
// live write of another client on the same folder is never touched. Returns how many it
// removed; never fails (what cannot be listed or removed stays).
std::size_t remove_stale_temporaries(const std::filesystem::path& folder);

}  // namespace palv
