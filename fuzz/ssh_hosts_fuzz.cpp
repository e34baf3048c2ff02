// ssh_hosts.json as found on disk. Whatever the file holds, loading gives entries or none;
// entries that load save to a file that loads as the same entries.
#include <cstddef>
#include <cstdint>
#include <fstream>

#include "fuzz_check.hpp"
#include "hosts/ssh_hosts.hpp"
#include "scratch_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto found = fuzz_scratch_dir() / "found" / palv::hosts::ssh_hosts_file_name;
  const auto saved = fuzz_scratch_dir() / "saved" / palv::hosts::ssh_hosts_file_name;
  std::filesystem::create_directories(found.parent_path());
  {
    std::ofstream out(found, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const palv::hosts::SshHosts hosts = palv::hosts::load_ssh_hosts(found);
  if (hosts.empty()) return 0;
  FUZZ_CHECK(palv::hosts::save_ssh_hosts(saved, hosts));
  FUZZ_CHECK(palv::hosts::load_ssh_hosts(saved) == hosts);
  return 0;
}
