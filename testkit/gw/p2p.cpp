/*
 * Connects peers that arrive through relays to a server that works on plain descriptors. start_p2p
 * prepares the key, the token and the pairing string, binds the endpoint and starts accept_loop.
 * For each connection that loop gives the server one end of a socket pair and runs two coroutines
 * on the other end, one for each direction. The key seed is kept in the data directory, so the
 * endpoint id stays the same from one start to the next.
 */
#include "gw/p2p.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/base64.hpp"
#include "core/url.hpp"
#include "p2p/endpoint.hpp"

namespace palv::testkit::gw {
namespace {

constexpr std::string_view alpn = "palvenor-gw/1";

// A missing file reads as an empty string, which endpoint_seed and start_p2p both take as the sign
// to make a new value.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return trim(text.str());
}

// The mode is given at creation, so a new file is not readable by others even for a moment, as it
// would be with a later chmod. A short write counts as failure.
bool write_private(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Writes two digits per byte, high half first, so 0x3f becomes "3f" and 32 bytes give the 64
// digits that seed_from_hex asks for.
std::string urandom_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  urandom.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Byte i comes from the two characters at offset 2 * i: in a text starting "0aff", byte 0 is 10
// and byte 1 is 255. The width in %2x keeps each read from running into the next pair.
std::optional<std::array<std::uint8_t, 32>> seed_from_hex(const std::string& text) {
  if (text.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned value = 0;
    if (std::sscanf(text.c_str() + 2 * i, "%2x", &value) != 1) return std::nullopt;
    seed[i] = static_cast<std::uint8_t>(value);
  }
  return seed;
}

// Copies one way between the peer's stream and the server's end of the socket pair.
asio::awaitable<void> peer_to_server(p2p::RecvStream from, std::shared_ptr<asio::posix::stream_descriptor> to) {
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    std::error_code ec;
    const std::size_t n = co_await from.read_some(asio::buffer(buffer), ec);
    // The bytes are passed on before `ec` is looked at, so data delivered together with an error
    // or the end of the stream still reaches the server.
    if (n > 0) {
      std::error_code write_ec;
      co_await asio::async_write(*to, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, write_ec));
      if (write_ec) break;
    }
    // The shutdown after the loop closes only the sending half: the server sees the end of its
    // input but can still send its remaining output through server_to_peer.
    if (ec) break;
  }
  ::shutdown(to->native_handle(), SHUT_WR);
}

asio::awaitable<void> server_to_peer(std::shared_ptr<asio::posix::stream_descriptor> from, p2p::SendStream to) {
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    std::error_code ec;
    const std::size_t n = co_await from->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    std::size_t done = 0;
    // write_some may take less than it is offered. With n = 1000 and 400 taken, the next call
    // offers the 600 bytes from offset 400.
    while (done < n) {
      std::error_code write_ec;
      done += co_await to.write_some(asio::buffer(buffer.data() + done, n - done), write_ec);
      if (write_ec) {
        to.close();
        co_return;
      }
    }
    if (ec) break;
  }
  std::error_code ignored;
  co_await to.finish(ignored);
}

// The endpoint, the callback and the path are taken by value because start_p2p returns while this
// coroutine still runs. `io` is only a reference and must outlive it. The loop ends when accept
// yields nothing; a connection that gets no stream or socket pair is skipped.
asio::awaitable<void> accept_loop(asio::io_context& io, p2p::Endpoint endpoint, std::function<void(int)> add,
                                  std::string data_dir) {
  for (;;) {
    auto conn = co_await endpoint.accept();
    if (!conn) co_return;
    // This side opens the stream, not the peer. `first` is the sending half and `second` the
    // receiving half.
    auto stream = conn->open_bi();
    if (!stream) continue;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) continue;
    log_line(data_dir, "p2p: connection from " + p2p::node_id_text(conn->remote_id()));
    add(pair[0]);
    // Both copying coroutines share this end, so its descriptor is closed only when the last of
    // them has finished.
    auto ours = std::make_shared<asio::posix::stream_descriptor>(io, pair[1]);
    asio::co_spawn(io, peer_to_server(std::move(stream->second), ours), asio::detached);
    asio::co_spawn(io, server_to_peer(ours, std::move(stream->first)), asio::detached);
  }
}

}  // namespace

