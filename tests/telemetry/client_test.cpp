// The crash-report client: its endpoint, its hooks, and fatal signals spooled for the next start.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "gw-telemetry/client.hpp"
#include "support/files.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

namespace gw_telemetry {
namespace {

using nlohmann::json;

TEST(Dsn, ParsesTheEndpoint) {
  auto dsn = parse_dsn("https://key:secret@o1.ingest.example:8443/prefix/42");
  ASSERT_TRUE(dsn);
  EXPECT_EQ(dsn->envelope_url(), "https://o1.ingest.example:8443/prefix/api/42/envelope/");
  EXPECT_EQ(dsn->auth_header("1.0"), "Sentry sentry_version=7, sentry_client=gw-telemetry/1.0, sentry_key=key");
  EXPECT_EQ(parse_dsn("http://k@127.0.0.1:9/7")->envelope_url(), "http://127.0.0.1:9/api/7/envelope/");
  for (const char* bad : {"", "not a dsn", "ftp://k@h/1", "https://h/1", "https://@h/1", "https://k@h/",
                          "https://k@h", "https://k@/1", "https://k y@h/1"}) {
    EXPECT_FALSE(parse_dsn(bad)) << bad;
  }
}

TEST(Client, NoClientForAnEmptyOrInvalidEndpoint) {
  for (const char* dsn : {"", "  \t", "not a dsn"}) {
    EXPECT_EQ(telemetry_init({.release = "r", .install_id = "id", .dsn = dsn, .environment = "e",
                              .crash_reports = true}),
              nullptr);
  }
  EXPECT_FALSE(crash_reporter_on_flag().load());
  EXPECT_FALSE(crash_reports_enabled_flag().load());
  EXPECT_FALSE(reported_install_id());
  capture_event(json{{"message", "nowhere"}});  // no client: nothing happens
}

TEST(Client, HooksDropWithoutConsentAndScrubWithIt) {
  EXPECT_FALSE(drop_breadcrumb(json{{"message", "m"}}));
  crash_reports_enabled_flag().store(false);
  EXPECT_FALSE(before_send_filter(json{{"message", "m"}}));
  crash_reports_enabled_flag().store(true);
  ASSERT_TRUE(set_reported_install_id("install-9"));
  EXPECT_FALSE(set_reported_install_id("other")) << "set once";
  auto sent = before_send_filter(json{{"message", "mail a@b.io"}, {"server_name", "box"}});
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, (json{{"message", "mail <email>"}, {"user", {{"id", "install-9"}}}}));
}

TEST(Client, RandomUuidIsVersionFour) {
  const std::string a = random_uuid();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_NE(a, random_uuid());
}

// The service takes the connection and never answers: releasing the client ends the send at
// the flush limit (2 s), not at the send's own (10 s).
TEST(Client, ShutdownEndsASendThatHangsAtTheFlushLimit) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string dsn = "http://key@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/7";

  crash_reports_enabled_flag().store(true);
  ClientHandle client = telemetry_init({.release = "r", .install_id = "id", .dsn = dsn, .environment = "e",
                                        .crash_reports = true});
  ASSERT_NE(client, nullptr);
  capture_event(json{{"message", "hangs"}});
  pollfd waiting{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 30'000), 1) << "the event was never sent";
  const int held = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(held, 0);

  auto released = std::async(std::launch::async, [&] { client.reset(); });
  // Well past the flush limit, well before the send limit.
  EXPECT_EQ(released.wait_for(std::chrono::seconds(7)), std::future_status::ready);
  released.wait();
  ::close(held);
  ::close(listener);
  crash_reports_enabled_flag().store(false);
}

enum class Crash { segv, stack_overflow, terminate };

// Never equal to a depth: keeps the recursion from being proven endless at compile time.
volatile int never_reached_depth = -1;

// Calls itself until the stack is gone; each frame keeps a buffer the optimiser cannot drop.
int overflow_stack(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == never_reached_depth) return 0;
  return overflow_stack(depth + 1) + frame[0];
}

