#pragma once
// Reading a file whole, for tests that check what the code wrote.

#include <filesystem>
#include <string>

namespace palv::testkit {

// The bytes of the file; empty when it cannot be opened.
std::string read_file(const std::filesystem::path& path);

}  // namespace palv::testkit
