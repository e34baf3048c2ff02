/*
 * Builds the error texts of failed calls and carries one answer per call back to the page. The
 * resolve and reject methods all end in CommandRequest::answer, which hands the body to the shared
 * CallState; the first answer wins there and later ones are refused. Named arguments are found
 * through lookup, which tells a bytes payload, an absent key and a found value apart. Moving a
 * request hands on the duty to answer, and a request destroyed with that duty still open rejects
 * the call itself.
 */
#include "framework/command.hpp"


#include "core/logging.hpp"
#include "framework/app_core.hpp"
#include "framework/log_target.hpp"

namespace palv::fw {

std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::string command_not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view cause) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += cause;
  return text;
}

// For command `open` and key `path` this gives "invalid args `path` for command `open`: command
// open missing required key path".
std::string missing_key_text(std::string_view command, std::string_view key) {
  return invalid_arg_text(command, key,
                          "command " + std::string(command) + " missing required key " +
                              std::string(key));
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

namespace detail {

bool CallState::answer(bool ok, Body body) {
  // The exchange sets the flag and reads its old value in one step, so of two racing answers just
  // one gets past this line. If the page is already gone, the body is dropped but the call still
  // counts as answered and the result is true.
  if (answered.exchange(true)) return false;
  if (auto p = page.lock()) {
    PageMessage msg;
    msg.kind = PageMessage::Kind::reply;
    msg.id = call_id;
    msg.ok = ok;
    msg.body = std::move(body);
    p->post(generation, std::move(msg));
  }
  return true;
}

// Dereferences call_ unchecked, so the request must not have been moved from.
const CallState& call_state(const CommandRequest& request) { return *request.call_; }

// The name counts bits: a signed type of 4 bytes gives "i32", an unsigned one of 2 bytes "u16".
std::string integer_name(bool is_signed, std::size_t bytes) {
  return std::string(is_signed ? "i" : "u") + std::to_string(bytes * 8);
}

}  // namespace detail

CommandRequest::CommandRequest(std::string command, Payload payload, Headers headers, Caller caller,
                               AppHandle app, std::shared_ptr<detail::CallState> call,
                               std::vector<nlohmann::json> scopes)
    : command_(std::move(command)),
      payload_(std::move(payload)),
      headers_(std::move(headers)),
      caller_(std::move(caller)),
      app_(std::move(app)),
      call_(std::move(call)),
      scopes_(std::move(scopes)) {}

// Moving call_ leaves the source's pointer null, which is how valid() and the destructor know that
// the source no longer owes an answer. The application handle is copied, so the source keeps its
// own.
CommandRequest::CommandRequest(CommandRequest&& other) noexcept
    : command_(std::move(other.command_)),
      payload_(std::move(other.payload_)),
      headers_(std::move(other.headers_)),
      caller_(std::move(other.caller_)),
      app_(other.app_),
      call_(std::move(other.call_)),
      scopes_(std::move(other.scopes_)) {}

CommandRequest& CommandRequest::operator=(CommandRequest&& other) noexcept {
  if (this != &other) {
    // The call held so far must be answered before call_ is overwritten, or its page side would
    // wait forever. It also has to come before command_ changes, because the text names the old
    // command.
    if (call_ && !call_->answered.load()) {
      answer(false, Body::from_json_text(nlohmann::json("command " + command_ +
                                                        " ended without an answer")
                                             .dump()));
    }
    command_ = std::move(other.command_);
    payload_ = std::move(other.payload_);
    headers_ = std::move(other.headers_);
    caller_ = std::move(other.caller_);
    app_ = other.app_;
    call_ = std::move(other.call_);
    scopes_ = std::move(other.scopes_);
  }
  return *this;
}

CommandRequest::~CommandRequest() {
  if (call_ && !call_->answered.load()) {
    PALV_WARN(log_target, "command ended without an answer", {"command", command_});
    answer(false,
           Body::from_json_text(nlohmann::json("command " + command_ + " ended without an answer")
                                    .dump()));
  }
}

std::span<const std::uint8_t> CommandRequest::bytes() const {
  if (const auto* b = std::get_if<Bytes>(&payload_)) return *b;
  return {};
}

const nlohmann::json& CommandRequest::args() const {
  // Static, so that the returned reference stays valid for a bytes call.
  static const nlohmann::json null_value;
  if (const auto* j = std::get_if<nlohmann::json>(&payload_)) return *j;
  return null_value;
}

Result<const nlohmann::json*, std::string> CommandRequest::lookup(std::string_view key) const {
  const auto* j = std::get_if<nlohmann::json>(&payload_);
  if (j == nullptr) return Err{bytes_payload_text(command_, key)};
  // Arguments that are JSON but not an object, such as null or an array, count as having no keys,
  // so a required argument reports a missing key and an optional one is simply empty.
  if (!j->is_object()) return static_cast<const nlohmann::json*>(nullptr);
  auto it = j->find(key);
  if (it == j->end()) return static_cast<const nlohmann::json*>(nullptr);
  return &*it;
}

Result<Channel, std::string> CommandRequest::channel_arg(std::string_view key) const {
  auto value = lookup(key);
  if (!value) return Err{std::move(value).error()};
  if (value.value() == nullptr) return Err{missing_key_text(command_, key)};
  auto id = Channel::parse_reference(*value.value());
  if (!id) {
    return Err{invalid_arg_text(command_, key,
                                "invalid type: " + detail::json_kind(*value.value()) +
                                    ", expected a channel reference")};
  }
  return Channel(call_->page, call_->generation, *id);
}

bool CommandRequest::replied() const { return call_ && call_->answered.load(); }

void CommandRequest::answer(bool ok, Body body) {
  if (!call_) return;
  if (!call_->answer(ok, std::move(body))) {
    PALV_WARN(log_target, "command answered twice; the later answer is dropped", {"command", command_});
  }
}

void CommandRequest::resolve(const nlohmann::json& result) {
  std::string text;
  // dump() throws on a string that is not valid UTF-8. The call is then rejected with the
  // exception's text, so it still gets an answer.
  try {
    text = result.dump();
  } catch (const nlohmann::json::exception& e) {
    answer(false, Body::from_json_text(nlohmann::json(std::string(e.what())).dump()));
    return;
  }
  answer(true, Body::from_json_text(std::move(text)));
}

void CommandRequest::resolve_json_text(std::string json_text) {
  answer(true, Body::from_json_text(std::move(json_text)));
}

void CommandRequest::resolve_unvouched_json_text(std::string json_text) {
  answer(true, Body::from_unvouched_json_text(std::move(json_text)));
}

void CommandRequest::resolve_bytes(Bytes bytes) { answer(true, Body::from_bytes(std::move(bytes))); }

void CommandRequest::reject(const nlohmann::json& error) {
  std::string text;
  try {
    text = error.dump();
  } catch (const nlohmann::json::exception& e) {
    text = nlohmann::json(std::string(e.what())).dump();
  }
  answer(false, Body::from_json_text(std::move(text)));
}

void CommandRequest::reject_json_text(std::string json_text) {
  answer(false, Body::from_json_text(std::move(json_text)));
}

}  // namespace palv::fw
