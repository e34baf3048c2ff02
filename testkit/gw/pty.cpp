// Terminals: `pty.attach` (a kept session, re-attachable by chat or, without one, by folder),
// `pty.open` (a terminal that lives as long as its connection) and `pty.end`. Each session is
// a real pseudo-terminal running /bin/sh in a process group of its own. After the reply the
// connection carries frames: a kind byte, a 32-bit big-endian length, the payload.
#include "gw/methods.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "gw/as_tuple.hpp"

// g++ 12 takes asio's recycling allocator of coroutine frames for a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace palv::testkit::gw {

namespace {

constexpr std::uint8_t kind_data = 0;
constexpr std::uint8_t kind_resize = 1;
constexpr std::uint8_t kind_exit = 2;
constexpr std::uint8_t kind_restore = 4;
constexpr std::uint8_t kind_ready = 5;
constexpr std::size_t max_frame_payload = 1u << 20;    // a longer frame ends the stream
constexpr std::size_t screen_keep_bytes = 64u << 10;   // output replayed on a re-attach
constexpr std::size_t pty_read_chunk_bytes = 16u << 10;
constexpr auto hangup_grace = std::chrono::milliseconds(500);

std::string frame(std::uint8_t kind, std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(kind), static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff),
                  static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
  out.append(payload);
  return out;
}

std::string size_bytes(std::uint16_t cols, std::uint16_t rows) {
  return {static_cast<char>(cols >> 8), static_cast<char>(cols & 0xff), static_cast<char>(rows >> 8),
          static_cast<char>(rows & 0xff)};
}

std::uint16_t clamp_size(const json& params, const char* key, std::uint16_t fallback) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_number_unsigned()) return fallback;
  auto v = it->get<std::uint64_t>();
  return v == 0 || v > 0xffff ? fallback : static_cast<std::uint16_t>(v);
}

// Sends `sig` to every process of the session that `leader` leads: the shell, its process
// group, and the jobs it put in groups of their own. A process that left the session (setsid)
// is not the terminal's any more and is left alone.
void signal_session(pid_t leader, int sig) {
  ::kill(-leader, sig);
  ::kill(leader, sig);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == leader) continue;
    std::FILE* f = std::fopen(("/proc/" + std::string(entry->d_name) + "/stat").c_str(), "r");
    if (f == nullptr) continue;
    char line[1024];
    const std::size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = '\0';
    // "pid (comm) state ppid pgrp session ...": comm may hold anything, so count from its end.
    const char* after = std::strrchr(line, ')');
    if (after == nullptr) continue;
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (std::sscanf(after + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) == 4 && session == leader) {
      ::kill(static_cast<pid_t>(pid), sig);
    }
  }
  ::closedir(proc);
}

struct PtySession;

// One connection attached to a session: it reads the client's frames.
struct Attachment final : RawPeer {
  Gateway& gw;
  std::weak_ptr<PtySession> session;
  int connection;
  std::uint64_t id;
  std::string pending;
  Attachment(Gateway& g, std::weak_ptr<PtySession> s, int c, std::uint64_t i)
      : gw(g), session(std::move(s)), connection(c), id(i) {}
  void on_bytes(std::string_view bytes) override;
  void on_end() override;
};

struct PtySession : std::enable_shared_from_this<PtySession> {
  Gateway& gw;
  std::string id;
  std::optional<std::string> chat;
  std::string cwd;
  bool kept = true;  // pty.attach; pty.open sessions end with their connection
  pid_t pid = -1;
  asio::posix::stream_descriptor master;
  std::uint16_t cols = 80, rows = 24;
  std::string screen;  // the newest output, replayed on a re-attach
  std::deque<std::string> to_write;
  bool writing = false;
  bool ended = false;
  std::shared_ptr<Attachment> attached;

  PtySession(Gateway& g, int fd) : gw(g), master(g.io(), fd) {}

  void send(std::uint8_t kind, std::string_view payload) {
    if (attached) gw.link().write_raw(attached->connection, frame(kind, payload));
  }

  void resize(std::uint16_t c, std::uint16_t r) {
    cols = c;
    rows = r;
    winsize ws{};
    ws.ws_col = c;
    ws.ws_row = r;
    ::ioctl(master.native_handle(), TIOCSWINSZ, &ws);
  }

