#pragma once
// The machine tools' shared state objects, registered once at start-up and reached by type:
// the open terminals, the machine list the editor commands use, the port forwarder (no data on
// this platform) and the preview's picking flag.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/async_mutex.hpp"
#include "tools/net_machine.hpp"

namespace palv::tools {

// One open terminal; defined by the terminal code.
struct TerminalHandle;

// The terminals by id. `lock` guards `terminals`; take it from a coroutine.
struct TerminalManager {
  AsyncMutex lock;
  std::map<std::uint64_t, std::shared_ptr<TerminalHandle>> terminals;
};

// The machines the page named for the editor, replaced as a whole by editor_set_machines.
class EditorState {
 public:
  std::vector<NetMachine> machines() const {
    std::lock_guard lock(mutex_);
    return machines_;
  }
  void set_machines(std::vector<NetMachine> machines) {
    std::lock_guard lock(mutex_);
    machines_ = std::move(machines);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<NetMachine> machines_;
};

// The port forwarder. This platform forwards nothing, so it holds nothing.
struct PortForwards {};

// Whether the preview's element picker is on.
struct PreviewState {
  std::atomic<bool> picking{false};
};

}  // namespace palv::tools
