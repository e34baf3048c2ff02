#pragma once
// Reading a whole small file of the data directory, with a size cap so that a huge or endless
// file (a FIFO, /dev/zero behind a link) cannot exhaust memory.

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace palv::machines {

enum class FileReadError {
  unreadable,  // missing, no access, a folder, a read error
  too_large,   // more than the cap
};

// The bytes of `path` when it is a readable regular file of at most `max_bytes` bytes.
Result<std::string, FileReadError> read_file_capped(const std::filesystem::path& path,
                                                    std::size_t max_bytes);

}  // namespace palv::machines
