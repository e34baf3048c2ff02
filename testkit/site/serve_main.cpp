// site-standin: the site's account API for the default run, so that a person can try the
// device-code sign-in, the account's machines and the approval of a `gw login` code without
// the real site. Plain HTTP on 127.0.0.1, on a port of its own (ephemeral unless --port names
// one); its first line says where: "site-standin: serving http://127.0.0.1:PORT". Runs until
// SIGINT or SIGTERM; what it knows lives in memory only.
//
// Sign-in: the client's code is confirmed on the page ORIGIN/device (the client's "Open
// browser" opens it with the code filled in), as on the real site. Every confirmed sign-in is
// the one account "Demo User <demo@example.invalid>". Approving any well-formed code (eight
// characters of B-Z without vowels and 2-9, as `gw login` shows them) adds an offline machine to
// the account, named by a fresh endpoint id; removing one takes it away.
//
// --gateway-link CODE ID LABEL: the gateway whose account link shows CODE joins the account as
// the machine ID named LABEL once the code is approved (the default run names its own gw).
//
//   site-standin [--port N] [--gateway-link CODE ID LABEL]...

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "p2p/keys.hpp"
#include "site/site_stand_in.hpp"
#include "support/stop_signals.hpp"

namespace {

using nlohmann::json;
using palv::testkit::RecordedRequest;
using palv::testkit::ScriptedReply;
namespace replies = palv::testkit::site_replies;
namespace paths = palv::testkit::site_paths;

constexpr auto code_lifetime = std::chrono::minutes(10);
constexpr std::uint64_t poll_interval_s = 1;
constexpr const char* code_letters = "BCDFGHJKLMNPQRSTVWXZ23456789";

const json demo_user = {{"id", "demo-user"}, {"name", "Demo User"}, {"email", "demo@example.invalid"},
                        {"emailVerified", true}, {"image", nullptr}};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "bc df-gh jk" → "BCDF-GHJK"; empty unless its letters and digits are eight of the codes'
// alphabet (no vowels, 0 or 1), the only codes this site, like the real one, ever gives out.
std::string normal_code(const std::string& text) {
  std::string kept;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) kept += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (kept.size() != 8 || kept.find_first_not_of(code_letters) != std::string::npos) return {};
  return kept.substr(0, 4) + "-" + kept.substr(4);
}

// The value of `name` in a form body or query ("a=1&b=2"); only the characters a code holds
// are kept, so nothing of it needs decoding or escaping.
std::string form_value(const std::string& form, const std::string& name) {
  std::size_t at = 0;
  while (at <= form.size()) {
    std::size_t end = form.find('&', at);
    if (end == std::string::npos) end = form.size();
    const std::string pair = form.substr(at, end - at);
    if (pair.rfind(name + "=", 0) == 0) {
      std::string value;
      for (char c : pair.substr(name.size() + 1)) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-') value += c;
      }
      return value;
    }
    at = end + 1;
  }
  return {};
}

ScriptedReply page(int status, const std::string& body) {
  return ScriptedReply{
      .status = status,
      .headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'"}},
      .body = "<!doctype html><html><head><meta charset=utf-8><title>Palvenor site stand-in</title>"
              "<style>body{font:16px system-ui,sans-serif;max-width:32em;margin:4em auto;padding:0 1em}"
              "input{font:1.4em monospace;width:9em}button{font-size:1em;padding:.4em 1em}</style></head><body>" +
              body + "</body></html>"};
}

class DemoSite {
 public:
  explicit DemoSite(std::string origin) : origin_(std::move(origin)) {}

  // The gateway whose link shows `code` joins the account as the machine `id` named `label`
  // (the real site learns both from the gateway itself).
  void know_machine(const std::string& code, std::string id, std::string label) {
    known_[normal_code(code)] = {std::move(id), std::move(label)};
  }

