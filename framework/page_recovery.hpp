#pragma once
// What the window does when its page's web process ends: reload it after a growing pause, and
// after a few ends in a row give up and show an error page instead, so that a page that
// crashes while loading does not reload without end. Pure, so that the rule is tested
// without a window.

#include <chrono>
#include <optional>
#include <string>

namespace palv::fw {

class PageRecovery {
 public:
  using Clock = std::chrono::steady_clock;
  // Reloads before giving up, the first pause (doubled per reload) and how long a page must
  // have lived since the last end for the count to start again.
  static constexpr int max_reloads = 3;
  static constexpr std::chrono::milliseconds first_pause{500};
  static constexpr std::chrono::seconds calm_after{60};

  // The page's process ended at `now`: the pause before reloading, or none to give up.
  std::optional<std::chrono::milliseconds> on_ended(Clock::time_point now);
  // The user asked for the page again from the error page: a fresh count.
  void reset() { ends_ = 0; }
  int ends() const { return ends_; }

 private:
  int ends_ = 0;
  std::optional<Clock::time_point> last_end_;
};

// The document shown once the window gave up: static HTML with no script, and a link that
// loads `page_url` again.
std::string page_stopped_html(const std::string& page_url);

}  // namespace palv::fw
