#pragma once
// The editor integration's traces in the user's OpenSSH folder: the managed file
// ~/.ssh/palvenor_config and the line "Include palvenor_config" in ~/.ssh/config. This platform
// never writes them; it only takes them away on request, leaving every other byte of the
// user's configuration as it was.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace palv::tools {

inline constexpr std::string_view ssh_include_line = "Include palvenor_config";
inline constexpr std::string_view ssh_managed_file = "palvenor_config";

// The user's SSH folder: the home folder ($HOME when absolute, else the password database's)
// joined with ".ssh". Neither created nor checked. Error: "no home directory".
Result<std::filesystem::path> ssh_dir();

// `text` without its include lines: the lines (each with its own line ending) whose text,
// trimmed of Unicode white space at both ends, is exactly "Include palvenor_config".
std::string without_include_lines(std::string_view text);

// Removes the include lines from <ssh>/config (through links, to the file they name, keeping
// its permissions; not rewritten when nothing changes) and then deletes <ssh>/palvenor_config.
// A missing folder, config or managed file is no failure. Errors: "no home directory", or the
// system's text of the file error that stopped it. Blocking file work; holds no lock.
Status uninstall_editor_ssh_config(const std::filesystem::path& ssh);

}  // namespace palv::tools