  ScriptedReply device_code() {
    std::lock_guard lock(mutex_);
    Pending pending{random_code(), std::chrono::steady_clock::now() + code_lifetime, false};
    const std::string device = random_hex(16);
    codes_[device] = pending;
    return replies::device_code(device, pending.user_code, origin_ + "/device",
                                std::chrono::duration_cast<std::chrono::seconds>(code_lifetime).count(),
                                poll_interval_s, origin_ + "/device?user_code=" + pending.user_code);
  }

  ScriptedReply device_page(const RecordedRequest& request) {
    const std::string code = normal_code(form_value(request.query, "user_code"));
    return page(200,
                "<h1>Sign in to Palvenor</h1><p>This is the site stand-in of the default run. Confirm the code "
                "Palvenor shows; you are then signed in as Demo User.</p><form method=post action=/device>"
                "<p><input name=user_code autocomplete=off placeholder=XXXX-XXXX value=\"" + code +
                "\"></p><p><button>Confirm</button></p></form>");
  }

  ScriptedReply confirm(const RecordedRequest& request) {
    const std::string code = normal_code(form_value(request.body, "user_code"));
    std::lock_guard lock(mutex_);
    for (auto& [device, pending] : codes_) {
      if (pending.user_code == code && std::chrono::steady_clock::now() < pending.expires) {
        pending.confirmed = true;
        return page(200, "<h1>Signed in</h1><p>You can go back to Palvenor now.</p>");
      }
    }
    return page(404, "<h1>Unknown code</h1><p>That code is unknown or has expired. "
                     "<a href=/device>Try again</a>.</p>");
  }

  ScriptedReply token(const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    const std::string device = body.is_object() ? body.value("device_code", "") : "";
    std::lock_guard lock(mutex_);
    auto it = codes_.find(device);
    if (it == codes_.end() || std::chrono::steady_clock::now() >= it->second.expires) {
      return replies::error_code("expired_token");
    }
    if (!it->second.confirmed) return replies::error_code("authorization_pending");
    codes_.erase(it);
    const std::string token = "site-standin-" + random_hex(24);
    tokens_.insert(token);
    return replies::granted(token);
  }

  ScriptedReply session(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    return signed_in(request) ? replies::session(demo_user) : replies::no_session();
  }

  ScriptedReply sign_out(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    if (auto token = bearer(request)) tokens_.erase(*token);
    return replies::json(200, {{"success", true}});
  }

  // The calls of a signed-in client: 401 without a session this site gave.
  template <class Answer>
  ScriptedReply with_session(const RecordedRequest& request, Answer answer) {
    std::lock_guard lock(mutex_);
    if (!signed_in(request)) return replies::json(401, {{"error", "sign in first"}});
    return answer();
  }

  ScriptedReply machines() { return replies::json(200, {{"machines", machines_}}); }

  ScriptedReply approve(const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    const std::string code = normal_code(body.is_object() ? body.value("user_code", "") : "");
    if (code.empty()) return replies::json(404, {{"error", "unknown code"}});
    // A machine is named by its endpoint id, the public half of its own relay key; the client
    // keeps no machine whose id is not one. A gateway this site was told of joins as itself.
    std::string id = palv::p2p::node_id_text(palv::p2p::SecretKey::generate().public_key());
    std::string label = "Server " + code;
    if (auto known = known_.find(code); known != known_.end()) {
      std::tie(id, label) = known->second;
      for (const auto& machine : machines_) {
        if (machine["id"] == id) return replies::json(200, {{"ok", true}});
      }
    }
    machines_.push_back(json{{"id", id},
                             {"label", label},
                             {"relays", json::array({"https://relay.palvenor.app"})},
                             {"online", false},
                             {"last_seen_at_ms", now_ms()}});
    return replies::json(200, {{"ok", true}});
  }

