/*
 * Drives wsl.exe as a child process from coroutines, to feed a shell script to the distribution or
 * to have the gateway inside it update itself, and turns what comes back into text or an error
 * sentence. For a script, one coroutine writes standard input while others drain both outputs and
 * watch a pidfd, and the whole group races a timer. Failures inside the group travel as RunFailure
 * until they become an error value. Captured output stays raw bytes until decode_wsl_output is
 * applied, since wsl.exe may emit UTF-16LE or UTF-8. The child is reaped after its pidfd has
 * signalled the exit.
 */
#include "hosts/wsl_runner.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "core/text.hpp"
#include "core/process.hpp"
#include "core/wsl.hpp"

namespace palv::hosts {

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be local to this translation unit.
const std::string_view wsl_not_installed_text =
    "WSL is not installed. In PowerShell run `wsl --install`, restart Windows, open the Linux "
    "distro once to create its user, then try again \u2014 or connect a machine with a pairing "
    "code instead";

namespace {

using namespace asio::experimental::awaitable_operators;
using asio::posix::stream_descriptor;

// A child that exits before reading its script must not end the client with SIGPIPE.
void ignore_sigpipe() {
  // The signal disposition belongs to the whole process, so one call is enough. Afterwards a write
  // to a closed pipe fails with EPIPE, which write_script swallows.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Thrown out of the collecting branches to end the run (the other branches are cancelled).
struct RunFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A branch that is cancelled ends quietly: when one branch fails, && cancels the others, and
// an exception from them as well would turn the failure into asio's multiple_exceptions.
bool is_aborted(const std::system_error& e) { return e.code() == asio::error::operation_aborted; }

// Holds references to the descriptor and the script, so both must outlive the coroutine; run_wsl
// keeps them in its own frame.
asio::awaitable<void> write_script(stream_descriptor& in, const std::string& script) {
  try {
    co_await asio::async_write(in, asio::buffer(script), asio::use_awaitable);
  } catch (const std::system_error&) {
    // A failed or short write is not reported: the shell sees end of input either way.
  }
  // `sh -s` reads commands until end of input, so without this close the shell would wait for more
  // and the run would last until the time limit.
  std::error_code ignored;
  in.close(ignored);
}

// Appends to `into` until end of stream. Cancellation also returns normally, so a normal return
// alone does not prove that the output is complete; callers check the exit flag for that.
asio::awaitable<void> read_to_end(stream_descriptor& from, std::string& into) {
  std::array<char, 65536> chunk;
  for (;;) {
    std::size_t n = 0;
    try {
      n = co_await from.async_read_some(asio::buffer(chunk), asio::use_awaitable);
    } catch (const std::system_error& e) {
      if (e.code() == asio::error::eof || is_aborted(e)) co_return;
      throw RunFailure(e.code().message());
    }
    // Checked before appending, so `into` stays within the limit: exactly 16777216 bytes pass, and
    // one more byte ends the run.
    if (into.size() + n > max_wsl_output_bytes) {
      throw RunFailure("its output is larger than " + std::to_string(max_wsl_output_bytes) +
                       " bytes");
    }
    into.append(chunk.data(), n);
  }
}

// Sets `exited` once the child has exited (its pidfd turned readable).
asio::awaitable<void> wait_exit(stream_descriptor& pidfd, bool& exited) {
  try {
    // A pidfd becomes readable when its process terminates. This does not reap the child, so the
    // exit status is still there for child.wait().
    co_await pidfd.async_wait(stream_descriptor::wait_read, asio::use_awaitable);
    exited = true;
  } catch (const std::system_error& e) {
    // Leaves `exited` false, which is how the callers tell a cancelled wait from a finished child.
    if (is_aborted(e)) co_return;
    throw RunFailure(e.code().message());
  }
}

// Ends with the failure's text, or none once the script is written, both outputs are read to
// their ends and the child has exited. A failure is a value, not an exception: racing this
// against the deadline with || ends the race only on a success.
asio::awaitable<std::optional<std::string>> collect(stream_descriptor& in, stream_descriptor& out,
                                                    stream_descriptor& err,
                                                    stream_descriptor& pidfd,
                                                    const std::string& script, WslOutput& output,
                                                    bool& exited) {
  try {
    // The four branches must run together: a child blocked on a full output pipe stops reading its
    // input, so writing the whole script before reading could hang both sides.
    co_await (write_script(in, script) && read_to_end(out, output.stdout) &&
              read_to_end(err, output.stderr) && wait_exit(pidfd, exited));
  } catch (const RunFailure& failure) {
    co_return std::string(failure.what());
  }
  // Also reached when the group was cancelled, because the branches then end quietly; `exited`
  // tells the two cases apart.
  co_return std::nullopt;
}

// Throws when the timer is cancelled, so a cancelled timer does not count as a success in the race
// with collect.
asio::awaitable<void> expire(asio::steady_timer& timer) {
  co_await timer.async_wait(asio::use_awaitable);
}

// Encodes one code point in one to four bytes: the lead byte carries the length and the top bits,
// each later byte six more bits. U+20AC becomes E2 82 AC. Surrogates are not checked here;
// decode_utf16le replaces them first.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string decode_utf16le(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;  // an odd last byte is dropped
  auto unit = [&](std::size_t i) {
    // The low byte comes first. The casts to unsigned char stop bytes from 0x80 up from being
    // sign-extended into the other half.
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char16_t next = unit(i + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // Each half of a surrogate pair carries ten bits above 0x10000. D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate that reaches this point has no partner: a high one without a low one after it,
    // or a low one on its own. The unit after it is still decoded separately.
    if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace

// duration_cast truncates, so 1500 ms is shown as 1s and anything under a second as 0s.
std::string wsl_timeout_text(std::chrono::nanoseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return "WSL did not answer within " + std::to_string(seconds) +
         "s \u2014 run `wsl` once in a terminal to check the distro starts, then try again";
}

asio::awaitable<Result<WslOutput, HostError>> run_wsl(std::string script,
                                                      std::chrono::nanoseconds limit) {
  ignore_sigpipe();
  Command command = wsl_command();
  // Appended after whatever arguments wsl_command() already supplies, because wsl.exe takes its
  // own options before -e.
  command.args.insert(command.args.end(), {"-e", "sh", "-s"});
  const SpawnOptions options{
      .in = Stdio::pipe, .out = Stdio::pipe, .err = Stdio::pipe, .kill_on_drop = true};
  auto spawned = spawn_child(command, options);
  if (!spawned) {
    if (spawned.error().not_found) co_return Err{host_error(std::string(wsl_not_installed_text))};
    co_return Err{host_error("could not start wsl.exe: " + spawned.error().message)};
  }
  Child child = std::move(spawned).value();
  // The pidfd makes the child's exit something the executor can wait for alongside the pipes,
  // without blocking a thread in wait().
  const int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  if (pid_fd < 0) co_return Err{host_error(std::string("wsl.exe failed: ") + std::strerror(errno))};

  auto executor = co_await asio::this_coro::executor;
  // The descriptors take ownership of the raw handles and close them on destruction, on every way
  // out of this function.
  stream_descriptor in(executor, child.release_stdin());
  stream_descriptor out(executor, child.release_stdout());
  stream_descriptor err(executor, child.release_stderr());
  stream_descriptor exited(executor, pid_fd);
  asio::steady_timer timer(executor);
  timer.expires_after(limit);

  WslOutput output;
  bool child_exited = false;
  auto finished =
      co_await (collect(in, out, err, exited, script, output, child_exited) || expire(timer));
  // Index 0 means that collect ended before the timer; it holds either a failure text or nothing.
  if (finished.index() == 0) {
    if (auto failure = std::get<0>(finished)) {
      child.kill();
      co_return Err{host_error("wsl.exe failed: " + *failure)};
    }
    // Collecting was cancelled from outside (the caller is abandoning the run): the child is
    // killed when it goes out of scope.
    if (!child_exited) throw std::system_error(asio::error::operation_aborted);
  } else {
    // Closing our ends first: a grandchild that holds the pipes must not keep them alive.
    std::error_code ignored;
    in.close(ignored);
    out.close(ignored);
    err.close(ignored);
    child.kill();
    co_return Err{host_error(wsl_timeout_text(limit))};
  }
  // The pidfd has already reported the exit, so this collects the status without waiting for the
  // child to run on.
  auto status = child.wait();
  if (!status) co_return Err{host_error("wsl.exe failed: " + status.error())};
  output.status = static_cast<std::uint32_t>(status.value());
  // Lets a reader of `stderr` find an explanation even when the failing command printed it on
  // standard output.
  if (output.status != 0 && output.stderr.empty()) output.stderr = output.stdout;
  co_return output;
}

std::string wsl_target_label(const std::optional<WslGateway>& record) {
  if (!record) return {};
  return "wsl:" + record->data_dir + "/gw.sock";
}

// Bit 31 marks codes that would be negative as signed numbers. The buffer has room for the longest
// result: "0x", eight digits and the terminator make 11 of 16 bytes.
std::string exit_status_text(std::uint32_t status) {
  if (status & 0x80000000u) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", status);
    return std::string("exit code: ") + buffer;
  }
  return "exit code: " + std::to_string(status);
}

// Takes the record by value, so it lives in the coroutine frame for the whole run. Unlike run_wsl
// there is no timer in the race, and the exit code is judged here.
asio::awaitable<Result<std::string, std::string>> self_update_wsl_gateway(std::optional<WslGateway> record) {
  if (!record) co_return err("the gateway inside WSL is not set up yet");
  ignore_sigpipe();
  Command command = wsl_command();
  command.args.insert(command.args.end(), {"-e", record->gw_path, "self-update"});
  const SpawnOptions options{
      .in = Stdio::null, .out = Stdio::pipe, .err = Stdio::pipe, .kill_on_drop = false};
  auto spawned = spawn_child(command, options);
  if (!spawned) co_return err("could not start wsl.exe: " + spawned.error().message);
  Child child = std::move(spawned).value();
  const int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  if (pid_fd < 0) co_return err(std::string("could not start wsl.exe: ") + std::strerror(errno));

  auto executor = co_await asio::this_coro::executor;
  stream_descriptor out(executor, child.release_stdout());
  stream_descriptor err_pipe(executor, child.release_stderr());
  stream_descriptor exited(executor, pid_fd);
  WslOutput output;
  bool child_exited = false;
  try {
    co_await (read_to_end(out, output.stdout) && read_to_end(err_pipe, output.stderr) &&
              wait_exit(exited, child_exited));
  } catch (const RunFailure& failure) {
    co_return err(std::string("could not start wsl.exe: ") + failure.what());
  }
  // The readers and wait_exit return quietly on cancellation, so an unset flag means that the
  // caller gave up. Throwing avoids going on to wait() for a child that is still running.
  if (!child_exited) throw std::system_error(asio::error::operation_aborted);
  auto status = child.wait();
  if (!status) co_return err("could not start wsl.exe: " + status.error());
  const auto code = static_cast<std::uint32_t>(status.value());
  // Each stream is decoded separately, so one can be UTF-16LE and the other UTF-8.
  const std::string out_text(trim_white_space(decode_wsl_output(output.stdout)));
  const std::string err_text(trim_white_space(decode_wsl_output(output.stderr)));
  // On success standard error is dropped, even when it holds text.
  if (code == 0) co_return out_text;
  std::string message = out_text;
  if (!err_text.empty()) message += (message.empty() ? "" : "\n") + err_text;
  if (message.empty()) message = "gw self-update failed (" + exit_status_text(code) + ")";
  co_return err(std::move(message));
}

std::string decode_wsl_output(std::string_view bytes) {
  std::size_t zeros = 0;
  for (char c : bytes) zeros += c == '\0';
  // ASCII text in UTF-16LE is half zeros: the four bytes of "hi" hold two, and 2 * 4 >= 4. One
  // zero in five bytes gives 4 < 5 and is read as UTF-8.
  if (bytes.size() >= 2 && zeros * 4 >= bytes.size()) return decode_utf16le(bytes);
  return utf8_lossy(bytes);
}

HostError describe_wsl_error(std::string_view error_output) {
  const std::string text = decode_wsl_output(error_output);
  // ASCII lower-casing finds the two phrases wherever full Unicode lower-casing would: no
  // other character lower-cases to a run of their ASCII letters.
  std::string lowered = text;
  // Only the copy used for searching is lower-cased; the message below shows the text in its own
  // case.
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered.find("no installed distributions") != std::string::npos ||
      lowered.find("wsl --install") != std::string::npos) {
    return host_error(std::string(wsl_not_installed_text));
  }
  return host_error("wsl.exe failed: " + std::string(trim_white_space(text)));
}

}  // namespace palv::hosts
