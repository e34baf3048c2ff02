/*
 * Answers the tool commands with fixed replies instead of doing the work. A refusal is an Err
 * holding JSON, either a bare string or an object with a message, while the other tool replies
 * succeed with null or an empty list. Only preview_close and editor_set_machines change the state
 * they are given.
 */
#include "tools/answers.hpp"

#include <utility>

namespace palv::tools {
namespace {

constexpr const char* ports_unavailable_text = "localhost ports are not available on Windows yet";
constexpr const char* preview_unavailable_text = "The browser preview isn't available here";
constexpr const char* preview_not_open_text = "The preview isn't open";
constexpr const char* editor_unavailable_text = "Open in editor is not available here";

}  // namespace

ToolReply ports_unavailable(PortForwards&) {
  return Err{nlohmann::json{{"message", ports_unavailable_text}, {"busy", false}}};
}

ToolReply preview_open() { return Err{nlohmann::json(preview_unavailable_text)}; }
ToolReply preview_navigate() { return Err{nlohmann::json(preview_not_open_text)}; }
ToolReply preview_pick(PreviewState&, bool) { return Err{nlohmann::json(preview_not_open_text)}; }
ToolReply preview_capture() { return Err{nlohmann::json(preview_not_open_text)}; }

ToolReply preview_close(PreviewState& state) {
  state.picking.store(false);
  return nlohmann::json(nullptr);
}

ToolReply preview_set_bounds() { return nlohmann::json(nullptr); }

ToolReply editor_list() { return nlohmann::json::array(); }

nlohmann::ordered_json editor_ssh_status() {
  // ordered_json keeps members as written; plain nlohmann::json sorts its keys and would put
  // include_present first.
  return nlohmann::ordered_json{{"supported", false}, {"include_present", false}};
}

ToolReply editor_ssh_install() {
  return Err{nlohmann::json{{"message", editor_unavailable_text}}};
}

ToolReply editor_set_machines(EditorState& state, std::vector<NetMachine> machines) {
  state.set_machines(std::move(machines));
  return nlohmann::json(nullptr);
}

ToolReply editor_open() {
  // Carries a kind beside the message, which editor_ssh_install leaves out.
  return Err{nlohmann::json{{"kind", "unavailable"}, {"message", editor_unavailable_text}}};
}

fw::Plugin preview_pick_plugin() {
  fw::Plugin plugin;
  plugin.key = "preview-pick";
  // Only the preview's own page would call this, and no preview opens on this platform.
  plugin.commands["picked"] = [](fw::CommandRequest& req) {
    auto pick = req.optional_arg<nlohmann::json>("pick");
    // A pick that cannot be read rejects the request; one that can is dropped and answered with
    // null.
    if (!pick) return req.reject(pick.error());
    req.resolve(nullptr);
  };
  return plugin;
}

}  // namespace palv::tools
