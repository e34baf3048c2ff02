// A stand-in for the client as the owner of children, for the tests that end it by a signal.
// Installs the client's signal handlers, starts one child from a thread that then ends (as
// a probe's thread does), checks that the child still runs, prints "ready" and waits to be
// ended. Its children write to the same standard output, so the test sees the end of that
// output only once every one of them is gone.
//   child_owner group   the child is `sh`, which leaves a `sleep` in its group and waits
//   child_owner direct  the child is `sleep` itself
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>

#include "core/child_groups.hpp"
#include "core/process.hpp"

int main(int argc, char** argv) {
  using namespace palv;
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);  // the crash cases leave no core file behind
  ::alarm(60);                         // never outlives a test that forgot it
  end_child_groups_on_fatal_signals();

  const Command command = mode == "group" ? Command{"sh", {"-c", "sleep 60 & wait"}, {}}
                                          : Command{"sleep", {"60"}, {}};
  std::optional<Child> child;
  std::thread([&] {
    auto spawned = spawn(command, SpawnOptions{.in = Stdio::null});
    if (spawned) child.emplace(std::move(spawned).value());
  }).join();
  if (!child) {
    std::fprintf(stderr, "child_owner: could not start the child\n");
    return 2;
  }
  // A parent-death signal tied to the thread that started the child would have fired by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status = 0;
  if (::waitpid(child->pid(), &status, WNOHANG) != 0) {
    std::printf("child ended with its starting thread\n");
    return 3;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
