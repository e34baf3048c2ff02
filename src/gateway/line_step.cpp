#include "gateway/line_step.hpp"

#include <utility>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "gateway/frames.hpp"
#include "gateway/json_text.hpp"
#include "gateway/log_target.hpp"

namespace palv::gateway {
namespace {

using Json = nlohmann::json;

// Lines that are not valid UTF-8 are repaired (invalid bytes become U+FFFD) rather than
// ending the connection: a gateway that replays the same bad event after every re-attach
// would otherwise keep the host in a reconnect loop.
void check_text(const std::string& host_id, std::string& text) {
  if (is_valid_utf8(text)) return;
  PALV_WARN(log_target, "gateway line was not valid UTF-8; invalid bytes replaced", {"host_id", host_id},
            {"bytes", text.size()});
  text = utf8_lossy(text);
}

// Gateway lines are read with the strict reader. Its nesting cap keeps every later step
// (the page's serialiser, the log, copies) free of deep recursion; a number out of range, a
// NUL or other text after the value make the line unparseable like any syntax error. Such a
// line is dropped with a warning and the connection goes on; a repeated key keeps its last
// value, as the gateway's own writer never repeats one. The text is repaired before it is
// read (check_text), so the reader need not look for ill-formed UTF-8 a second time.
constexpr JsonReadOptions gateway_line_options{.refuse_duplicate_keys = false,
                                               .refuse_byte_order_mark = true,
                                               .refuse_invalid_utf8 = true,
                                               .refuse_trailing_text = true,
                                               .max_depth = 128};

// A frame quoted in a warning: at most this many bytes of its compact form.
constexpr std::size_t logged_frame_bytes = 1024;

std::string frame_excerpt(const Json& value) { return std::string(truncate_utf8(to_compact(value), logged_frame_bytes)); }

void warn_neither(const Json& value) {
  PALV_WARN(log_target, "frame is neither a response nor a notification", {"frame", frame_excerpt(value)});
}

// A notification's method and params (null when absent, taken out of `value`); none when
// `value` has no string "method".
std::optional<Notification> take_notification(Json& value) {
  auto m = value.find("method");
  if (m == value.end() || !m->is_string()) return std::nullopt;
  Notification n{m->get<std::string>(), nullptr};
  if (auto p = value.find("params"); p != value.end()) n.params = std::move(*p);
  return n;
}

// The event goes on with the params as the line wrote them when that text is already the
// compact form the page would get, which spares writing the value out again.
void forward(const std::string& host_id, const EventSink& sink, Notification n, std::string_view line) {
  if (!sink) return;
  std::string params_text;
  if (auto raw = compact_params_text(line)) params_text = *raw;
  sink(GwEvent{host_id, std::move(n.method), std::move(n.params), std::move(params_text)});
}

// The reply `value` carries: its error, or its result (null when absent).
ReplyValue reply_value(Json& value) {
  if (auto e = value.find("error"); e != value.end()) {
    RpcFailure f = rpc_failure_of(*e);
    return ReplyValue(Err(GwError{GwRpc{f.code, std::move(f.message)}}));
  }
  if (auto r = value.find("result"); r != value.end()) return ReplyValue(std::move(*r));
  return ReplyValue(Json(nullptr));
}

// The answer for the request waiting for `value`'s id.
MatchedReply match_reply(PendingRequest p, Json& value, Clock::time_point now) {
  const std::uint64_t round_trip_ms = whole_ms(now - p.sent_at);
  if ((round_trip_ms > p.wait_ms ? round_trip_ms - p.wait_ms : 0) > 1000) {
    PALV_WARN(log_target, "daemon was slow to answer", {"method", p.method}, {"round_trip_ms", round_trip_ms},
              {"held_ms", p.wait_ms});
  }
  return MatchedReply{std::move(p.reply), reply_value(value)};
}

}  // namespace

std::optional<Json> read_gateway_frame(const std::string& host_id, std::string& text, bool warn_unparseable) {
  const std::size_t bytes = text.size();
  check_text(host_id, text);
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  auto parsed = parse_json(trimmed, gateway_line_options);
  if (!parsed) {
    if (!warn_unparseable) return std::nullopt;
    PALV_WARN(log_target, "dropping unparseable gateway frame: " + parsed.error().text(), {"host_id", host_id},
              {"bytes", bytes});
    return std::nullopt;
  }
  return std::move(parsed).value();
}

void track_subscription_event(Subscriptions& subscriptions, AttachRetries& attach_retries, const std::string& method,
                              const Json& params, Clock::time_point now) {
  auto sid = string_member(params, "subscription_id");
  if (!sid) return;
  const char* seq_key = method == "event" ? "seq" : method == "replay" ? "high_water_seq" : method == "snapshot" ? "event_seq" : nullptr;
  if (seq_key) {
    if (auto seq = unsigned_member(params, seq_key)) {
      if (auto rec = subscriptions.find(*sid); rec != subscriptions.end()) rec->second.seq = *seq;
    }
    attach_retries.erase(*sid);
    return;
  }
  if (method == "detached") {
    if (string_member(params, "reason") == std::optional<std::string>("session_gone")) {
      subscriptions.erase(*sid);
      attach_retries.erase(*sid);
      return;
    }
    if (subscriptions.count(*sid) && !attach_retries.count(*sid)) {
      attach_retries[*sid] = AttachRetry{attach_retry_start_ms, now + std::chrono::milliseconds(attach_retry_start_ms)};
    }
  }
}

LineStepOutcome gateway_line_step(LineState& state, std::string& text, Clock::time_point now) {
  std::optional<Json> read = read_gateway_frame(state.host_id, text);
  if (!read) return {};
  Json& value = *read;
  if (!value.is_object()) {
    warn_neither(value);
    return {};
  }
  if (auto n = take_notification(value)) {
    if (n->method == "detached") {
      if (auto sid = string_member(n->params, "subscription_id")) state.attached.erase(*sid);
    }
    track_subscription_event(state.subscriptions, state.attach_retries, n->method, n->params, now);
    forward(state.host_id, state.sink, std::move(*n), text);
    return {};
  }
  const auto id = frame_id(value);
  if (!id) {
    warn_neither(value);
    return {};
  }
  if (state.ping_outstanding && *id == *state.ping_outstanding) return {std::move(value), std::nullopt};
  auto it = state.pending.find(*id);
  if (it == state.pending.end()) {
    PALV_DEBUG(log_target, "response for unknown/internal request id (likely a resubscribe)", {"id", *id});
    return {};
  }
  PendingRequest p = std::move(it->second);
  state.pending.erase(it);
  return {std::nullopt, match_reply(std::move(p), value, now)};
}

std::optional<Json> handshake_line_step(const std::string& host_id, const EventSink& sink, std::string& text,
                                        std::uint64_t expected_id) {
  // A line that does not parse is skipped without a word, as any line that is not the reply.
  // One that is not valid UTF-8 is repaired first, as on the live connection, rather than
  // ending the handshake: a gateway that sends the same bad event before every hello would
  // otherwise never be reached.
  std::optional<Json> read = read_gateway_frame(host_id, text, false);
  if (!read || !read->is_object()) return std::nullopt;
  if (auto n = take_notification(*read)) {
    forward(host_id, sink, std::move(*n), text);
    return std::nullopt;
  }
  if (frame_id(*read) == expected_id) return read;
  return std::nullopt;
}

}  // namespace palv::gateway
