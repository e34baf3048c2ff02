#pragma once
// Reading and writing a file whole, for tests and stand-ins that check or prepare what the code
// reads and writes.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace palv::testkit {

// The bytes of the file; empty when it cannot be opened.
std::string read_file(const std::filesystem::path& path);

// The bytes of the file, or an error naming it when it cannot be opened.
Result<std::string> read_file_checked(const std::filesystem::path& path);

// Replaces the file's content with `bytes`; an error naming the file when that fails.
Status write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace palv::testkit
