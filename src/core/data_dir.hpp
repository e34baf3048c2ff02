#pragma once
// The per-user data folder and the atomic replacement of a file's content.

#include <sys/types.h>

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

}  // namespace palv
