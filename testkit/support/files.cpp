#include "support/files.hpp"

#include <fstream>
#include <iterator>

namespace palv::testkit {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace palv::testkit
