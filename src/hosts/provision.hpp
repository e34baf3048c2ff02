#pragma once
// provision_wsl: makes sure a gw of the wanted version is installed and serving inside WSL.
// Probe; keep a gw that answers, start a current one that does not, or download and verify a
// signed release on this side, install it inside WSL pinned to its digest, start it (with a
// restart) and wait for its socket, putting the previous binary back when the new one does
// not come up. Steps run one after another in the caller's task; no state between calls.

#include <asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "hosts/host_error.hpp"
#include "hosts/release.hpp"
#include "hosts/scripts.hpp"
#include "hosts/service.hpp"

namespace palv {
class Runtime;
}

namespace palv::hosts {

struct ProvisionOutcome {
  std::string gw_path;      // "{data_dir}/bin/gw" as written into the scripts
  std::string data_dir;     // as written into the scripts ($HOME not expanded)
  std::string socket_path;  // as the socket wait's shell printed it ($HOME expanded)
  HostProbe probe;
  bool installed = false;  // a new binary was placed during this call
};

// The build's release settings: the https origin of the update server, the minisign key every
// release must be signed with, and (developer builds with a loopback release server only) the
// certificate file to trust for it, empty meaning the system's store. A developer build's
// release server is the loopback stand-in, on a port each run binds: its origin comes from
// PALV_RELEASE_STANDIN_ORIGIN ("https://127.0.0.1:PORT"; any other value is ignored).
std::string gw_release_origin();
// The choice gw_release_origin makes: `run_origin` (the variable's value, or null) replaces
// `built_in` only in a build whose release server is the loopback stand-in.
std::string release_origin_of_build(std::string_view built_in, bool loopback_standin, const char* run_origin);
std::string_view gw_update_pubkey();
std::string_view gw_release_ca_file();

struct ProvisionSettings {
  Runtime* runtime = nullptr;  // runs the downloads; required
  std::string release_origin{gw_release_origin()};
  ReleaseDownloadOptions download{.update_pubkey = std::string(gw_update_pubkey()),
                                  .ca_file = std::string(gw_release_ca_file())};
  std::chrono::nanoseconds probe_limit = std::chrono::seconds(20);
  std::chrono::nanoseconds install_limit = std::chrono::seconds(300);
  std::chrono::nanoseconds rollback_limit = std::chrono::seconds(20);
  ServiceTimings service{};
};

// origin + "/gw/v" + version + "/gw-daemon-" + target + ".tar.xz"
std::string gw_release_url(std::string_view origin, std::string_view version,
                           std::string_view target);

// Errors are HostErrors: the runner's and the steps' unchanged, or this routine's own texts
// ("could not determine WSL's platform ...", "no gw release for WSL's platform ...", install
// failure texts, the finish error with the rollback's note in parentheses).
asio::awaitable<Result<ProvisionOutcome, HostError>> provision_wsl(std::string wanted_version,
                                                                   ProvisionSettings settings);

}  // namespace palv::hosts