// A missing key file and one whose text is not a valid seed are treated alike: a new key is
// written, and with it comes a new endpoint id. The seed is then read back from the file, so the
// result is what the next start will find.
std::optional<std::array<std::uint8_t, 32>> endpoint_seed(const std::string& data_dir, std::string& error) {
  const std::string key_path = data_dir + "/p2p.key";
  auto seed = seed_from_hex(read_file(key_path));
  if (!seed) {
    if (!write_private(key_path, urandom_hex(32))) {
      error = "cannot write " + key_path;
      return std::nullopt;
    }
    seed = seed_from_hex(read_file(key_path));
  }
  if (!seed) error = "cannot read " + key_path;
  return seed;
}

// Goes through endpoint_seed, so asking for the id already creates the key when there is none.
std::string endpoint_id(const std::string& data_dir, std::string& error) {
  auto seed = endpoint_seed(data_dir, error);
  return seed ? p2p::node_id_text(p2p::SecretKey::from_seed(*seed).public_key()) : std::string();
}

// The relay URLs are checked first, so a bad one returns before any key or token file is touched.
// On the way, settings.pairing_token and settings.pairing are filled in for the caller, even if
// the bind then fails.
bool start_p2p(asio::io_context& io, Settings& settings, std::function<void(int fd)> add_connection,
               std::string& error) {
  if (settings.relay_urls.empty()) {
    error = "p2p needs at least one --relay-url";
    return false;
  }
  std::vector<p2p::RelayMapEntry> relays;
  json relay_texts = json::array();
  for (const auto& text : settings.relay_urls) {
    auto url = Url::parse(text);
    if (!url) {
      error = "bad relay url `" + text + "`";
      return false;
    }
    relay_texts.push_back(url->href());
    relays.push_back(p2p::RelayMapEntry{*url, 7842});
  }
  auto seed = endpoint_seed(settings.data_dir, error);
  if (!seed) return false;
  json auth = member_object(settings.scenario, "auth");
  // A token in the scenario wins and is not stored. Otherwise the token file is reused, and 32 new
  // hex digits are made only when it is missing or empty.
  if (auto t = auth.find("token"); t != auth.end() && t->is_string()) {
    settings.pairing_token = t->get<std::string>();
  } else {
    const std::string token_path = settings.data_dir + "/p2p.token";
    std::string token = read_file(token_path);
    if (token.empty()) {
      token = urandom_hex(16);
      write_private(token_path, token);
    }
    settings.pairing_token = token;
  }
  const auto key = p2p::SecretKey::from_seed(*seed);
  const std::string id = p2p::node_id_text(key.public_key());
  // One string holds all that a peer needs to connect. The URL-safe alphabet without padding keeps
  // '+', '/' and '=' out of the encoded part.
  const std::string payload = json{{"id", id}, {"relays", relay_texts}, {"token", *settings.pairing_token}}.dump();
  const std::string pairing = "palvenorp2p1:" + base64_encode(payload, base64_url_safe_no_pad);
  settings.pairing = pairing;

  // Shared with the event callback, which is still called after this function has returned. As a
  // set it counts a relay once, however often that relay reports.
  auto ready = std::make_shared<std::set<std::string>>();
  // Taken before `relays` is moved into the options below.
  const std::size_t wanted = relays.size();
  const std::string data_dir = settings.data_dir;
  auto bound = p2p::Endpoint::bind(
      io.get_executor(),
      p2p::EndpointOptions{.secret_key = key,
                           .relays = std::move(relays),
                           .alpns = {std::string(alpn)},
                           .on_event = [ready, wanted, pairing, data_dir](const std::string& note) {
                             log_line(data_dir, "p2p: " + note);
                             if (!note.starts_with("ready on relay ")) return;
                             // Read before the insert, so the line is printed once. With two
                             // relays the first report leaves the size at 1; the second finds 1 <
                             // 2, then 2 == 2, and prints; a later reconnect finds 2 < 2 false.
                             const bool first_time = ready->size() < wanted;
                             // 15 is the length of "ready on relay ", so what remains names the
                             // relay.
                             ready->insert(note.substr(15));
                             if (first_time && ready->size() == wanted) {
                               std::fputs((pairing + "\n").c_str(), stdout);
                               // Standard output is buffered when it is a pipe, and a program
                               // waiting for this line would not see it without the flush.
                               std::fflush(stdout);
                             }
                           }});
  if (!bound) {
    error = bound.error();
    return false;
  }
  log_line(data_dir, "p2p: endpoint " + id);
  asio::co_spawn(io, accept_loop(io, *bound, std::move(add_connection), data_dir), asio::detached);
  return true;
}

}  // namespace palv::testkit::gw
