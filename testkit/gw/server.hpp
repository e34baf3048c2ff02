#pragma once
// The stand-in gateway's protocol server: newline-delimited JSON requests, replies and
// notifications, with faults that a scenario file or the control socket injects.

#include "gw/options.hpp"

namespace palv::testkit::gw {

// Serves the connection on standard input and output, and every one <data dir>/gw.sock takes
// in, until the last of them ends. The caller holds the data directory's FolderLock. Returns
// the process exit code.
int serve_stdio(Settings& settings);

// Binds <data dir>/gw.sock and serves every connection with shared sessions. Returns the
// process exit code (1 when another daemon already answers on the socket, or another gateway
// serves the data directory).
int serve_socket(Settings& settings);

// Serves peers over the relays of --relay-url with shared sessions, printing the pairing
// string once registered. Returns the process exit code.
int serve_p2p(Settings& settings);

}  // namespace palv::testkit::gw
