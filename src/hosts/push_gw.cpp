/*
 * Sends the gw binary that ships with the app to a connected machine and starts its installation
 * there. push_gw_command checks the page's arguments and finds the binary and its version; push_gw
 * then compresses the file on the blocking pool and uploads it in chunks through the gateway. When
 * the gateway does not know uploads, the same compressed data is typed into a shell instead. That
 * road is a strict dialogue: the typed commands print the markers GW1 to GW5 in order, and a step
 * goes on only once its marker has arrived. Output left over from one wait stays in PushTerminal
 * for the next.
 */
#include "hosts/push_gw.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/oneshot.hpp"
#include "core/sha256.hpp"
#include "core/shipped_gw.hpp"
#include "core/text.hpp"
#include "gateway/events.hpp"
#include "gateway/frames.hpp"
#include "gateway/request.hpp"

#ifndef PALV_PLATFORM_TARGET
// Must have the form remote_platform_from_uname produces, lowercase system, dash, architecture,
// because the terminal road compares the two texts for equality and refuses the machine otherwise.
#define PALV_PLATFORM_TARGET "linux-x86_64"
#endif

namespace palv::hosts {
namespace {

using Json = nlohmann::json;
using namespace asio::experimental::awaitable_operators;
constexpr std::string_view log_target = "push_gw";
// Applies to opening the terminal and then afresh to each marker wait, so a whole push may take
// much longer than this.
constexpr auto terminal_limit = std::chrono::seconds(60);
// The product of two byte counts does not fit in 64 bits for uploads past 4 GiB.
__extension__ typedef unsigned __int128 wide;

gateway::GwError transport(std::string message) { return gateway::GwTransport{std::move(message)}; }

// The texts typed into the remote shell. Every marker's G is written as \107 so that an echo
// of the command line never holds the marker itself.
constexpr std::string_view start_shell = "exec /bin/sh";
// Echo is turned off and both prompts are emptied first, so that what comes back afterwards is the
// output of the commands and not the typed text.
constexpr std::string_view report_platform =
    R"sh(stty -echo; PS1=; PS2=; printf '\107W1:%s-%s\n' "$(uname -s)" "$(uname -m)")sh";
// The terminal is made raw before GW2 is printed, so waiting for GW2 guarantees that the payload
// is neither echoed nor edited by the line discipline. head takes exactly `length` bytes, which
// ends the payload without an end marker. D stays set in the shell, and the later commands depend
// on it. If mktemp fails, GW2 is not printed and the wait for it runs out.
std::string receive_text(std::size_t length) {
  return R"sh(D=$(mktemp -d) && stty raw -echo && printf '\107W2\n' && head -c )sh" + std::to_string(length) +
         R"sh( > "$D/gw.b64"; stty sane -echo; printf '\107W3:%s\n' "$D")sh";
}
// Tries the GNU spelling of base64 first and the macOS one second, and likewise shasum before
// sha256sum. The semicolon before printf makes GW4 appear even when unpacking failed; the digest
// then does not match and the caller reports it. Standard error of the version run is kept, so a
// message such as a loader error reaches the user.
constexpr std::string_view unpack_text =
    R"sh(cd "$D" && { base64 -d < gw.b64 > gw.gz 2>/dev/null || base64 -D -i gw.b64 -o gw.gz; } && gunzip -f gw.gz && chmod +x gw && rm -f gw.b64; printf '\107W4:%s %s\n' "$( (shasum -a 256 gw 2>/dev/null || sha256sum gw) | cut -d' ' -f1)" "$(./gw --version 2>&1 | head -n1)")sh";
// The update is detached from this shell, by a transient systemd user unit where one can be had
// and otherwise by a double fork with setsid, so it goes on after the terminal closes. A unit does
// not inherit the shell's environment, hence the explicit GW_DATA_DIR. The two seconds give an
// early refusal time to reach the log. The log's line feeds become carriage returns because a
// marker's value ends at the first line feed.
constexpr std::string_view update_text =
    R"sh(L="$D/update.log"; if command -v systemd-run >/dev/null 2>&1 && systemctl --user show-environment >/dev/null 2>&1; then systemd-run --user --collect --quiet ${GW_DATA_DIR:+--setenv=GW_DATA_DIR="$GW_DATA_DIR"} /bin/sh -c 'exec "$0" self-update --artifact "$0" >>"$1" 2>&1' "$D/gw" "$L"; else perl -MPOSIX -e 'fork and exit; POSIX::setsid(); fork and exit; open STDIN, "</dev/null"; open STDOUT, ">>", shift; open STDERR, ">&STDOUT"; exec @ARGV' "$L" "$D/gw" self-update --artifact "$D/gw"; fi; sleep 2; printf '\107W5:'; tr '\n' '\r' < "$L"; printf '\n')sh";

// Substrings looked for, with case, in the update's early log; a single hit makes the push a
// failure. "refus" covers "refused" and "refusing" alike.
constexpr std::string_view stopped_words[] = {"turns active", "refus", "error", "Error", "not a gw service",
                                              "in progress"};

// One data frame of `text`, with a line feed after it for a command line.
asio::awaitable<Status> send_text(PushTerminal& t, std::string_view text, bool line) {
  std::string payload(text);
  // Payload pieces go without the line feed, since head counts every byte and an extra one would
  // push the end of the base64 text out of the file.
  if (line) payload += '\n';
  Status sent = co_await tools::write_terminal_frame(*t.stream.writer, tools::frame_data, payload);
  if (!sent) co_return err("the terminal connection failed: " + sent.error());
  co_return Status{};
}

std::string read_error_text(std::string_view error) {
  return "the terminal on that machine closed (" + std::string(error) + ")";
}

// Takes the marker's line out of `output` when it is complete.
std::optional<std::string> take_marker_line(std::string& output, std::string_view marker) {
  // A marker may be split between two frames, so the search runs over the collected output and not
  // over one frame. With "GW1:" the last 3 bytes are kept, enough for a "GW1" whose colon is still
  // to come.
  const auto at = output.find(marker);
  if (at == std::string::npos) {
    // Nothing before a marker is ever used: keep only what could be the start of one.
    if (output.size() >= marker.size()) output.erase(0, output.size() - (marker.size() - 1));
    return std::nullopt;
  }
  const auto nl = output.find('\n', at + marker.size());
  if (nl == std::string::npos) {
    // The marker stays at the front of the buffer, so the next call finds it again and only its
    // own line counts toward the length limit.
    output.erase(0, at);
    return std::nullopt;
  }
  std::string value = output.substr(at + marker.size(), nl - at - marker.size());
  output.erase(0, nl + 1);
  while (!value.empty() && value.back() == '\r') value.pop_back();
  return utf8_lossy(value);
}

asio::awaitable<Result<std::string>> read_marker(PushTerminal& t, std::string_view marker) {
  for (;;) {
    // The buffer is searched before anything is read, because one frame can carry several lines
    // and the wanted marker may already be there from the wait before.
    if (auto value = take_marker_line(t.output, marker)) co_return std::move(*value);
    // Without a marker the buffer is cut down to a few bytes, so only a marker line whose line
    // feed does not come can grow this far.
    if (t.output.size() > max_marker_line_bytes + marker.size()) {
      co_return err("the terminal on that machine sent a line longer than " + std::to_string(max_marker_line_bytes) +
                    " bytes");
    }
    char header[tools::frame_header_bytes];
    Status got = co_await t.stream.reader->read_exact(header);
    if (!got) co_return err(read_error_text(got.error()));
    Result<tools::FrameHeader> head = tools::decode_frame_header(header);
    if (!head) co_return err(read_error_text(head.error()));
    // The payload is read whatever the frame's kind, or the next header would be read from the
    // middle of it. Kinds other than data and exit are then ignored.
    std::string payload(head.value().length, '\0');
    got = co_await t.stream.reader->read_exact(payload);
    if (!got) co_return err(read_error_text(got.error()));
    if (head.value().kind == tools::frame_data) t.output += payload;
    if (head.value().kind == tools::frame_exit) co_return err("the terminal on that machine closed (the shell exited)");
  }
}

// The last six lines of the log, joined by line feeds.
std::string log_tail(const std::string& log) {
  // A line feed at the end of the log adds no empty line: "a\nb\n" gives two lines. With 8 lines,
  // copying starts at index 2.
  std::vector<std::string_view> lines;
  std::string_view rest = log;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  std::string out;
  for (std::size_t i = lines.size() > 6 ? lines.size() - 6 : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

Result<GwUpload> prepare_gw_upload(const std::filesystem::path& path) {
  std::string raw;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err("reading " + path.string() + ": " + std::strerror(errno));
    struct stat st {};
    // The size is only a hint for the reservation; the loop reads until end of file, so a failed
    // fstat or a size that changes does no harm.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) raw.reserve(static_cast<std::size_t>(st.st_size));
    char block[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // errno is saved before close, which may overwrite it.
        const int e = errno;
        ::close(fd);
        return err("reading " + path.string() + ": " + std::strerror(e));
      }
      if (n == 0) break;
      raw.append(block, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  GwUpload upload;
  // The digest is of the raw file, since the terminal road compares it with the digest of the
  // unpacked binary on the other machine.
  upload.sha256 = sha256_hex(raw);
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own, which is what
  // gunzip on the other side expects.
  if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return err("compressing gw: the compressor did not start");
  }
  gz_header header{};
  header.os = 255;  // unknown; no name, comment, extra field or time
  deflateSetHeader(&z, &header);
  // zlib counts in 32 bits: feed and drain it in pieces.
  constexpr std::size_t piece = 1u << 20;
  std::size_t taken = 0;
  char buffer[1 << 16];
  int rc = Z_OK;
  // Each round offers at most 1 MiB of input and drains up to 64 KiB of output; a file of 2.5 MiB
  // is fed as 1, 1 and 0.5 MiB. Z_FINISH is passed from the moment the last piece has been handed
  // over and repeated until Z_STREAM_END. An empty file starts with Z_FINISH and still yields a
  // valid gzip member.
  while (rc == Z_OK) {
    if (z.avail_in == 0 && taken < raw.size()) {
      const std::size_t n = std::min(piece, raw.size() - taken);
      z.next_in = reinterpret_cast<Bytef*>(raw.data() + taken);
      z.avail_in = static_cast<uInt>(n);
      taken += n;
    }
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = deflate(&z, taken == raw.size() ? Z_FINISH : Z_NO_FLUSH);
    upload.gz.append(buffer, sizeof buffer - z.avail_out);
    if (rc == Z_BUF_ERROR) rc = Z_OK;  // no progress this round; more input or output comes next
  }
  // Read before deflateEnd, while the stream's state is still there.
  const std::string cause = z.msg ? z.msg : "the stream did not finish";
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return err("compressing gw: " + cause);
  std::string().swap(raw);
  return upload;
}

std::string remote_platform_from_uname(std::string_view uname) {
  uname = trim_white_space(uname);
  // Splits at the first dash. Text without one gives an empty architecture, "Linux" becoming
  // "linux-", which matches no build and so ends in the refusal of the platform.
  const auto dash = uname.find('-');
  std::string os(uname.substr(0, dash));
  std::string arch(dash == std::string_view::npos ? std::string_view() : uname.substr(dash + 1));
  if (os == "Darwin") {
    os = "macos";
  } else if (os == "Linux") {
    os = "linux";
  } else {
    os = ascii_lower(os);
  }
  if (arch == "arm64") arch = "aarch64";
  return os + "-" + arch;
}

std::string_view own_platform() { return PALV_PLATFORM_TARGET; }

asio::awaitable<Result<std::string>> wait_for_marker(PushTerminal& terminal, std::string_view marker, Clock& clock,
                                                     Clock::duration limit) {
  // Whichever finishes first cancels the other. A read cancelled in the middle of a frame leaves
  // the stream out of step, so a terminal must not be read again after a timeout; the callers here
  // return at that point.
  auto reading = read_marker(terminal, marker);
  auto timing = clock.sleep_until(clock.steady_now() + limit);
  auto raced = co_await (std::move(reading) || std::move(timing));
  if (raced.index() == 1) co_return err("the machine stopped answering in the terminal");
  co_return std::move(std::get<0>(raced));
}

asio::awaitable<PushResult> push_gw_via_terminal(gateway::GatewayManager& manager, const std::string& host_id,
                                                 const GwUpload& upload, const std::string& version,
                                                 const PushProgress& progress) {
  std::optional<gateway::GatewayTarget> target = co_await gateway::gateway_target(manager, host_id);
  if (!target) co_return Err{transport("this machine is not connected")};
  Clock& clock = manager.clock();

  Json size = Json::object();
  size["cols"] = 200;
  size["rows"] = 50;
  auto open = tools::open_pty_stream(*target, "pty.open", std::move(size), manager.wsl_gateway(), manager.p2p_dialer());
  auto limit = clock.sleep_until(clock.steady_now() + terminal_limit);
  auto opened = co_await (std::move(open) || std::move(limit));
  if (opened.index() == 1) co_return Err{transport("timed out opening a terminal on that machine")};
  auto& got = std::get<0>(opened);
  if (!got) co_return Err{transport("could not open a terminal on that machine: " + got.error())};
  PushTerminal t{std::move(got).value().stream, {}};

  auto fail = [](std::string text) { return PushResult(Err{transport(std::move(text))}); };

  // Replaces the login shell, whatever it is, with a POSIX shell that the following command texts
  // are written for.
  if (Status sent = co_await send_text(t, start_shell, true); !sent) co_return fail(sent.error());
  if (Status sent = co_await send_text(t, report_platform, true); !sent) co_return fail(sent.error());
  auto uname = co_await wait_for_marker(t, "GW1:", clock, terminal_limit);
  if (!uname) co_return fail(uname.error());
  const std::string remote = remote_platform_from_uname(uname.value());
  if (remote != own_platform()) {
    co_return fail("that machine is " + remote + "; this app's gw is built for " + std::string(own_platform()) +
                   ", so it can't run there");
  }

  // Encoded in one go and then cut, because the remote side collects all pieces into one file and
  // decodes that once.
  const std::string b64 = base64_encode(upload.gz, base64_standard);
  const std::uint64_t total = upload.gz.size();
  const std::string announce = receive_text(b64.size());
  if (Status sent = co_await send_text(t, announce, true); !sent) co_return fail(sent.error());
  if (auto ready = co_await wait_for_marker(t, "GW2", clock, terminal_limit); !ready) co_return fail(ready.error());
  progress(0, total);
  for (std::size_t at = 0; at < b64.size(); at += terminal_piece_bytes) {
    Status sent = co_await send_text(t, std::string_view(b64).substr(at, terminal_piece_bytes), false);
    if (!sent) co_return fail(sent.error());
    // Progress is scaled from base64 bytes back to gzip bytes. With 300,000 gzip bytes the text
    // has 400,000, so after the first piece of 32,768 the report is 24,576, and after the last it
    // is exactly the total.
    const std::uint64_t done = std::min(b64.size(), at + terminal_piece_bytes);
    progress(static_cast<std::uint64_t>(static_cast<wide>(done) * total / b64.size()), total);
  }
  auto dir = co_await wait_for_marker(t, "GW3:", clock, terminal_limit);
  if (!dir) co_return fail(dir.error());
  if (Status sent = co_await send_text(t, unpack_text, true); !sent) co_return fail(sent.error());
  auto report = co_await wait_for_marker(t, "GW4:", clock, terminal_limit);
  if (!report) co_return fail(report.error());
  // The value is the digest, a space and the version line. If the hash tool printed nothing, the
  // value starts with the space, the digest is empty and the comparison below fails.
  const auto space = report.value().find(' ');
  const std::string digest = report.value().substr(0, space);
  const std::string ran =
      space == std::string::npos ? std::string() : std::string(trim_white_space(report.value().substr(space + 1)));
  if (digest != upload.sha256) {
    co_return fail("the gw that arrived on that machine is damaged (checksum mismatch) \u2014 try again");
  }
  // An equal digest shows that the bytes arrived; this shows that the binary also starts on that
  // machine and is the version meant to be sent, before it replaces anything.
  const std::string_view ran_version = palv::detail::last_word(ran);
  if (ran_version.empty() || ran_version != version) {
    co_return fail("the gw that arrived does not run there (" + ran + ")");
  }

  if (Status sent = co_await send_text(t, update_text, true); !sent) co_return fail(sent.error());
  const Json started = {{"state", "started"}};
  auto logged = co_await wait_for_marker(t, "GW5:", clock, terminal_limit);
  // The update command has been typed by now, and the update may take the terminal down with it,
  // so silence or a closed terminal counts as started and not as a failure.
  if (!logged) co_return started;
  std::string log = logged.value();
  std::replace(log.begin(), log.end(), '\r', '\n');
  for (std::string_view word : stopped_words) {
    if (log.find(word) != std::string::npos) co_return fail("gw self-update on that machine stopped:\n" + log_tail(log));
  }
  PALV_INFO(log_target, "gw sent through a terminal; self-update running", {"dir", dir.value()});
  co_return started;
}

asio::awaitable<PushResult> push_gw(std::filesystem::path gw, gateway::GatewayManager& manager, std::string host_id,
                                    std::string version, PushProgress progress, bool when_idle,
                                    bool allow_downgrade) {
  // Reading, hashing and compressing run on the blocking pool; a task that throws, or that
  // the pool drops unrun, fails the push with its cause.
  auto channel = make_oneshot<Result<GwUpload>>();
  auto tx = std::make_shared<OneshotSender<Result<GwUpload>>>(std::move(channel.first));
  OneshotReceiver<Result<GwUpload>> rx = std::move(channel.second);
  asio::post(manager.blocking_executor(), [tx, gw] {
    try {
      tx->send(prepare_gw_upload(gw));
    } catch (const std::exception& e) {
      tx->send(err(std::string("preparing gw: ") + e.what()));
    }
  });
  auto prepared = co_await rx.receive();
  if (!prepared.ok()) co_return Err{transport("preparing gw: the task ended without a result")};
  if (!prepared.value()) co_return Err{transport(prepared.value().error())};
  const GwUpload upload = std::move(prepared).value().value();
  const std::uint64_t total = upload.gz.size();
  PALV_WARN(log_target, "sending an unsigned gw: this app carries no sidecar signature", {"host_id", host_id});

  // sha256 covers the unpacked binary, while size counts the gzip bytes that the chunks will
  // carry.
  Json begin = Json::object();
  begin["sha256"] = upload.sha256;
  begin["signature"] = nullptr;
  begin["size"] = total;
  begin["version"] = version;
  auto begun = co_await gateway::gateway_request(manager, host_id, "gateway.upload_begin", std::move(begin), std::nullopt);
  if (!begun) {
    const auto* rpc = std::get_if<gateway::GwRpc>(&begun.error());
    // Only an unknown method leads to the terminal road. Other errors, a lost connection included,
    // go back to the caller unchanged.
    if (rpc == nullptr || rpc->code != gateway::code_method_not_found) co_return Err{begun.error()};
    co_return co_await push_gw_via_terminal(manager, host_id, upload, version, progress);
  }
  const Json& answer = begun.value();
  auto id = answer.is_object() ? answer.find("upload_id") : answer.end();
  if (!answer.is_object() || id == answer.end() || !id->is_string()) {
    co_return Err{transport("the gateway answered upload_begin without an upload_id")};
  }
  const std::string upload_id = id->get<std::string>();

  progress(0, total);
  // Offsets count gzip bytes, not base64 characters: 600,000 bytes go out at offsets 0, 262,144
  // and 524,288, the last chunk holding 75,712. Each chunk is encoded by itself with its own
  // padding, so it has to be decoded by itself too. The next is sent only after the previous one
  // was answered, and progress moves only then.
  for (std::uint64_t offset = 0; offset < total;) {
    const std::size_t n = std::min<std::uint64_t>(upload_chunk_bytes, total - offset);
    Json chunk = Json::object();
    chunk["data"] = base64_encode(std::string_view(upload.gz).substr(offset, n), base64_standard);
    chunk["offset"] = offset;
    chunk["upload_id"] = upload_id;
    auto sent = co_await gateway::gateway_request(manager, host_id, "gateway.upload_chunk", std::move(chunk), std::nullopt);
    if (!sent) co_return Err{sent.error()};
    offset += n;
    progress(offset, total);
  }
  PALV_INFO(log_target, "sent gw; installing", {"host_id", host_id}, {"version", version}, {"bytes", total});
  Json install = Json::object();
  install["allow_downgrade"] = allow_downgrade;
  install["upload_id"] = upload_id;
  install["when_idle"] = when_idle;
  co_return co_await gateway::gateway_request(manager, host_id, "gateway.install_upload", std::move(install),
                                              std::nullopt);
}

PushProgress push_progress_events(std::shared_ptr<gateway::GwEvents> events, std::string host_id,
                                  std::string version) {
  // Owns its share of the events object, so the callback stays valid for as long as the push holds
  // it. With a null pointer the push runs without reporting.
  return [events = std::move(events), host_id = std::move(host_id), version = std::move(version)](
             std::uint64_t sent, std::uint64_t total) {
    if (!events) return;
    Json params = Json::object();
    params["sent"] = sent;
    params["total"] = total;
    params["version"] = version;
    std::string text;
    text.reserve(256);
    gateway::format_gw_event(gateway::GwEvent{host_id, "gateway.push_progress", std::move(params)}, text);
    events->emit_raw(text);
  };
}

asio::awaitable<void> push_gw_command(fw::CommandRequest& req) {
  auto reject = [&req](const gateway::GwError& e) { req.reject_json_text(dump_json(gateway::gw_error_to_value(e))); };
  const fw::AppHandle app = req.app();
  auto host = req.arg<std::string>("hostId");
  auto when_idle = req.arg<bool>("whenIdle");
  auto downgrade = req.optional_arg<bool>("allowDowngrade");
  // The first bad argument in the order hostId, whenIdle, allowDowngrade is the one reported. A
  // missing allowDowngrade is no error and counts as false further down.
  if (!host || !when_idle || !downgrade) {
    req.reject(!host ? host.error() : !when_idle ? when_idle.error() : downgrade.error());
    co_return;
  }
  auto path = shipped_gw_path();
  if (!path) co_return reject(transport("this app carries no gw of its own to send"));
  auto& manager = app.state<gateway::GatewayManager>();
  // The version comes from running the shipped binary, so a binary that cannot run here is refused
  // before anything is sent.
  std::optional<std::string> version = co_await probe_shipped_gw_async(manager.blocking_executor());
  if (!version) co_return reject(transport("could not run " + path->string() + " --version"));
  auto* events = app.try_state<gateway::GwEvents>();
  PushProgress progress =
      push_progress_events(events ? events->shared_from_this() : nullptr, host.value(), *version);
  auto pushed = co_await push_gw(*path, manager, host.value(), *version, std::move(progress), when_idle.value(),
                                 downgrade.value().value_or(false));
  if (!pushed) co_return reject(pushed.error());
  req.resolve_json_text(dump_json(pushed.value()));
}

}  // namespace palv::hosts
