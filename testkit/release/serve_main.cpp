// release-standin: the loopback gw release server of the default run. Serves the stand-in gw
// as the release of one version for one target, signed with the developer build's key, over
// HTTPS with the build's certificate, on 127.0.0.1, until SIGINT or SIGTERM. It listens on a
// port of its own (ephemeral unless --port names one) and says where on its first line:
// "release-standin: serving https://127.0.0.1:PORT/gw/vV/gw-daemon-T.tar.xz".
//
//   release-standin [--port N] [--tls-dir DIR] [--secret-key FILE] [--public-key FILE]
//                   [--gw FILE] [--version V] [--target T]

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gateway/standins.hpp"
#include "release/release_standin.hpp"
#include "support/stop_signals.hpp"

int main(int argc, char** argv) {
  std::string port = "0";
  std::string tls_dir = PALV_RELEASE_STANDIN_DEFAULT_TLS_DIR;
  std::string secret_key = PALV_RELEASE_STANDIN_DEFAULT_SECRET_KEY;
  std::string public_key = PALV_RELEASE_STANDIN_DEFAULT_PUBLIC_KEY;
  std::string gw = palv::testkit::standin_gw_path();
  std::string version = palv::testkit::standin_gw_version();
  std::string target = "x86_64-unknown-linux-musl";
  const std::vector<std::pair<std::string, std::string*>> flags = {{"--port", &port},
                                                                   {"--tls-dir", &tls_dir},
                                                                   {"--secret-key", &secret_key},
                                                                   {"--public-key", &public_key},
                                                                   {"--gw", &gw},
                                                                   {"--version", &version},
                                                                   {"--target", &target}};
  for (int i = 1; i < argc; ++i) {
    bool known = false;
    for (const auto& [name, value] : flags) {
      if (argv[i] == name && i + 1 < argc) {
        *value = argv[++i];
        known = true;
      }
    }
    if (!known) {
      std::fprintf(stderr, "release-standin: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (tls_dir.empty() || secret_key.empty()) {
    std::fprintf(
        stderr,
        "release-standin: this build has its own release key and origin; nothing to serve\n");
    return 2;
  }

  const palv::testkit::StopSignals stop;

  palv::testkit::ReleaseStandInOptions options;
  options.port = static_cast<std::uint16_t>(std::strtoul(port.c_str(), nullptr, 10));
  options.tls = palv::testkit::StandInTls{tls_dir + "/cert.pem", tls_dir + "/key.pem"};
  options.secret_key_file = secret_key;
  options.public_key_file = public_key;
  auto server = palv::testkit::ReleaseStandIn::start(options);
  if (!server) {
    std::fprintf(stderr, "release-standin: %s\n", server.error().c_str());
    return 1;
  }
  if (auto published = server.value()->publish(version, target, gw); !published) {
    std::fprintf(stderr, "release-standin: %s\n", published.error().c_str());
    return 1;
  }
  std::printf("release-standin: serving %s\n",
              server.value()->archive_url(version, target).c_str());
  std::fflush(stdout);
  stop.wait();
  server.value()->http().stop();
  return 0;
}
