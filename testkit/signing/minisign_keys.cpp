/*
 * Makes minisign key pairs and signatures by running the real command-line tool and reading back
 * the files it writes. Key creation and signing both go through run_minisign, which spawns the
 * program, waits for it and turns a bad exit into an error carrying its output. generate() leaves
 * key.sec in a temporary folder and the signing calls read it from there, so that folder has to
 * live as long as the key object. Counters in the names of the scratch files keep concurrent calls
 * apart.
 */
#include "signing/minisign_keys.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "support/files.hpp"

extern char** environ;

namespace palv::testkit {
namespace {

// The index counts from zero: for "a\nb", index 1 gives "b", while index 2 gives an empty string
// because no second newline is found.
std::string first_line(std::string_view text, std::size_t index) {
  for (std::size_t i = 0; i < index; ++i) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) return {};
    text.remove_prefix(nl + 1);
  }
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  if (sodium_init() < 0) return {};
  // The encoded length includes the terminating NUL: 3 bytes reserve 5 characters, and the resize
  // below cuts them to 4.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

Result<std::string> run_minisign(const std::vector<std::string>& args,
                                 const std::filesystem::path& work_folder) {
  static std::atomic<unsigned> counter{0};
  const auto log = work_folder / ("minisign-" + std::to_string(counter++) + ".log");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in order, so stdout already points at the log when stderr is duplicated from
  // it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);

  std::vector<char*> argv;
  std::string program = "minisign";
  argv.push_back(program.data());
  // The spawn call takes non-const char pointers, hence the copies. The vector must not grow or
  // change once pointers into it are in argv.
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "minisign", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself and does not report through errno.
  if (rc != 0) return err("running minisign: " + std::string(std::strerror(rc)));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return err("waiting for minisign: " + std::string(std::strerror(errno)));
  }
  auto output = read_file_checked(log);
  std::error_code ec;
  // Removed before the status is examined, so a failed run leaves no log behind either.
  std::filesystem::remove(log, ec);
  const std::string text = output ? output.value() : std::string();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // This is the raw wait status, not the exit code: on Linux an exit with 1 prints as 256.
    return err("minisign failed (status " + std::to_string(status) + "): " + text);
  }
  return text;
}

Result<MinisignKeys> MinisignKeys::generate() {
  std::unique_ptr<TempDir> folder;
  try {
    folder = std::make_unique<TempDir>("palv-minisign");
  } catch (const std::exception& e) {
    return err(std::string("creating a key folder: ") + e.what());
  }
  // From here the key object owns the folder, so each early return below also removes it.
  MinisignKeys keys(std::move(folder));
  const auto pub = keys.folder() / "key.pub";
  const auto sec = keys.folder() / "key.sec";
  if (auto run = run_minisign({"-G", "-W", "-p", pub.string(), "-s", sec.string()}, keys.folder());
      !run) {
    return err(run.error());
  }
  auto file = read_file_checked(pub);
  if (!file) return err(file.error());
  keys.public_key_file_ = file.value();
  keys.public_key_line_ = first_line(keys.public_key_file_, 1);
  if (keys.public_key_line_.empty()) return err("minisign wrote no key line");
  return keys;
}

std::string MinisignKeys::public_key_setting() const { return base64_encode(public_key_file_); }

Result<std::string> MinisignKeys::sign(std::string_view message,
                                       const MinisignSignOptions& options) const {
  static std::atomic<unsigned> counter{0};
  const auto path = folder() / ("message-" + std::to_string(counter++));
  if (auto written = write_file(path, message); !written) return err(written.error());
  auto signature = sign_file(path, options);
  std::error_code ec;
  // The signature is already held as text, so the message copy goes whether or not signing worked.
  std::filesystem::remove(path, ec);
  return signature;
}

Result<std::string> MinisignKeys::sign_file(const std::filesystem::path& path,
                                            const MinisignSignOptions& options) const {
  static std::atomic<unsigned> counter{0};
  // The signature is written to the key folder, not beside the signed file, whose own folder stays
  // untouched.
  const auto sig = folder() / ("signature-" + std::to_string(counter++) + ".minisig");
  std::vector<std::string> args = {
      "-S", "-s", (folder() / "key.sec").string(), "-m", path.string(), "-x", sig.string()};
  if (options.legacy) args.push_back("-l");
  if (!options.trusted_comment.empty()) {
    args.push_back("-t");
    args.push_back(options.trusted_comment);
  }
  if (!options.untrusted_comment.empty()) {
    args.push_back("-c");
    args.push_back(options.untrusted_comment);
  }
  if (auto run = run_minisign(args, folder()); !run) return err(run.error());
  auto text = read_file_checked(sig);
  std::error_code ec;
  std::filesystem::remove(sig, ec);
  return text;
}

}  // namespace palv::testkit
