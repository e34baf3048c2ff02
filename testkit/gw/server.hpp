#pragma once
// The stand-in gateway's protocol server: newline-delimited JSON requests, replies and
// notifications, with faults that a scenario file or the control socket injects.

#include "gw/options.hpp"

namespace palv::testkit::gw {

// Serves one connection on standard input and output until the input ends. Returns the
// process exit code.
int serve_stdio(Settings& settings);

// Binds <data dir>/gw.sock and serves every connection with shared sessions. Returns the
// process exit code (1 when another daemon already answers on the socket).
int serve_socket(Settings& settings);

// Serves peers over the relays of --relay-url with shared sessions, printing the pairing
// string once registered. Returns the process exit code.
int serve_p2p(Settings& settings);

}  // namespace palv::testkit::gw
