/*
 * Brings the gw inside WSL to a running state and finds its socket. A probe decides the path: a gw
 * that answers is kept, a binary of another version is replaced, and a current one is only
 * started. Before an install, failures return at once; after it, they are collected in
 * finish_error so that the previous binary can be put back first. The release address, key and CA
 * file come from build definitions, and a missing definition stops the build.
 */
#include "hosts/provision.hpp"

#include <algorithm>
#include <cassert>
#include <cstdlib>

#include "core/text.hpp"
#include "hosts/wsl_runner.hpp"

#ifndef PALV_GW_RELEASE_ORIGIN
#error "PALV_GW_RELEASE_ORIGIN must be defined by the build"
#endif
#ifndef PALV_GW_UPDATE_PUBKEY
#error "PALV_GW_UPDATE_PUBKEY must be defined by the build"
#endif
#ifndef PALV_GW_RELEASE_CA_FILE
#error "PALV_GW_RELEASE_CA_FILE must be defined by the build"
#endif
#ifndef PALV_GW_RELEASE_STANDIN
#error "PALV_GW_RELEASE_STANDIN must be defined by the build"
#endif

namespace palv::hosts {
namespace {

constexpr std::string_view host_label = "WSL";

// Used both before and after an install. Failing to build the script, to run it or a non-zero exit
// is an error; values missing from the output are not, and callers must test the optional members
// of the result.
asio::awaitable<Result<HostProbe, HostError>> run_probe(const std::string& data_dir,
                                                        std::chrono::nanoseconds limit) {
  auto script = probe_script(data_dir);
  if (!script) co_return Err{std::move(script).error()};
  auto run = co_await run_wsl(std::move(script).value(), limit);
  if (!run) co_return Err{std::move(run).error()};
  if (run->status != 0) co_return Err{describe_wsl_error(run->stderr)};
  co_return parse_probe_output(run->stdout);
}

}  // namespace

std::string release_origin_of_build(std::string_view built_in, bool loopback_standin, const char* run_origin) {
  if (!loopback_standin || run_origin == nullptr) return std::string(built_in);
  // Only the loopback stand-in's own form: nothing else can be named to this client.
  const std::string_view origin(run_origin);
  constexpr std::string_view prefix = "https://127.0.0.1:";
  // The minimum keeps substr from throwing when the origin is shorter than the prefix. The port is
  // then empty and fails the test below.
  const std::string_view port = origin.substr(std::min(origin.size(), prefix.size()));
  // "8443" passes, while "8443/x", "0" and an empty port do not, so no path or user part can
  // follow the port.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string_view::npos && port != "0";
  return origin.starts_with(prefix) && digits ? std::string(origin) : std::string(built_in);
}

std::string gw_release_origin() {
  return release_origin_of_build(PALV_GW_RELEASE_ORIGIN, PALV_GW_RELEASE_STANDIN != 0,
                                 std::getenv("PALV_RELEASE_STANDIN_ORIGIN"));
}
std::string_view gw_update_pubkey() { return PALV_GW_UPDATE_PUBKEY; }
std::string_view gw_release_ca_file() { return PALV_GW_RELEASE_CA_FILE; }

// Origin O, version 1.2.3 and target T give "O/gw/v1.2.3/gw-daemon-T.tar.xz". The "v" is added
// here, so the version must come without one.
std::string gw_release_url(std::string_view origin, std::string_view version,
                           std::string_view target) {
  return std::string(origin) + "/gw/v" + std::string(version) + "/gw-daemon-" +
         std::string(target) + ".tar.xz";
}

asio::awaitable<Result<ProvisionOutcome, HostError>> provision_wsl(std::string wanted_version,
                                                                   ProvisionSettings settings) {
  assert(settings.runtime != nullptr);
  const std::string data_dir(default_gw_data_dir);

  // Probe.
  HostProbe probe;
  {
    auto probed = co_await run_probe(data_dir, settings.probe_limit);
    if (!probed) co_return Err{std::move(probed).error()};
    probe = std::move(probed).value();
  }
  if (!probe.uname_sm) {
    co_return Err{host_error("could not determine " + std::string(host_label) +
                             "'s platform (`uname -sm` produced no output)")};
  }
  const std::string uname(trim_white_space(*probe.uname_sm));

  const std::string bin_dir = data_dir + "/bin";
  const std::string gw_path = bin_dir + "/gw";
  const std::string wanted = normalize_gw_version(wanted_version);
  // Both sides are normalised before comparing. A probe without a version, as when no binary is
  // there, counts as not current and leads to an install.
  const bool current = probe.gw_version && normalize_gw_version(*probe.gw_version) == wanted;

  // Carries the first probe, so after an install it still describes the state found before it.
  ProvisionOutcome outcome{gw_path, data_dir, {}, probe, false};
  std::optional<HostError> finish_error;

  // Keep: a gw that answers stays as it is, whatever its version.
  if (probe.gw_live) {
    // Nothing has been changed on this path, so a failed wait returns its error directly, with
    // nothing to roll back.
    auto socket = co_await wait_gw_socket_wsl(gw_path, data_dir, settings.service);
    if (!socket) co_return Err{std::move(socket).error()};
    outcome.socket_path = std::move(socket).value();
    co_return outcome;
  }

  // Install when the binary is not current.
  if (!current) {
    // Asked only when an install is needed: a gw already current is started even on a platform
    // that has no release target.
    auto target = gw_target_for_uname(uname);
    if (!target) {
      co_return Err{
          host_error("no gw release for " + std::string(host_label) + "'s platform (`" + uname +
                     "`) \u2014 gw is published for macOS and Linux on x86_64 and arm64")};
    }
    const std::string archive_name = "gw-daemon-" + *target;
    const std::string url = gw_release_url(settings.release_origin, wanted, *target);
    // Refuse before downloading anything when the URL could not go into the script.
    if (!is_safe_script_value(url))
      co_return Err{unsafe_script_value_error("the release URL", url)};
    ReleaseDownloadOptions download = settings.download;
    download.archive_name = archive_name + ".tar.xz";
    download.version = wanted;
    auto digest = co_await download_gw_release(*settings.runtime, url, std::move(download));
    if (!digest) co_return Err{std::move(digest).error()};
    // The script gets the digest the download returned together with the same URL, so both steps
    // refer to one archive.
    auto script = install_script(bin_dir, url, digest.value(), archive_name);
    if (!script) co_return Err{std::move(script).error()};
    auto run = co_await run_wsl(std::move(script).value(), settings.install_limit);
    if (!run) co_return Err{std::move(run).error()};
    if (run->status != 0) {
      const InstallMessageValues values{
          std::string(host_label), url, wanted, *target, uname, bin_dir};
      // Known failures of the script get their own sentence built from these values; when none
      // fits, the error output is described in general terms.
      if (auto message = install_error_message(run->stdout, run->stderr, values)) {
        co_return Err{host_error(std::move(*message))};
      }
      co_return Err{describe_wsl_error(run->stderr)};
    }
    // Set before the second probe, because from here on a failure must reach the rollback at the
    // end.
    outcome.installed = true;
    // The signature binds the bytes, not the version: a validly signed older release served
    // at the wanted version's address must not stay installed (a downgrade).
    auto installed = co_await run_probe(data_dir, settings.probe_limit);
    if (!installed) {
      finish_error = std::move(installed).error();
    } else if (!installed->gw_version || normalize_gw_version(*installed->gw_version) != wanted) {
      // With 1.4.0 wanted and 1.3.9 reported, this error skips the start below and goes straight
      // to the rollback, so the wrong binary's service is not started here.
      finish_error = host_error("the gw downloaded from " + url + " reports version " +
                                installed->gw_version.value_or("none") + ", not " + wanted +
                                " \u2014 refusing to run another gw than the one this app needs");
    }
  }

  // Finish: start (restarting after an install) and wait for the socket.
  if (!finish_error) {
    // The installed flag asks for a restart, since a service still running from before would
    // otherwise go on with the old binary.
    auto started =
        co_await start_gw_service_wsl(gw_path, data_dir, outcome.installed, settings.service);
    if (!started) {
      finish_error = std::move(started).error();
    } else {
      auto socket = co_await wait_gw_socket_wsl(gw_path, data_dir, settings.service);
      if (!socket) {
        finish_error = std::move(socket).error();
      } else {
        outcome.socket_path = std::move(socket).value();
      }
    }
  }
  if (!finish_error) co_return outcome;
  // Without an install there is no replaced binary to restore, so the error goes out as it is.
  if (!outcome.installed) co_return Err{std::move(*finish_error)};

  // Roll back: put the previous binary back and start it again.
  auto script = rollback_script(gw_path);
  if (!script) co_return Err{std::move(*finish_error)};
  auto rollback = co_await run_wsl(std::move(script).value(), settings.rollback_limit);
  // When the rollback fails or does not confirm the restore, the caller still gets the first
  // error, with no claim that the previous gw is back.
  if (!rollback || !rollback_restored(rollback->stdout)) co_return Err{std::move(*finish_error)};
  auto restarted = co_await start_gw_service_wsl(gw_path, data_dir, true, settings.service);
  HostError error = std::move(*finish_error);
  // The added words depend only on whether the restart succeeded; either way the provisioning has
  // failed and the result stays an error.
  error.message += restarted
                       ? " (the previous gw was put back and its service started again)"
                       : " (the previous gw was put back, but its service did not start again)";
  co_return Err{std::move(error)};
}

}  // namespace palv::hosts