  void write_input(std::string bytes) {
    if (ended) return;
    to_write.push_back(std::move(bytes));
    if (writing) return;
    writing = true;
    co_spawn(gw.io(), write_loop(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<PtySession> self) {
    while (!self->to_write.empty() && !self->ended) {
      std::string bytes = std::move(self->to_write.front());
      self->to_write.pop_front();
      auto [ec, n] = co_await asio::async_write(self->master, asio::buffer(bytes), as_tuple);
      if (ec) break;
    }
    self->writing = false;
  }

  // Ends the shell and everything it started in its session: a hang-up, then a kill.
  void hang_up() {
    if (pid <= 0 || ended) return;
    signal_session(pid, SIGHUP);
    auto timer = std::make_shared<asio::steady_timer>(gw.io(), hangup_grace);
    timer->async_wait([timer, pid = pid, weak = weak_from_this()](const asio::error_code&) {
      auto self = weak.lock();
      if (self && !self->ended) signal_session(pid, SIGKILL);
    });
  }
};

// The sessions of this gateway process, shared by every connection.
struct PtyRegistry {
  std::map<std::string, std::shared_ptr<PtySession>> sessions;
  std::uint64_t next_session = 1;
  std::uint64_t next_attachment = 1;
};

PtyRegistry& registry() {
  static PtyRegistry r;
  return r;
}

void end_session(PtySession& s, std::uint32_t code) {
  if (s.ended) return;
  s.ended = true;
  s.send(kind_exit, std::string{static_cast<char>(code >> 24), static_cast<char>((code >> 16) & 0xff),
                                static_cast<char>((code >> 8) & 0xff), static_cast<char>(code & 0xff)});
  s.attached.reset();
  asio::error_code ignored;
  s.master.close(ignored);
  registry().sessions.erase(s.id);
}

asio::awaitable<void> output_loop(std::shared_ptr<PtySession> s) {
  std::vector<char> buffer(pty_read_chunk_bytes);
  for (;;) {
    auto [ec, n] = co_await s->master.async_read_some(asio::buffer(buffer), as_tuple);
    if (ec) break;  // EIO once the shell and its children have let go of the terminal
    std::string_view bytes(buffer.data(), n);
    s->screen.append(bytes);
    if (s->screen.size() > screen_keep_bytes) s->screen.erase(0, s->screen.size() - screen_keep_bytes);
    s->send(kind_data, bytes);
  }
  if (s->ended) co_return;
  int status = 0;
  signal_session(s->pid, SIGHUP);
  std::uint32_t code = 0;
  for (int tries = 0; tries < 200; ++tries) {
    pid_t done = ::waitpid(s->pid, &status, WNOHANG);
    if (done == s->pid) {
      code = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status))
                               : 128u + static_cast<std::uint32_t>(WTERMSIG(status));
      break;
    }
    asio::steady_timer pause(s->gw.io(), std::chrono::milliseconds(10));
    co_await pause.async_wait(as_tuple);
  }
  end_session(*s, code);
}

void Attachment::on_bytes(std::string_view bytes) {
  pending.append(bytes);
  std::size_t at = 0;
  while (pending.size() - at >= 5) {
    const auto* h = reinterpret_cast<const unsigned char*>(pending.data() + at);
    const std::size_t n = (std::size_t{h[1]} << 24) | (std::size_t{h[2]} << 16) | (std::size_t{h[3]} << 8) | h[4];
    if (n > max_frame_payload) {
      log_line(gw.data_dir(), "terminal frame of " + std::to_string(n) + " bytes; closing the stream");
      gw.link().close_connection(connection);
      return;
    }
    if (pending.size() - at < 5 + n) break;
    std::string payload = pending.substr(at + 5, n);
    const std::uint8_t kind = h[0];
    at += 5 + n;
    auto s = session.lock();
    if (!s || s->attached.get() != this) continue;
    if (kind == kind_data) {
      s->write_input(std::move(payload));
    } else if (kind == kind_resize && payload.size() == 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
      s->resize(static_cast<std::uint16_t>((p[0] << 8) | p[1]), static_cast<std::uint16_t>((p[2] << 8) | p[3]));
    }
  }
  pending.erase(0, at);
}

void Attachment::on_end() {
  auto s = session.lock();
  if (!s || s->attached.get() != this) return;
  s->attached.reset();
  if (!s->kept) s->hang_up();
}

