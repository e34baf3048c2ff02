/*
 * Runs an encrypted echo through two forked processes joined by loopback TCP. The constructor
 * opens a listening socket, forks the relay, connects to it, then makes a key and forks the peer,
 * which becomes the relay's second link. Both ends swap stream headers, after which round_trip
 * sends one record and waits for its echo. The stream states move on with each record, so both
 * ends must seal and open in the same order.
 */
#include "secretstream_relay_floor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace palv::bench {
namespace {

// The children are forked from a process with threads: they make only system calls and
// libsodium's stream calls, which do not allocate.
constexpr std::size_t max_plain = 16 * 1024;
constexpr std::size_t max_cipher = max_plain + crypto_secretstream_xchacha20poly1305_ABYTES;
using Header = std::array<unsigned char, crypto_secretstream_xchacha20poly1305_HEADERBYTES>;
using Key = std::array<unsigned char, crypto_secretstream_xchacha20poly1305_KEYBYTES>;

bool write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A stream socket keeps no record borders, so this loops until exactly `size` bytes are in; the
// end of the stream counts as failure, even midway.
bool read_all(int fd, unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A record: [4-byte big-endian length][ciphertext].
bool send_record(int fd, crypto_secretstream_xchacha20poly1305_state& tx, const unsigned char* plain, std::size_t size) {
  // Tested before sealing, so a refused text leaves `tx` where it was and the next record still
  // opens.
  if (size > max_plain) return false;
  std::array<unsigned char, 4 + max_cipher> record;
  unsigned long long sealed = 0;
  crypto_secretstream_xchacha20poly1305_push(&tx, record.data() + 4, &sealed, plain, size, nullptr, 0,
                                             crypto_secretstream_xchacha20poly1305_TAG_MESSAGE);
  // The length counts the ciphertext, which is the text plus 17 bytes: a 5-byte text gives 22, and
  // 26 bytes go out with the prefix.
  const std::uint32_t length = htonl(static_cast<std::uint32_t>(sealed));
  std::memcpy(record.data(), &length, 4);
  return write_all(fd, record.data(), 4 + sealed);
}

// The next record opened into `plain` (max_plain bytes); its size, or -1.
long receive_record(int fd, crypto_secretstream_xchacha20poly1305_state& rx, unsigned char* plain) {
  std::uint32_t length = 0;
  if (!read_all(fd, reinterpret_cast<unsigned char*>(&length), 4)) return -1;
  length = ntohl(length);
  // Bounds the read into `sealed` and, since the text is 17 bytes shorter, the write into `plain`.
  // A length of exactly 17 is an empty text and passes.
  if (length < crypto_secretstream_xchacha20poly1305_ABYTES || length > max_cipher) return -1;
  std::array<unsigned char, max_cipher> sealed;
  if (!read_all(fd, sealed.data(), length)) return -1;
  unsigned long long size = 0;
  unsigned char tag = 0;
  if (crypto_secretstream_xchacha20poly1305_pull(&rx, plain, &size, &tag, sealed.data(), length, nullptr, 0) != 0) return -1;
  return static_cast<long>(size);
}

// Each side sends the header of its sealing stream and opens the other's.
bool open_streams(int fd, const Key& key, crypto_secretstream_xchacha20poly1305_state& tx,
                  crypto_secretstream_xchacha20poly1305_state& rx) {
  Header mine{}, theirs{};
  crypto_secretstream_xchacha20poly1305_init_push(&tx, mine.data(), key.data());
  // Both ends write before they read; a header is 24 bytes and fits the socket's buffer, so
  // neither blocks the other. The directions share the key but have different headers.
  if (!write_all(fd, mine.data(), mine.size()) || !read_all(fd, theirs.data(), theirs.size())) return false;
  return crypto_secretstream_xchacha20poly1305_init_pull(&rx, theirs.data(), key.data()) == 0;
}

// Without this, Nagle's algorithm could hold back a small write until earlier data is
// acknowledged, and that wait would count in the round trip.
void no_delay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  no_delay(fd);
  return fd;
}

// The relay: takes two links and copies bytes between them until one ends.
[[noreturn]] void run_relay(int listener) {
  const int a = ::accept(listener, nullptr, nullptr);
  const int b = ::accept(listener, nullptr, nullptr);
  // _exit skips the exit handlers and stdio buffers copied from the parent, which belong to the
  // parent alone.
  if (a < 0 || b < 0) ::_exit(1);
  no_delay(a);
  no_delay(b);
  std::array<unsigned char, 64 * 1024> buffer;
  pollfd links[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(links, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ::_exit(1);
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up too: read then gives the remaining bytes or the end.
      // Exiting closes both links, so the other side sees the end as well.
      if (links[i].revents == 0) continue;
      const ssize_t n = ::read(links[i].fd, buffer.data(), buffer.size());
      if (n <= 0 || !write_all(links[1 - i].fd, buffer.data(), static_cast<std::size_t>(n))) ::_exit(0);
    }
  }
}

// The peer: opens each record and sends its text back sealed.
[[noreturn]] void run_peer(std::uint16_t port, const Key& key) {
  const int fd = connect_to(port);
  crypto_secretstream_xchacha20poly1305_state tx{}, rx{};
  if (fd < 0 || !open_streams(fd, key, tx, rx)) ::_exit(1);
  std::array<unsigned char, max_plain> plain;
  for (;;) {
    const long size = receive_record(fd, rx, plain.data());
    if (size < 0 || !send_record(fd, tx, plain.data(), static_cast<std::size_t>(size))) ::_exit(0);
  }
}

}  // namespace

SecretstreamRelayFloor::SecretstreamRelayFloor() {
  if (sodium_init() < 0) return;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return;
  // The port stays 0, so the system picks a free one, and getsockname reads it back for the two
  // connects.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t at_size = sizeof at;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 2) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &at_size) != 0) {
    ::close(listener);
    return;
  }
  const std::uint16_t port = ntohs(at.sin_port);
  // The relay has its own copy of the listening socket, so the peer can still connect after this
  // side closes its copy.
  relay_ = ::fork();
  if (relay_ == 0) run_relay(listener);
  // This side's link is the relay's first; the peer's, made after it, its second.
  link_ = relay_ > 0 ? connect_to(port) : -1;
  ::close(listener);
  if (link_ < 0) return;
  // Made after the relay's fork, so the relay has no key and only passes on ciphertext; the peer's
  // fork below copies it.
  Key key{};
  crypto_secretstream_xchacha20poly1305_keygen(key.data());
  peer_ = ::fork();
  if (peer_ == 0) {
    ::close(link_);  // the relay's link to this side ends with this side's close
    run_peer(port, key);
  }
  ok_ = peer_ > 0 && open_streams(link_, key, tx_, rx_);
}

SecretstreamRelayFloor::~SecretstreamRelayFloor() {
  if (link_ >= 0) ::close(link_);
  for (const pid_t child : {relay_, peer_}) {
    // kill with -1 would signal every process it may reach, so a fork that failed or never ran
    // must be passed over.
    if (child <= 0) continue;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
}

bool SecretstreamRelayFloor::round_trip(std::string_view text) {
  if (!ok_) return false;
  std::array<unsigned char, max_plain> echo;
  if (!send_record(link_, tx_, reinterpret_cast<const unsigned char*>(text.data()), text.size())) return false;
  const long size = receive_record(link_, rx_, echo.data());
  // A failed receive gives -1, which equals no text size, so memcmp runs only over bytes that were
  // written to `echo`.
  return size == static_cast<long>(text.size()) && std::memcmp(echo.data(), text.data(), text.size()) == 0;
}

}  // namespace palv::bench