  ScriptedReply remove(const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    const std::string id = body.is_object() ? body.value("id", "") : "";
    for (auto it = machines_.begin(); it != machines_.end(); ++it) {
      if ((*it)["id"] == id) {
        machines_.erase(it);
        return replies::json(200, {{"ok", true}});
      }
    }
    return replies::json(404, {{"error", "no such machine"}});
  }

 private:
  struct Pending {
    std::string user_code;
    std::chrono::steady_clock::time_point expires;
    bool confirmed = false;
  };

  static std::optional<std::string> bearer(const RecordedRequest& request) {
    auto header = request.header("authorization");
    if (!header || header->rfind("Bearer ", 0) != 0) return std::nullopt;
    return header->substr(7);
  }
  bool signed_in(const RecordedRequest& request) const {
    auto token = bearer(request);
    return token && tokens_.contains(*token);
  }
  std::string random_hex(std::size_t bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
      const auto b = static_cast<unsigned>(random_() & 0xff);
      out += digits[b >> 4];
      out += digits[b & 0xf];
    }
    return out;
  }
  std::string random_code() {
    const std::string letters = code_letters;
    std::string code;
    for (int i = 0; i < 8; ++i) code += letters[random_() % letters.size()];
    return code.substr(0, 4) + "-" + code.substr(4);
  }

  const std::string origin_;
  std::mutex mutex_;
  std::random_device random_;
  std::map<std::string, Pending> codes_;
  std::set<std::string> tokens_;
  json machines_ = json::array();
  std::map<std::string, std::pair<std::string, std::string>> known_;  // code -> (id, label)
};

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  struct Known {
    std::string code, id, label;
  };
  std::vector<Known> known;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--gateway-link" && i + 3 < argc) {
      Known k{argv[i + 1], argv[i + 2], argv[i + 3]};
      i += 3;
      if (normal_code(k.code).empty() || k.id.size() != 64 || k.id.find_first_not_of("0123456789abcdef") != std::string::npos) {
        std::fprintf(stderr, "site-standin: --gateway-link needs a code, a 64-digit endpoint id and a label\n");
        return 2;
      }
      known.push_back(std::move(k));
    } else {
      std::fprintf(stderr, "site-standin: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  const palv::testkit::StopSignals stop;

  auto started = palv::testkit::SiteStandIn::start(port);
  if (!started) {
    std::fprintf(stderr, "site-standin: %s\n", started.error().c_str());
    return 1;
  }
  palv::testkit::SiteStandIn& site = *started.value();
  DemoSite demo(site.origin());
  for (auto& k : known) demo.know_machine(k.code, std::move(k.id), std::move(k.label));
  using Request = const RecordedRequest&;
  site.set_responder("POST", paths::device_code, [&](Request) { return demo.device_code(); });
  site.set_responder("POST", paths::device_token, [&](Request r) { return demo.token(r); });
  site.set_responder("GET", paths::get_session, [&](Request r) { return demo.session(r); });
  site.set_responder("POST", paths::sign_out, [&](Request r) { return demo.sign_out(r); });
  site.set_responder("GET", "/device", [&](Request r) { return demo.device_page(r); });
  site.set_responder("POST", "/device", [&](Request r) { return demo.confirm(r); });
  site.set_responder("GET", paths::machines,
                     [&](Request r) { return demo.with_session(r, [&] { return demo.machines(); }); });
  site.set_responder("POST", paths::machines_approve,
                     [&](Request r) { return demo.with_session(r, [&] { return demo.approve(r); }); });
  site.set_responder("DELETE", paths::machines,
                     [&](Request r) { return demo.with_session(r, [&] { return demo.remove(r); }); });
  for (const char* method : {"POST", "DELETE"}) {
    site.set_responder(method, paths::relay_endpoints, [&](Request r) {
      return demo.with_session(r, [] { return replies::json(200, {{"ok", true}}); });
    });
  }
  std::printf("site-standin: serving %s\n", site.origin().c_str());
  std::fflush(stdout);
  stop.wait();
  site.stop();
  return 0;
}
