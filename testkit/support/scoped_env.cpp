/*
 * Changes an environment variable on construction and restores it on destruction, through one
 * helper for which nullopt means unset.
 */
#include "support/scoped_env.hpp"

#include <stdlib.h>

#include <utility>

namespace palv::testkit {
namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)) {
  // Copied before put() runs, since setenv may invalidate getenv's pointer. A variable that did
  // not exist leaves old_ empty.
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
  put(name_, value);
}

ScopedEnv::ScopedEnv(std::string name, const char* value)
    : ScopedEnv(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}

ScopedEnv::~ScopedEnv() { put(name_, old_); }

}  // namespace palv::testkit
