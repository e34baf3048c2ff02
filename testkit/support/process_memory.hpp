#pragma once
// This process's resident memory as Linux reports it, for tests and benchmarks that bound what
// a piece of work holds.

namespace palv::testkit {

// A memory field of /proc/self/status ("VmRSS:", "VmHWM:") in MiB; 0 when it cannot be read.
double process_memory_mib(const char* field);
// Starts the peak ("VmHWM:") again from the memory resident now.
void reset_peak_memory();

}  // namespace palv::testkit
