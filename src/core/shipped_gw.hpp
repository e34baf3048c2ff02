#pragma once
// The gw that ships next to the client's executable, and its version read with "--version".
// The version is cached for the life of the process after the first successful read; after a
// failed read no new probe runs for 30 s.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

namespace palv {

// The file named exactly "gw" in the directory of the running executable, when its metadata
// can be read; else none. One file-system query; any context.
std::optional<std::filesystem::path> shipped_gw_path();

// Runs the shipped gw with "--version" (deadline 5 s) and returns the last word of its output
// (stdout, or stderr when stdout is blank). Always probes afresh. Blocks: call it on the
// blocking pool or a thread of its own.
std::optional<std::string> probe_shipped_gw();

// The cached read: the cached text at once; otherwise probes under a process-wide lock, or
// returns none while the last failure is less than 30 s old. Blocks like probe_shipped_gw.
std::optional<std::string> shipped_gw_version();
// The cached text without blocking, or none while nothing is cached.
std::optional<std::string> shipped_gw_version_cached();

// shipped_gw_version on `blocking`, awaited; a failed task logs a warning and gives none.
// Both are cancellable: a cancelled caller leaves at once (operation_aborted) and the run
// goes on by itself on the pool.
asio::awaitable<std::optional<std::string>> shipped_gw_version_async(asio::thread_pool::executor_type blocking);
// probe_shipped_gw on `blocking`, awaited; a failed task gives none.
asio::awaitable<std::optional<std::string>> probe_shipped_gw_async(asio::thread_pool::executor_type blocking);

namespace detail {
// The last run of non-white-space characters of `text` (Unicode white space), or empty.
std::string_view last_word(std::string_view text);
// Tests only: the directory searched instead of the executable's (empty: the executable's).
void set_shipped_gw_dir_for_tests(std::filesystem::path dir);
// Tests only: forgets the cache and the failure time.
void reset_shipped_gw_cache_for_tests();
}  // namespace detail

}  // namespace palv
