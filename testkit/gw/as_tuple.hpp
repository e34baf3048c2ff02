#pragma once
// The completion token of the stand-in's awaited operations: the error code comes back with the
// result instead of being thrown.

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace palv::testkit::gw {

inline constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace palv::testkit::gw
