#pragma once
// The messages the page's bridge script posts to native code. Each one is a JSON object:
//   {"t": "<bridge token>", "id": <call id>, "cmd": "<command>", "headers": {...},
//    "args": <any JSON> | "bytes": "<standard base64>"}
// The text comes from the page, so it is read strictly: invalid UTF-8, a key given twice
// (which two readers could take differently), text after the object or nesting beyond the
// reader's cap refuse the whole message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "framework/app.hpp"

namespace palv::fw {

// The call a message asks for, with `is_local` (the runner's verdict on the sending document)
// passed through. Headers that are not texts are left out. Errors are one line for the log
// and never quote the message.
Result<Invoke> read_page_message(std::string_view text, std::string_view token, bool is_local);

// The call id of a message that `read_page_message` refused, when the message is a call of the
// bridge script's own: it starts as the script writes every call, {"t":"<token>","id":<id>,
// with the token and a plain decimal id. Only the start of the text is read (a refused message
// may be too deep or too large to read whole), so that the refusal still answers the call.
std::optional<std::uint64_t> refused_call_id(std::string_view text, std::string_view token);

// A fresh bridge token: 16 bytes from the kernel's random source (getrandom, which needs no
// descriptor), as 32 hex digits. Aborts the process when the kernel gives no randomness: a
// guessable token would let any document in the view call native commands.
std::string new_bridge_token();

}  // namespace palv::fw
