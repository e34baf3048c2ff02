/*
 * Decides whether and when an ended page is reloaded, and builds the document shown after giving
 * up. The caller passes in the time and does the waiting and reloading itself.
 */
#include "framework/page_recovery.hpp"

namespace palv::fw {

std::optional<std::chrono::milliseconds> PageRecovery::on_ended(Clock::time_point now) {
  if (last_end_ && now - *last_end_ >= calm_after) ends_ = 0;
  last_end_ = now;
  if (ends_ >= max_reloads) return std::nullopt;
  // Ends in quick succession give 500, 1000 and 2000 ms; the fourth gets no pause, as ends_ is
  // then 3.
  const auto pause = first_pause * (1 << ends_);
  ++ends_;
  return pause;
}

std::string page_stopped_html(const std::string& page_url) {
  // page_url is the application's own address, built by the runner; it holds no markup.
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Palvenor</title>"
         "<style>body{font:15px system-ui,sans-serif;margin:15vh auto;max-width:32em;"
         "padding:0 1em;color:#222}a{color:#2563eb}</style></head><body>"
         "<h1 id=\"page-stopped\">Palvenor stopped working</h1>"
         "<p>The window's page stopped several times in a row while it was loading, so it is no "
         "longer restarted on its own.</p>"
         "<p><a id=\"try-again\" href=\"" +
         page_url + "\">Try again</a></p></body></html>";
}

}  // namespace palv::fw
