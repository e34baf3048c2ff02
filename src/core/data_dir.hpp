#pragma once
// The per-user data folder and the atomic replacement of a file's content.

#include <filesystem>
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
// removed, the target is left untouched and the first system error is returned.
Result<void, std::error_code> atomic_write(const std::filesystem::path& target,
                                           std::string_view bytes);

}  // namespace palv
