/*
 * Reads and resets this process's memory counters through /proc/self.
 */
#include "support/process_memory.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace palv::testkit {

double process_memory_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel reports kB: "VmRSS:  2048 kB" gives 2.0, as strtod skips blanks and stops at the
    // unit.
    if (line.starts_with(field)) return std::strtod(line.c_str() + std::strlen(field), nullptr) / 1024.0;
  }
  return 0;
}

void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace palv::testkit
