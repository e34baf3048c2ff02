#pragma once
// The floor under a request over the relay road: the request sealed with libsodium's
// secretstream, sent over loopback TCP to a relay process that copies bytes between its two
// links, opened by a peer process at the other end, sealed again and sent back the same way, and
// opened here. No protocol, no actor, no JSON: what any relayed, encrypted round trip costs.

#include <sodium.h>
#include <sys/types.h>

#include <string_view>

namespace palv::bench {

class SecretstreamRelayFloor {
 public:
  // Starts the relay's process and the peer's, and opens the stream both ways.
  SecretstreamRelayFloor();
  ~SecretstreamRelayFloor();
  SecretstreamRelayFloor(const SecretstreamRelayFloor&) = delete;
  SecretstreamRelayFloor& operator=(const SecretstreamRelayFloor&) = delete;

  bool ok() const noexcept { return ok_; }
  // `text` to the peer and its echo back; false when a record was lost or did not open.
  bool round_trip(std::string_view text);

 private:
  int link_ = -1;
  pid_t relay_ = -1;
  pid_t peer_ = -1;
  crypto_secretstream_xchacha20poly1305_state tx_{};
  crypto_secretstream_xchacha20poly1305_state rx_{};
  bool ok_ = false;
};

}  // namespace palv::bench
