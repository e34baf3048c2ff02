#pragma once
// The calling thread's errno as an error code, for the system call that has just failed.

#include <cerrno>
#include <system_error>

namespace palv {

inline std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace palv