std::shared_ptr<PtySession> spawn_shell(Gateway& gw, const std::string& cwd, std::uint16_t cols, std::uint16_t rows) {
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  int master = -1;
  const std::string data_dir = gw.data_dir();
  // Until it execs, the child runs this process's signal handlers, and they write to the
  // pipe this process's own loop reads: a hang-up sent to a shell not started yet would read
  // here as a SIGHUP to the gateway, which then ends. So every signal stays blocked across the
  // fork, and the child unblocks them only once each caught one is back at its default action.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) ::signal(sig, SIG_DFL);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // The child is a session leader with the terminal as its own (forkpty's login_tty).
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    if (::chdir(cwd.c_str()) != 0) (void)::chdir("/");
    ::setenv("TERM", "xterm-256color", 1);
    ::setenv("GW_DATA_DIR", data_dir.c_str(), 1);
    ::signal(SIGPIPE, SIG_DFL);
    ::execl("/bin/sh", "sh", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) throw failure(code_failed, std::string("could not open a terminal: ") + std::strerror(fork_errno));
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  auto s = std::make_shared<PtySession>(gw, master);
  s->pid = pid;
  s->cols = cols;
  s->rows = rows;
  s->cwd = cwd;
  s->id = "pty-" + std::to_string(registry().next_session++);
  registry().sessions[s->id] = s;
  co_spawn(gw.io(), output_loop(s), asio::detached);
  return s;
}

// Attaches `connection` to `s` once the reply is queued; a previous attachment is closed.
void attach_after_reply(Call& call, const std::shared_ptr<PtySession>& s, std::uint64_t attachment_id, bool replay) {
  Gateway& gw = call.gw;
  const int connection = call.connection;
  call.after = [&gw, s, connection, attachment_id, replay] {
    if (s->attached) gw.link().close_connection(s->attached->connection);
    auto a = std::make_shared<Attachment>(gw, s, connection, attachment_id);
    s->attached = a;
    if (replay) {
      s->send(kind_restore, size_bytes(s->cols, s->rows));
      if (!s->screen.empty()) s->send(kind_data, s->screen);
    }
    s->send(kind_ready, {});
    gw.link().take_over(connection, a);
  };
}

// The folder asked for; else the chat's own folder, for a chat's terminal (the root once that
// folder is gone); else the root.
std::string folder_for(Gateway& gw, const json& params) {
  if (auto it = params.find("cwd"); it != params.end() && it->is_string() && !it->get<std::string>().empty()) {
    return resolve_in_root(gw, it->get<std::string>());
  }
  if (const Session* chat = gw.find(text_member(params, "chat")); chat != nullptr && !chat_folder(*chat).empty()) {
    try {
      return resolve_in_root(gw, chat_folder(*chat));
    } catch (const Failure&) {
    }
  }
  return gw.workspace_root();
}

}  // namespace

bool takes_over_connection(std::string_view method) { return method == "pty.attach" || method == "pty.open"; }

namespace pty_methods {

asio::awaitable<json> attach(Call& call) {
  const json& p = call.params;
  std::optional<std::string> chat;
  if (auto it = p.find("chat"); it != p.end() && it->is_string()) chat = it->get<std::string>();
  const std::string cwd = folder_for(call.gw, p);
  const std::uint16_t cols = clamp_size(p, "cols", 80), rows = clamp_size(p, "rows", 24);

  std::shared_ptr<PtySession> s;
  for (auto& [id, candidate] : registry().sessions) {
    if (!candidate->kept || candidate->ended) continue;
    if (chat ? candidate->chat == chat : (!candidate->chat && !candidate->attached && candidate->cwd == cwd)) {
      s = candidate;
      break;
    }
  }
  const bool replay = s != nullptr;
  if (!s) {
    s = spawn_shell(call.gw, cwd, cols, rows);
    s->chat = chat;
  }
  const std::uint64_t attachment_id = registry().next_attachment++;
  attach_after_reply(call, s, attachment_id, replay);
  json result{{"session_id", s->id}, {"attachment_id", attachment_id}, {"shell", "/bin/sh"}};
  if (chat) result["chat"] = *chat;
  co_return result;
}

asio::awaitable<json> open(Call& call) {
  const json& p = call.params;
  auto s = spawn_shell(call.gw, call.gw.workspace_root(), clamp_size(p, "cols", 80), clamp_size(p, "rows", 24));
  s->kept = false;
  const std::uint64_t attachment_id = registry().next_attachment++;
  attach_after_reply(call, s, attachment_id, false);
  co_return json{{"session_id", s->id}, {"attachment_id", attachment_id}, {"shell", "/bin/sh"}};
}

asio::awaitable<json> end(Call& call) {
  const std::string id = text_member(call.params, "session_id");
  auto it = registry().sessions.find(id);
  if (it == registry().sessions.end()) throw failure(code_not_found, "no such terminal session: " + id);
  it->second->hang_up();
  co_return json{{"ended", true}};
}

}  // namespace pty_methods

}  // namespace palv::testkit::gw