// Runs a child that installs the capture and then crashes; its end status.
int crash_in_child(const std::filesystem::path& spool, bool consent, Crash how) {
  const pid_t pid = fork();
  if (pid == 0) {
    crash_reports_enabled_flag().store(consent);
    // The capture hands the signal on to the action before it: the default one, as in a
    // process without the address sanitizer, whose own reporter would end the child otherwise.
    std::signal(SIGSEGV, SIG_DFL);
    if (!install_fatal_signal_capture(spool)) _exit(3);
    if (how == Crash::segv) {
      // A store into a page that allows no access: a real fault, and not one the undefined
      // behaviour checker stops first as it does a store through a null pointer.
      void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (page == MAP_FAILED) _exit(5);
      *static_cast<volatile int*>(page) = 1;
    } else if (how == Crash::stack_overflow) {
      _exit(overflow_stack(0));
    } else {
      // Thrown out of a thread's function: nothing catches it, so terminate runs.
      std::thread([] { throw std::runtime_error("boom in /home/alice/x"); }).join();
    }
    _exit(4);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(FatalSignals, ACrashLeavesASpoolThatTheNextStartReads) {
  palv::testkit::TempDir dir;
  const auto spool = dir.path() / "crash-reports";
  const int status = crash_in_child(spool, true, Crash::segv);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV) << "the default action ends the process after the spool";
  auto events = take_spooled_crashes(spool);
  ASSERT_EQ(events.size(), 1u);
  const json& exception = events[0]["exception"]["values"][0];
  EXPECT_EQ(events[0]["level"], "fatal");
  EXPECT_EQ(exception["type"], "SIGSEGV");
  EXPECT_EQ(exception["mechanism"]["type"], "signalhandler");
  EXPECT_EQ(exception["mechanism"]["handled"], false);
  EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], SIGSEGV);
  EXPECT_TRUE(std::filesystem::is_empty(spool)) << "the spool is taken once";
  EXPECT_TRUE(take_spooled_crashes(spool).empty());
}

// Without an alternate stack the handler has no stack to run on, and the process ends unreported.
TEST(FatalSignals, AStackOverflowLeavesASpool) {
  palv::testkit::TempDir dir;
  const auto spool = dir.path() / "crash-reports";
  const int status = crash_in_child(spool, true, Crash::stack_overflow);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  auto events = take_spooled_crashes(spool);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["exception"]["values"][0]["type"], "SIGSEGV");
}

TEST(FatalSignals, AnUncaughtExceptionIsSpooledWithItsMessage) {
  palv::testkit::TempDir dir;
  const auto spool = dir.path() / "crash-reports";
  const int status = crash_in_child(spool, true, Crash::terminate);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  auto events = take_spooled_crashes(spool);
  ASSERT_EQ(events.size(), 1u) << "one spool: the abort after terminate does not write again";
  EXPECT_EQ(events[0]["exception"]["values"][0]["type"], "std::terminate");
  EXPECT_EQ(events[0]["exception"]["values"][0]["value"], "boom in /home/alice/x");
}

TEST(FatalSignals, NothingIsWrittenWithoutConsent) {
  palv::testkit::TempDir dir;
  const auto spool = dir.path() / "crash-reports";
  const int status = crash_in_child(spool, false, Crash::segv);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(take_spooled_crashes(spool).empty());
}

TEST(FatalSignals, FilesThatAreNoSpoolAreRemovedUnread) {
  palv::testkit::TempDir dir;
  std::filesystem::create_directories(dir.path() / "s");
  for (const char* name : {"crash-1.spool", "crash-2.spool"}) {
    std::FILE* f = std::fopen((dir.path() / "s" / name).c_str(), "w");
    std::fputs(name[6] == '1' ? "junk\n" : "gw-telemetry spool 1\nkind=signal\nsignal=999\n", f);
    std::fclose(f);
  }
  EXPECT_TRUE(take_spooled_crashes(dir.path() / "s").empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "s"));
}

// A FIFO is not waited on; a folder that cannot be read or is no folder gives nothing.
TEST(FatalSignals, SpoolsThatCannotBeReadGiveNothingAndNeverBlock) {
  palv::testkit::TempDir dir;
  std::filesystem::create_directories(dir.path() / "s");
  ASSERT_EQ(::mkfifo((dir.path() / "s" / "crash-1.spool").c_str(), 0600), 0);
  EXPECT_TRUE(take_spooled_crashes(dir.path() / "s").empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "s"));
  ASSERT_TRUE(palv::testkit::write_file(dir.path() / "file", "x"));
  EXPECT_TRUE(take_spooled_crashes(dir.path() / "file").empty());
  ASSERT_EQ(::chmod((dir.path() / "s").c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  EXPECT_EQ(palv::testkit::exit_code_as_other_user([&] {
              return take_spooled_crashes(dir.path() / "s").empty() ? 0 : 1;
            }),
            0);
}

}  // namespace
}  // namespace gw_telemetry
