#pragma once
// Fuzz builds only: stands in for the project's logging header so that a reader's source
// builds without the logging library and its sinks. Log lines compile to nothing; their
// arguments are not evaluated.
#define PALV_LOG(level, target, message, ...) \
  do {                                        \
  } while (false)
#define PALV_TRACE(target, message, ...) PALV_LOG(0, target, message)
#define PALV_DEBUG(target, message, ...) PALV_LOG(0, target, message)
#define PALV_INFO(target, message, ...) PALV_LOG(0, target, message)
#define PALV_WARN(target, message, ...) PALV_LOG(0, target, message)
#define PALV_ERROR(target, message, ...) PALV_LOG(0, target, message)
