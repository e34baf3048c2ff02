#pragma once
// The machine tools' commands as this platform answers them: port forwarding and the browser
// preview are not available, the editor list is empty and the editor cannot be opened. Each
// returns the command's JSON result or its JSON error value.

#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "framework/app.hpp"
#include "tools/net_machine.hpp"
#include "tools/state.hpp"

namespace palv::tools {

using ToolReply = Result<nlohmann::json, nlohmann::json>;

// Every ports command: {message: "localhost ports are not available on Windows yet", busy: false}.
ToolReply ports_unavailable(PortForwards& ports);

ToolReply preview_open();                               // not available here
ToolReply preview_navigate();                           // no preview is open
ToolReply preview_pick(PreviewState& state, bool on);   // no preview is open; picking stays off
ToolReply preview_capture();                            // no preview is open
ToolReply preview_close(PreviewState& state);           // null; picking off
ToolReply preview_set_bounds();                         // null

ToolReply editor_list();                                            // []
// {"supported": false, "include_present": false}, in this order.
nlohmann::ordered_json editor_ssh_status();
ToolReply editor_ssh_install();                                     // not available here
ToolReply editor_set_machines(EditorState& state, std::vector<NetMachine> machines);  // null
ToolReply editor_open();                                            // {kind: unavailable, ...}

// The "preview-pick" plug-in: its one command `picked`, which the access tables grant to no
// window, so the page never reaches it.
fw::Plugin preview_pick_plugin();

}  // namespace palv::tools
