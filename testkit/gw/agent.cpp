/*
 * Plays the "echo" agent: start_turn launches one coroutine per prompt, and that coroutine appends
 * the whole turn to the session's log as events. The RPC methods steer it through the TurnControl
 * they share with it: they store a steer, a decision or the cancelled flag, then cancel the `wake`
 * timer so that the coroutine looks again. A wake therefore carries no meaning of its own, and
 * each wait is followed by a check of the shared state. Sessions can vanish while a turn is
 * suspended, so the turn finds its session by id again after waiting.
 */
#include "gw/agent.hpp"

#include "gw/as_tuple.hpp"
#include "gw/methods.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>

namespace palv::testkit::gw {

namespace {

using asio::awaitable;
constexpr std::size_t context_window = 200000;
// Further options in an "ask:" prompt are dropped.
constexpr std::size_t max_options = 8;
// Counted in bytes, without the ellipsis that title_from adds.
constexpr std::size_t title_chars = 60;

// The %23 stands for '#', which unescaped would begin the URL's fragment and cut the image off.
const char* echo_icon =
    "data:image/svg+xml;utf8,<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'>"
    "<circle cx='8' cy='8' r='7' fill='%236b7280'/><text x='8' y='11.5' font-size='9' "
    "text-anchor='middle' fill='white'>e</text></svg>";


std::string trim_text(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r\n");
  // Without this exit, blank text would call substr with npos and throw.
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The prompt's text: its text parts, and references named in brackets.
std::string prompt_text(const json& content) {
  // Parts are joined by newlines, and a part that gives no text adds no empty line: the text "hi"
  // and a file reference to a.txt become "hi\n[file a.txt]".
  std::string text;
  for (const auto& part : content) {
    const std::string type = text_member(part, "type");
    std::string piece;
    if (type == "text") {
      piece = text_member(part, "text");
    } else if (type == "file_reference") {
      piece = "[file " + text_member(part, "path") + "]";
    } else if (type == "image") {
      piece = "[image]";
    } else if (!type.empty()) {
      piece = "[" + type + " " + text_member(part, "title") + "]";
    }
    if (piece.empty()) continue;
    if (!text.empty()) text += "\n";
    text += piece;
  }
  return text;
}

// Splits text into the pieces streamed as deltas: each word with the blanks after it.
std::vector<std::string> pieces(const std::string& text) {
  // The pieces joined together give back the text exactly. "a  b" gives "a  " and "b"; leading
  // blanks form a piece of their own, so " hi" gives " " and "hi".
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find_first_of(" \n", i);
    // The first search found the end of the word; this one skips the blanks after it. Either may
    // reach the end of the text, and `end` is past `i` in each case, so the loop advances.
    end = end == std::string::npos ? text.size() : text.find_first_not_of(" \n", end);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// Serves as the token count in the usage figures.
std::size_t word_count(const std::string& text) { return pieces(text).size(); }

// A chat's title from its first prompt, as agents name a chat: the first line with its blanks
// collapsed, cut at a word near the cap (never inside a UTF-8 sequence) with "…" after it.
std::string title_from(const std::string& text) {
  // Leading blanks and repeats are skipped as the line is copied, so at most one trailing blank is
  // left to remove. Text that starts with a newline gives an empty title.
  std::string line;
  for (char c : text.substr(0, text.find('\n'))) {
    const bool blank = c == ' ' || c == '\t' || c == '\r';
    if (blank && (line.empty() || line.back() == ' ')) continue;
    line += blank ? ' ' : c;
  }
  if (!line.empty() && line.back() == ' ') line.pop_back();
  if (line.size() <= title_chars) return line;
  // A space at index 60 still counts, as it leaves exactly 60 bytes before the cut.
  std::size_t cut = line.rfind(' ', title_chars);
  // A space in the first half would throw away too much, so a long word is cut at the cap instead.
  // The cut then moves back over UTF-8 continuation bytes: for a three-byte character at bytes 59
  // to 61 it goes from 60 to 59, and the character is left out whole.
  if (cut == std::string::npos || cut < title_chars / 2) {
    cut = title_chars;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  }
  return line.substr(0, cut) + "\u2026";
}

// One turn from prompt to idle. The coroutine in start_turn holds it by shared_ptr, which keeps
// `this` valid across the waits and for the output callback of run_command.
class Turn {
 public:
  Turn(Gateway& gw, std::shared_ptr<TurnControl> control) : gw_(gw), t_(std::move(control)) {}

  // Each branch returns here however it ends, cancelled or not, so that finish can close the turn
  // in one place.
  awaitable<void> run(json content) {
    const std::string text = prompt_text(content);
    input_words_ = word_count(text);
    emit({{"type", "state_changed"}, {"state", "running"}});
    // The prompt comes first: the turn it starts follows it, as a person sent them.
    user_message(json{{"type", "user_message"}, {"content", content}});
    emit({{"type", "turn_started"}, {"turn_id", t_->turn_id}});
    name_chat(text);

    // Lower-cased only to recognise the keyword; the command or question is taken from the text as
    // typed, so "RUN: echo Hi" runs "echo Hi".
    const std::string word = lower_text(trim_text(text));
    bool failed = false;
    // Both "run:" and "ask:" are four bytes long. The size test keeps substr from throwing on a
    // shorter prompt.
    const std::string rest = word.size() >= 4 ? trim_text(trim_text(text).substr(4)) : std::string();
    if (word.rfind("run:", 0) == 0) {
      co_await run_command(rest);
    } else if (word.rfind("ask:", 0) == 0) {
      co_await ask(rest);
    } else if (word == "fail" || word.rfind("fail ", 0) == 0 || word.rfind("fail:", 0) == 0) {
      // The keyword has to stand alone or be followed by a space or colon, so "failure" is echoed
      // like other text.
      const std::string reply = "Failing as asked.";
      co_await say(reply);
      failed = true;
    } else {
      const std::string reply = text.empty() ? std::string("(nothing to echo)") : text;
      co_await say(reply);
    }
    // Steers that came in during the reply are answered inside this same turn, before it is
    // closed, even when it is going to fail.
    co_await answer_steers();
    finish(failed);
  }

 private:
  void emit(json payload) { gw_.append(t_->session_id, std::move(payload)); }
  // False after an interrupt or once the session is gone. The two differ at the end: a cancelled
  // turn still gets its closing events, while a missing session has no log to take them.
  bool alive() const { return !t_->cancelled && gw_.find(t_->session_id) != nullptr; }

  // An untitled chat is named after the prompt that starts it, through the event a gw sends
  // whenever a chat's title changes.
  void name_chat(const std::string& text) {
    Session* session = gw_.find(t_->session_id);
    if (session == nullptr || !text_member(session->record, "title").empty()) return;
    // An empty title is not sent, so the chat stays untitled and its next turn tries again.
    std::string title = title_from(text);
    if (!title.empty()) emit({{"type", "session_title"}, {"title", std::move(title)}});
  }

  // Approval ids draw on the same counter, so item numbers can skip: a turn T that asks before a
  // command uses T-i1 for the prompt, T-a2 for the approval and T-i3 for the command.
  std::string next_item() { return t_->turn_id + "-i" + std::to_string(++items_); }

  void user_message(json payload) {
    std::string id = next_item();
    emit({{"type", "item_started"}, {"item_id", id}, {"turn_id", t_->turn_id}, {"item", payload}});
    emit({{"type", "item_completed"}, {"item_id", id}, {"turn_id", t_->turn_id}, {"item", payload}});
  }

  // Waits one pace step, or less when the turn is woken.
  awaitable<void> pause() {
    t_->wake.expires_after(gw_.echo_pace());
    // as_tuple makes a cancelled wait return its error instead of throwing, so being woken just
    // ends the pause early.
    co_await t_->wake.async_wait(as_tuple);
  }

  // Streams an agent message piece by piece.
  awaitable<void> say(const std::string& text) {
    if (!alive()) co_return;
    std::string id = next_item();
    json payload{{"type", "agent_message"}, {"content", json::array({{{"type", "text"}, {"text", ""}}})}};
    emit({{"type", "item_started"}, {"item_id", id}, {"turn_id", t_->turn_id}, {"item", payload}});
    std::string said;
    for (const auto& piece : pieces(text)) {
      // An interrupt breaks out rather than returning, so the started item is still completed with
      // the part already said. If it comes during the pause below, that one piece is still sent.
      if (!alive()) break;
      co_await pause();
      if (gw_.find(t_->session_id) == nullptr) co_return;
      said += piece;
      emit({{"type", "item_delta"}, {"item_id", id}, {"delta", {{"text", piece}}}});
    }
    output_words_ += word_count(said);
    // The completed item carries the whole text said, so it can be read without adding up the
    // deltas.
    payload["content"][0]["text"] = said;
    emit({{"type", "item_completed"}, {"item_id", id}, {"turn_id", t_->turn_id}, {"item", payload}});
  }

  // Asks for an approval and waits for its answer (or the end of the turn).
  awaitable<std::optional<json>> request_approval(const json& subject, const json& reason, const json& suggestions) {
    // Set before the request is announced, because approval_respond finds the waiting turn by this
    // id.
    t_->approval_id = t_->turn_id + "-a" + std::to_string(++items_);
    t_->decision.reset();
    emit({{"type", "approval_requested"},
          {"request", {{"id", t_->approval_id}, {"subject", subject}, {"reason", reason},
                       {"suggestions", suggestions}}}});
    // A steer cancels the same timer, so waking up does not mean an answer came. The timer is set
    // never to expire, and the loop waits again until there is a decision or the turn is over.
    while (!t_->decision && alive()) {
      t_->wake.expires_at(asio::steady_timer::time_point::max());
      co_await t_->wake.async_wait(as_tuple);
    }
    std::string id = t_->approval_id;
    // From here on an answer with this id no longer matches the turn.
    t_->approval_id.clear();
    // The turn was stopped or its session is gone. A stopped turn resolves its own request here;
    // for an answered one approval_respond has already appended that event.
    if (!t_->decision) {
      if (gw_.find(t_->session_id) != nullptr) {
        emit({{"type", "approval_resolved"}, {"approval_id", id}, {"summary", "Cancelled"},
              {"decision", {{"type", "cancel_turn"}}}});
      }
      co_return std::nullopt;
    }
    co_return t_->decision;
  }

  awaitable<void> run_command(const std::string& command) {
    if (command.empty()) {
      const std::string reply = "Nothing to run: write the command after \"run:\".";
      co_await say(reply);
      co_return;
    }
    Session* session = gw_.find(t_->session_id);
    if (session == nullptr) co_return;
    const std::string cwd = chat_folder(*session);
    json argv = json::array({"/bin/sh", "-c", command});
    // No question is asked in a mode other than "ask", or once an earlier answer in this chat had
    // session or persist scope; approval_respond sets that flag.
    bool allowed = session->record.value("approval_mode", "ask") != "ask" ||
                   session->record.value("commands_allowed", false);
    if (!allowed) {
      const json subject{{"type", "command"}, {"argv", argv}, {"cwd", cwd}};
      const json reason = "echo runs what you asked it to run";
      const json suggestions =
          json::array({{{"label", "Allow commands in this chat"}, {"rule", {{"type", "session"}}}}});
      std::optional<json> decision = co_await request_approval(subject, reason, suggestions);
      if (!decision) co_return;
      const std::string type = text_member(*decision, "type");
      if (type == "cancel_turn") {
        // Makes answer_steers skip its queue and finish report the turn as interrupted.
        t_->cancelled = true;
        co_return;
      }
      if (type != "allow") {
        std::string message = text_member(*decision, "message");
        const std::string reply =
            message.empty() ? std::string("The command was not run.") : "The command was not run: " + message;
        co_await say(reply);
        co_return;
      }
    }
    // An interrupt can arrive after the approval but before the turn resumes; the command must not
    // start then.
    if (!alive()) co_return;
    std::string id = next_item();
    json payload{{"type", "command_exec"}, {"command", command}, {"cwd", cwd}, {"output", ""}};
    emit({{"type", "item_started"}, {"item_id", id}, {"turn_id", t_->turn_id}, {"item", payload}});
    const std::string session_id = t_->session_id;
    // Sharing the handle with the TurnControl is what lets stop_turn kill the command while this
    // coroutine waits for it.
    ProcessOptions options{
        .argv = {"/bin/sh", "-c", command},
        .cwd = cwd,
        .on_output =
            [this, id, session_id](std::string_view piece) {
              if (gw_.find(session_id) == nullptr) return;
              emit({{"type", "item_delta"}, {"item_id", id}, {"delta", {{"output", std::string(piece)}}}});
            },
        .handle = t_->process,
    };
    ProcessResult result = co_await run_process(gw_.io(), std::move(options));
    // With the session gone there is no log to complete the item in. After a mere interrupt the
    // item is still completed, and say below then returns at once.
    if (gw_.find(session_id) == nullptr) co_return;
    payload["output"] = result.output;
    payload["exit_code"] = result.exit_code;
    if (!result.error.empty()) payload["error"] = result.error;
    emit({{"type", "item_completed"}, {"item_id", id}, {"turn_id", t_->turn_id}, {"item", payload}});
    if (Session* s = gw_.find(session_id)) {
      // Read after the item_completed event is appended, so that the mark takes in the command's
      // own last event.
      s->record["change_seq"] = s->last_seq;
      s->record["changed_at_ms"] = now_ms();
    }
    const std::string reply = result.exit_code == 0
                                  ? std::string("The command succeeded.")
                                  : "The command exited with code " + std::to_string(result.exit_code) + ".";
    co_await say(reply);
  }

  awaitable<void> ask(const std::string& spec) {
    // The first part that is not blank is the question and the rest are the options: "Which? | A |
    // | B" asks "Which?" with A and B.
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The end itself is allowed as a start, which covers an empty spec and one ending in a bar;
    // substr gives an empty part there, and it is dropped.
    while (start <= spec.size()) {
      std::size_t bar = spec.find('|', start);
      std::string part = trim_text(spec.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (!part.empty()) parts.push_back(part);
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    std::string question = parts.empty() ? std::string("What should echo say?") : parts.front();
    json options = json::array();
    for (std::size_t i = 1; i < parts.size() && options.size() < max_options; ++i) options.push_back(parts[i]);
    if (options.empty()) options = json::array({"Yes", "No"});
    const json subject{{"type", "question"}, {"prompt", question}, {"options", options}};
    const json no_reason;
    const json no_suggestions = json::array();
    std::optional<json> decision = co_await request_approval(subject, no_reason, no_suggestions);
    if (!decision) co_return;
    const std::string type = text_member(*decision, "type");
    if (type == "cancel_turn") {
      t_->cancelled = true;
      co_return;
    }
    std::string answer = text_member(*decision, "updated_input");
    // The chosen text arrives as `updated_input`; an allow without it counts as no answer, just
    // like a denial.
    const std::string reply = type != "allow" || answer.empty() ? std::string("No answer was given.")
                                                                 : "You answered: " + answer;
    co_await say(reply);
  }

  awaitable<void> answer_steers() {
    // Tested again after each reply, so steers that arrive while an earlier one is being answered
    // are taken up too, in order.
    while (alive() && !t_->steers.empty()) {
      std::string text = t_->steers.front();
      t_->steers.pop_front();
      user_message(json{{"type", "user_message"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}});
      const std::string reply = "Steered: " + text;
      co_await say(reply);
    }
  }

  void finish(bool failed) {
    Session* session = gw_.find(t_->session_id);
    if (session == nullptr) return;
    // Echoing "hello world" gives 2 words in, 2 out and 4 in total. The figures cover this turn
    // alone.
    const std::size_t total = input_words_ + output_words_;
    json usage{{"input_tokens", input_words_}, {"output_tokens", output_words_}, {"total_tokens", total},
               {"cache_read_tokens", 0}, {"cache_write_tokens", 0}, {"reasoning_tokens", 0},
               {"context_tokens", total}, {"context_window", context_window}, {"cost_usd", 0.0},
               {"token_breakdown_complete", true}};
    // Cancelling wins over failing, so a "fail" prompt stopped halfway ends as interrupted.
    if (t_->cancelled) {
      emit({{"type", "notice"}, {"level", "info"}, {"message", "Interrupted."}});
      emit({{"type", "turn_completed"}, {"turn_id", t_->turn_id}, {"usage", usage}, {"interrupted", true}});
    } else if (failed) {
      emit({{"type", "turn_failed"}, {"turn_id", t_->turn_id}, {"error", "echo was asked to fail"}});
    } else {
      emit({{"type", "turn_completed"}, {"turn_id", t_->turn_id}, {"usage", usage}});
    }
    // Sent for each outcome, which is how a failed turn's usage gets out, since turn_failed
    // carries none. The idle state comes last, after the turn has been closed.
    emit({{"type", "session_usage"}, {"usage", usage}});
    emit({{"type", "state_changed"}, {"state", "idle"}});
  }

  Gateway& gw_;
  std::shared_ptr<TurnControl> t_;
  int items_ = 0;
  // Counts the words of the starting prompt only; steers are not added.
  std::size_t input_words_ = 0;
  // Counts what was really streamed, replies to steers included, so an interrupted reply adds only
  // its spoken part.
  std::size_t output_words_ = 0;
};

// The reference lasts only while the session holds the turn, so use it before any co_await.
TurnControl& running_turn(Gateway& gw, const std::string& session_id) {
  Session& session = gw.require(session_id);
  if (!session.turn) throw failure(code_failed, "no turn is running");
  return *session.turn;
}

// The text the transcript shows for an answer.
std::string decision_summary(const json& decision) {
  const std::string type = text_member(decision, "type");
  if (type == "allow") {
    // Only a question's answer brings text in `updated_input`; other approvals are described by
    // their scope, and a missing scope reads as "Allowed once".
    if (decision.contains("updated_input") && decision["updated_input"].is_string()) {
      return "Answered: " + decision["updated_input"].get<std::string>();
    }
    const std::string scope = text_member(decision.value("scope", json::object()), "type");
    return scope == "session" ? "Allowed for this chat" : scope == "persist" ? "Always allowed" : "Allowed once";
  }
  if (type == "cancel_turn") return "Turn cancelled";
  const std::string message = text_member(decision, "message");
  return message.empty() ? "Denied" : "Denied: " + message;
}

}  // namespace

std::string start_turn(Gateway& gw, const std::string& session_id, json content) {
  Session& session = gw.require(session_id);
  if (session.turn) throw failure(code_failed, "a turn is already running; steer it or stop it first");
  auto control = std::make_shared<TurnControl>(gw.io());
  control->session_id = session_id;
  control->turn_id = gw.new_id("t");
  // Taken before the coroutine is spawned, so a second prompt is refused even if this turn has not
  // run yet.
  session.turn = control;
  session.record["last_prompt_ms"] = now_ms();
  auto turn = std::make_shared<Turn>(gw, control);
  asio::co_spawn(
      gw.io(),
      [turn, control, content = std::move(content), &gw]() -> awaitable<void> {
        // The reply to the prompt (turn_id) goes out before the turn's first event.
        co_await asio::post(gw.io(), asio::use_awaitable);
        // An exception that escaped would skip the release of `turn` below, and later prompts in
        // this chat would be refused as if it were still running.
        try {
          co_await turn->run(content);
        } catch (const std::exception& e) {
          log_line(gw.data_dir(), std::string("echo turn failed: ") + e.what());
        }
        // Releases the session only if it still holds this turn, so a turn that has since taken
        // its place is left alone.
        if (Session* s = gw.find(control->session_id); s != nullptr && s->turn == control) s->turn.reset();
      },
      asio::detached);
  return control->turn_id;
}

// The flag is what ends the turn. The kill and the cancel only cut short whatever it is waiting
// for, and the coroutine then sees the flag and closes the turn itself.
void stop_turn(TurnControl& turn) {
  turn.cancelled = true;
  turn.process->kill();
  turn.wake.cancel();
}

json agent_info(const std::string& agent_id) {
  // No id means echo, the default agent.
  if (agent_id == "echo" || agent_id.empty()) {
    return json{{"id", "echo"},
                {"display_name", "Echo"},
                {"description", "Streams your prompt back. \"run: CMD\" runs a command after you approve it, "
                                "\"ask: QUESTION | A | B\" asks you, \"fail\" fails the turn."},
                {"notes", "Built into the stand-in gateway; no network, no model."},
                {"icon_light", echo_icon},
                {"icon_dark", echo_icon},
                {"subscription_url", nullptr}};
  }
  if (agent_id == "mock") {
    return json{{"id", "mock"}, {"display_name", "Mock agent"},
                {"description", "The fake installer's agent; it answers like echo."}, {"notes", ""},
                {"icon_light", echo_icon}, {"icon_dark", echo_icon}, {"subscription_url", nullptr}};
  }
  // An unknown id is not an error: it gets a plain entry with the id as its name and no icons.
  return json{{"id", agent_id}, {"display_name", agent_id}, {"description", ""}, {"notes", ""},
              {"icon_light", nullptr}, {"icon_dark", nullptr}, {"subscription_url", nullptr}};
}

json agent_list(Gateway& gw) {
  json list = json::array({agent_info("echo")});
  if (agent_installed(gw, "mock")) list.push_back(agent_info("mock"));
  return list;
}

namespace agent_methods {

awaitable<json> prompt(Call& call) {
  const json& content = call.params["content"];
  // Returns as soon as the turn is set up; the reply itself arrives as session events.
  std::string turn_id = start_turn(call.gw, text_member(call.params, "session_id"), content);
  co_return json{{"turn_id", turn_id}};
}

awaitable<json> steer(Call& call) {
  TurnControl& turn = running_turn(call.gw, text_member(call.params, "session_id"));
  turn.steers.push_back(text_member(call.params, "text"));
  // Ends the current pace step early. The text is answered only after the running reply, command
  // or question is done.
  turn.wake.cancel();
  co_return json();
}

awaitable<json> interrupt(Call& call) {
  Session& session = call.gw.require(text_member(call.params, "session_id"));
  // Stopping an idle chat is not an error: the page sends it after a send settles.
  if (session.turn) stop_turn(*session.turn);
  // The closing events may still be on their way: the turn appends them when its coroutine
  // resumes.
  co_return json();
}

awaitable<json> rewind(Call& call) {
  const std::string id = text_member(call.params, "session_id");
  Session& session = call.gw.require(id);
  const json& to = call.params["to"];
  if (!to.is_string()) throw invalid_params("`to` must be a turn id or an item id");
  // A running turn would go on adding events for items that had just been removed.
  if (session.turn) throw failure(code_failed, "stop the running turn before rewinding");
  const std::string point = to.get<std::string>();
  auto& items = session.items;
  auto it = std::find_if(items.begin(), items.end(), [&](const json& item) {
    // The null default lets items without one of these ids pass as no match. A turn id matches
    // that turn's first item, so the whole turn goes.
    return item.value("turn_id", json()) == point || item.value("item_id", json()) == point;
  });
  if (it == items.end()) throw failure(code_not_found, "no such turn or item: " + point);
  // Counted before the erase, which invalidates the iterator. The matched item is included: a
  // match at index 2 of 5 items removes 3.
  const std::size_t removed = static_cast<std::size_t>(items.end() - it);
  items.erase(it, items.end());
  call.gw.append(id, json{{"type", "notice"}, {"level", "info"},
                          {"message", "Rewound: " + std::to_string(removed) +
                                          " items removed. Commands that ran are not undone."}});
  co_return json{{"removed_items", removed}};
}

awaitable<json> approval_respond(Call& call) {
  const std::string approval_id = text_member(call.params, "approval_id");
  const json& decision = call.params["decision"];
  const std::string type = text_member(decision, "type");
  // Refused before anything is logged, so a mistyped answer leaves the request waiting.
  if (type != "allow" && type != "deny" && type != "cancel_turn") {
    throw invalid_params("`decision.type` must be allow, deny or cancel_turn");
  }
  const json resolved{{"type", "approval_resolved"}, {"approval_id", approval_id}, {"decision", decision},
                      {"summary", decision_summary(decision)}};
  // The call names no session, so the waiting turn is searched for by its approval id.
  for (auto& [id, session] : call.gw.sessions()) {
    if (!session.turn || session.turn->approval_id != approval_id) continue;
    if (type == "allow") {
      const std::string scope = text_member(decision.value("scope", json::object()), "type");
      // Both scopes are stored in this chat's record, so "persist" does not reach other chats.
      if (scope == "session" || scope == "persist") session.record["commands_allowed"] = true;
    }
    // Holds the TurnControl on its own, so it stays valid below whatever the appends do to the
    // session.
    auto turn = session.turn;
    call.gw.append(id, resolved);
    // The turn goes on once nothing else waits: the chat is running again, not waiting.
    Session* answered = call.gw.find(id);
    // After cancel_turn the chat does not go back to running, as finish will soon report it idle.
    if (type != "cancel_turn" && answered != nullptr && answered->pending.empty()) {
      call.gw.append(id, json{{"type", "state_changed"}, {"state", "running"}});
    }
    // Stored before the wake, because request_approval looks for it when it wakes. The resolved
    // event is already in the log, so the turn's next events follow it.
    turn->decision = decision;
    turn->wake.cancel();
    co_return json();
  }
  // A request no turn waits on (one a scenario seeded) is answered in the log alone. No agent
  // carries that turn on, so once nothing else waits the chat is idle, not running.
  for (auto& [id, session] : call.gw.sessions()) {
    if (!session.pending.contains(approval_id)) continue;
    call.gw.append(id, resolved);
    Session* answered = call.gw.find(id);
    if (answered != nullptr && !answered->turn && answered->pending.empty()) {
      call.gw.append(id, json{{"type", "state_changed"}, {"state", "idle"}});
    }
    co_return json();
  }
  throw failure(code_not_found, "no such pending approval: " + approval_id);
}

awaitable<json> approval_pending(Call& call) {
  json pending = json::array();
  for (auto& [id, session] : call.gw.sessions()) {
    // Requests in unlisted sessions are left out, though approval_respond still accepts answers to
    // them.
    if (!session.listed) continue;
    for (auto& [approval_id, request] : session.pending.items()) {
      pending.push_back(json{{"session", {{"id", id}, {"title", session.record.value("title", "")}}},
                             {"session_id", id},
                             {"request", request}});
    }
  }
  co_return json{{"pending", pending}};
}

awaitable<json> agents_list(Call& call) {
  co_return json{{"agents", agent_list(call.gw)}, {"default_agent_id", "echo"}};
}

awaitable<json> capabilities(Call& call) {
  // Called only so that an unknown session is refused; the answer is the same for each chat.
  call.gw.require(text_member(call.params, "session_id"));
  co_return json{
      {"capabilities",
       {{"set_model", true},
        {"set_effort", true},
        {"efforts", {"low", "medium", "high"}},
        {"model_options",
         json::array({{{"value", "echo-1"}, {"label", "Echo"}, {"provider", "echo"}, {"default_effort", "medium"}},
                      {{"value", "echo-slow"}, {"label", "Echo (slow)"}, {"provider", "echo"},
                       {"default_effort", "low"}}})},
        {"set_goal", true},
        {"fork", true},
        {"steer", true},
        {"rewind", true},
        {"commands", json::array({{{"name", "help"}, {"argument_hint", ""},
                                   {"description", "What echo understands"}}})},
        {"commands_between_turns", true},
        {"cancel_turn", true},
        {"persist_rules", true}}}};
}

}  // namespace agent_methods

}  // namespace palv::testkit::gw
