#pragma once
// libsodium must be initialised once before its first use; any thread.

namespace palv::p2p {

void ensure_sodium();

}  // namespace palv::p2p
