/*
 * Reads and writes whole files in binary mode, so the bytes pass unchanged; the checked functions
 * turn a bad stream state into an error that names the path.
 */
#include "support/files.hpp"

#include <fstream>
#include <iterator>

namespace palv::testkit {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Result<std::string> read_file_checked(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err("reading " + path.string() + ": cannot open");
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return err("reading " + path.string() + ": failed");
  return bytes;
}

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late write failure still shows in the state tested next.
  out.close();
  if (!out) return err("writing " + path.string() + ": failed");
  return {};
}

}  // namespace palv::testkit
