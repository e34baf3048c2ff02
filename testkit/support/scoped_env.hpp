#pragma once
// An environment variable set (or unset) for a scope and put back as it was afterwards.
// The environment belongs to the whole process: use it where no other thread reads it.

#include <optional>
#include <string>

namespace palv::testkit {

class ScopedEnv {
 public:
  // `value` nullopt (or a null pointer): the variable is unset for the scope.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace palv::testkit
