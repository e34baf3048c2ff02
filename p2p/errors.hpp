#pragma once
// Error codes of the peer-to-peer streams; their messages are the texts callers show.

#include <system_error>

namespace palv::p2p {

enum class errc {
  record_too_large = 1,  // the peer announced a record above the limit
  record_corrupt,        // a record that does not decrypt or authenticate
  connection_lost,       // the peer went away without ending its stream
  stream_finished,       // a write after this side ended its stream
};

const std::error_category& p2p_category() noexcept;
std::error_code make_error_code(errc e) noexcept;

}  // namespace palv::p2p

template <>
struct std::is_error_code_enum<palv::p2p::errc> : std::true_type {};
