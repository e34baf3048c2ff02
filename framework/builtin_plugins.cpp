// The plug-ins every application carries: event (page listeners and page emits), app (identity
// queries) and resources (releasing objects the page holds by id).

#include <string>

#include "framework/app_core.hpp"

namespace palv::fw {

namespace {

// Reported by the app plug-in's framework_version command; the application's own version comes
// from its configuration instead.
constexpr std::string_view framework_version_text = "0.1.0";

// A target is a window label, given as text or as {label}; absent or null means any window.
Result<std::optional<std::string>, std::string> read_target(const CommandRequest& req) {
  auto raw = req.optional_arg<nlohmann::json>("target");
  if (!raw) return Err{std::move(raw).error()};
  // The outer result carries a read error, the inner optional an argument that was not given; the
  // latter is a success that means any window.
  if (!raw.value()) return std::optional<std::string>{};
  const auto& t = *raw.value();
  if (t.is_string()) return std::optional<std::string>{t.get<std::string>()};
  if (t.is_object() && t.contains("label") && t["label"].is_string())
    return std::optional<std::string>{t["label"].get<std::string>()};
  // Looked at after the label, so an object holding both a label and the kind "Any" still names
  // one window. An object with neither is rejected below.
  if (t.is_object() && t.value("kind", "") == "Any") return std::optional<std::string>{};
  return Err{invalid_arg_text(req.command(), "target", "expected a window label")};
}

// Page side of the event system. Handlers check their arguments first and then hand over to the
// core or the application handle; each returns right after a reject, so a call gets a single
// answer.
Plugin event_plugin() {
  Plugin p;
  p.key = "event";
  // Arguments are all read before the listener is registered, so a rejected call leaves no
  // listener behind. The listener is tied to the calling document through call_state, and the id
  // in the answer is what the page passes back to unlisten as eventId.
  p.commands["listen"] = [](CommandRequest& req) {
    auto event = req.arg<std::string>("event");
    if (!event) return req.reject(event.error());
    // Dumping the name as JSON puts it in quotes and escapes control characters in the error text.
    if (!is_valid_event_name(*event)) return req.reject("invalid event name " + nlohmann::json(*event).dump());
    auto target = read_target(req);
    if (!target) return req.reject(target.error());
    auto handler = req.arg<std::uint32_t>("handler");
    if (!handler) return req.reject(handler.error());
    const auto id = req.app().core()->listen(detail::call_state(req), req.caller().window_label,
                                             std::move(event).value(), std::move(target).value(),
                                             *handler);
    req.resolve(id);
  };
  p.commands["unlisten"] = [](CommandRequest& req) {
    auto event = req.arg<std::string>("event");
    if (!event) return req.reject(event.error());
    auto id = req.arg<std::uint32_t>("eventId");
    if (!id) return req.reject(id.error());
    // The core's unlisten returns nothing, so the page gets null whether or not the id matched a
    // listener.
    req.app().core()->unlisten(detail::call_state(req), *event, *id);
    req.resolve(nullptr);
  };
  p.commands["emit"] = [](CommandRequest& req) {
    auto event = req.arg<std::string>("event");
    if (!event) return req.reject(event.error());
    if (!is_valid_event_name(*event)) return req.reject("invalid event name " + nlohmann::json(*event).dump());
    auto payload = req.optional_arg<nlohmann::json>("payload");
    if (!payload) return req.reject(payload.error());
    // A payload that was left out is delivered as JSON null.
    req.app().emit(*event, payload->value_or(nullptr));
    req.resolve(nullptr);
  };
  p.commands["emit_to"] = [](CommandRequest& req) {
    auto event = req.arg<std::string>("event");
    if (!event) return req.reject(event.error());
    if (!is_valid_event_name(*event)) return req.reject("invalid event name " + nlohmann::json(*event).dump());
    auto target = read_target(req);
    if (!target) return req.reject(target.error());
    auto payload = req.optional_arg<nlohmann::json>("payload");
    if (!payload) return req.reject(payload.error());
    // Without a target this becomes a plain emit: the target "main" goes to that window's
    // listeners, {"kind": "Any"} to those of every window.
    if (target.value()) {
      req.app().emit_to(**target, *event, payload->value_or(nullptr));
    } else {
      req.app().emit(*event, payload->value_or(nullptr));
    }
    req.resolve(nullptr);
  };
  return p;
}

// Identity queries that take no arguments and do not reject; version, name and identifier are read
// from the configuration at the time of the call.
Plugin app_plugin() {
  Plugin p;
  p.key = "app";
  p.commands["version"] = [](CommandRequest& req) {
    req.resolve(req.app().config().version.to_string());
  };
  p.commands["name"] = [](CommandRequest& req) { req.resolve(req.app().config().product_name); };
  p.commands["identifier"] = [](CommandRequest& req) { req.resolve(req.app().config().identifier); };
  p.commands["framework_version"] = [](CommandRequest& req) { req.resolve(framework_version_text); };
  // No installer bundle kind is known to a program built from source.
  p.commands["bundle_type"] = [](CommandRequest& req) { req.resolve(nullptr); };
  p.commands["supports_multiple_windows"] = [](CommandRequest& req) { req.resolve(true); };
  // The app plug-in raises no events of its own on this platform.
  p.commands["register_listener"] = [](CommandRequest& req) { req.resolve(nullptr); };
  // Stores nothing and answers null like register_listener, so the page's call still settles.
  p.commands["remove_listener"] = [](CommandRequest& req) { req.resolve(nullptr); };
  return p;
}

Plugin resources_plugin() {
  Plugin p;
  p.key = "resources";
  p.commands["close"] = [](CommandRequest& req) {
    auto rid = req.arg<std::uint32_t>("rid");
    if (!rid) return req.reject(rid.error());
    // A close that returns false is reported to the page: for rid 7 the text is "resource id 7 is
    // invalid".
    if (!req.app().resources().close(*rid)) {
      return req.reject("resource id " + std::to_string(*rid) + " is invalid");
    }
    req.resolve(nullptr);
  };
  return p;
}

}  // namespace

// None of the three sets a setup function, so they contribute commands alone.
std::vector<Plugin> builtin_plugins() {
  std::vector<Plugin> out;
  out.push_back(event_plugin());
  out.push_back(app_plugin());
  out.push_back(resources_plugin());
  return out;
}

// The configuration is parsed before the access table is compiled, so when both are malformed the
// configuration's error is the one thrown.
Context make_context(std::string_view app_config_json, const AclTable& acl_table,
                     const AssetPack& assets) {
  auto config = parse_app_config(app_config_json);
  if (!config) throw std::runtime_error(config.error());
  auto acl = Acl::compile(acl_table);
  if (!acl) throw std::runtime_error(acl.error());
  // The context keeps a pointer to the pack, not a copy, so the caller's pack must outlive the
  // context. The window icon starts out empty.
  return Context{std::move(config).value(), std::move(acl).value(), &assets, {}};
}

}  // namespace palv::fw
