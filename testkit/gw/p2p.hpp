#pragma once
// Serving the gateway protocol to peers over the relay (`gw p2p --enable --relay-url URL`):
// this gw's own endpoint key in <data dir>/p2p.key, a pairing token in <data dir>/p2p.token
// (or the scenario's auth.token), a registration on every relay, and one protocol connection
// of the server per authenticated peer connection.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

#include "gw/options.hpp"

namespace palv::testkit::gw {

// The seed of this gw's endpoint key in <data dir>/p2p.key, made when there is none yet.
std::optional<std::array<std::uint8_t, 32>> endpoint_seed(const std::string& data_dir, std::string& error);
// This gw's endpoint id (the key's public half, 64 hex digits), or "" with `error` set.
std::string endpoint_id(const std::string& data_dir, std::string& error);

// Starts the endpoint. Each accepted peer becomes one end of a socket pair handed to
// `add_connection` (the server reads and writes that descriptor). Once the endpoint is ready
// on every relay, the pairing string is printed on standard output as one line. False with
// `error` when the key or the relay URLs cannot be used.
bool start_p2p(asio::io_context& io, Settings& settings, std::function<void(int fd)> add_connection,
               std::string& error);

}  // namespace palv::testkit::gw
