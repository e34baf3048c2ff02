#pragma once
// A folder of the fuzzing process's own for the targets that read and write files.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "fuzz_check.hpp"

inline const std::filesystem::path& fuzz_scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "palv-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(templ.data()) != nullptr);
    return std::filesystem::path(templ);
  }();
  return dir;
}
