/*
 * Runs the page's open terminals. terminal_open attaches to a session through the gateway, stores
 * a handle under a new id and starts a pump, which races three loops: one carries frames to the
 * page, one carries queued input to the gateway, one waits for the close signal. The handle holds
 * the sending ends of the input queue and the close signal, the pump the receiving ends, so
 * letting go of the last reference to a handle stops its pump. The map of handles is shared and
 * touched only under its lock, and removed handles are destroyed after the lock is given up.
 */
#include "tools/terminals.hpp"

#include <atomic>
#include <vector>

#include <asio/strand.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "core/notify.hpp"
#include "core/spawn.hpp"
#include "gateway/frames.hpp"

namespace palv::tools {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using namespace asio::experimental::awaitable_operators;

// Terminal ids: process-wide, from 1, never reused.
std::atomic<std::uint64_t> next_terminal_id{1};

// Bytes that are not valid UTF-8 become replacement characters; the default handler would throw,
// and closed_message can carry text from outside.
std::string compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// How a pump ends: with an exit code, with a "closed" text, or quietly.
struct PumpEnd {
  std::optional<std::uint32_t> exit;
  std::optional<std::string> closed;
};

// The output a terminal has sent that the page has not taken yet. Shared with the taken
// callbacks, which may run on any thread and after the pump has ended.
struct OutputWindow {
  std::atomic<std::size_t> waiting{0};
  Notify taken;

  // Waits until the page has taken enough for the window to have room. A taking that comes
  // between the check and the wait leaves its permit, so none is missed.
  asio::awaitable<void> room() {
    while (waiting.load() >= terminal_output_window_bytes) co_await taken.notified();
  }
};

// Counts a message of `size` bytes as waiting; the callback it gives counts it off again.
OutputTaken count_waiting(const std::shared_ptr<OutputWindow>& window, std::size_t size) {
  // The added cost lets many tiny messages fill the window too, not just a few large ones.
  const std::size_t cost = size + terminal_output_message_cost;
  window->waiting.fetch_add(cost);
  return [window, cost] {
    // The count goes down before the notice, so the woken loop sees the new room when it checks
    // again.
    window->waiting.fetch_sub(cost);
    window->taken.notify_one();
  };
}

asio::awaitable<PumpEnd> output_loop(StreamReader& reader, TerminalOutput& output) {
  auto window = std::make_shared<OutputWindow>();
  for (;;) {
    // Waiting before the read leaves further output in the connection while the page is behind.
    // Since the size of the next frame is unknown here, one message can carry the count past the
    // window.
    co_await window->room();
    auto frame = co_await read_terminal_frame(reader);
    if (!frame) co_return PumpEnd{std::nullopt, frame.error()};
    bool delivered = true;
    FrameMeaning meaning = interpret_frame(std::move(frame).value());
    if (auto* bytes = std::get_if<OutputBytes>(&meaning)) {
      // Counted before it is sent, because the callback may run on another thread before
      // send_bytes returns, and subtracting first would wrap the unsigned count.
      OutputTaken taken = count_waiting(window, bytes->bytes.size());
      delivered = output.send_bytes(std::move(bytes->bytes), std::move(taken));
    } else if (auto* exit = std::get_if<ExitCode>(&meaning)) {
      co_return PumpEnd{exit->code, std::nullopt};
    } else if (auto* restore = std::get_if<Restore>(&meaning)) {
      std::string message = restore_message(restore->cols, restore->rows);
      OutputTaken taken = count_waiting(window, message.size());
      delivered = output.send_message(std::move(message), std::move(taken));
    } else if (std::holds_alternative<Ready>(meaning)) {
      std::string message = ready_message();
      OutputTaken taken = count_waiting(window, message.size());
      delivered = output.send_message(std::move(message), std::move(taken));
    }
    if (!delivered) co_return PumpEnd{std::nullopt, std::string("the window went away")};
  }
}

asio::awaitable<Status> write_input(gateway::ByteWriter& writer, const TerminalInput& item) {
  for (const std::string& frame : input_frames(item)) {
    Status written = co_await write_all_bytes(writer, frame);
    if (!written) co_return written;
  }
  co_return Status{};
}

asio::awaitable<PumpEnd> input_loop(gateway::ByteWriter& writer, BoundedReceiver<TerminalInput>& input) {
  for (;;) {
    auto item = co_await input.receive();
    if (!item) co_return PumpEnd{};  // closed and empty (or the pump is stopping)
    // A failed write is dropped: the output loop reports the broken connection.
    Status written = co_await write_input(writer, item.value());
    (void)written;
  }
}

// Only the fact that the wait ended matters: the handle's release ends it just as a signal would.
asio::awaitable<PumpEnd> close_watch(OneshotReceiver<CloseSignal>& close) {
  auto fired = co_await close.receive();
  (void)fired;
  co_return PumpEnd{};
}

asio::awaitable<std::optional<std::shared_ptr<TerminalHandle>>> find_handle(TerminalManager& terminals,
                                                                           std::uint64_t id) {
  auto guard = co_await terminals.lock.lock();
  auto it = terminals.terminals.find(id);
  if (it == terminals.terminals.end()) co_return std::nullopt;
  co_return it->second;
}

// Moves the handle out so that the caller destroys it after the lock is released. An id no longer
// in the map gives null, so terminal_close and the pump's own clean-up may both call this, in
// either order.
asio::awaitable<std::shared_ptr<TerminalHandle>> take_handle(TerminalManager& terminals, std::uint64_t id) {
  std::shared_ptr<TerminalHandle> removed;
  auto guard = co_await terminals.lock.lock();
  if (auto it = terminals.terminals.find(id); it != terminals.terminals.end()) {
    removed = std::move(it->second);
    terminals.terminals.erase(it);
  }
  co_return removed;
}

// open_pty_stream under a time limit: the result, or none when the limit passed first.
asio::awaitable<std::optional<Result<PtyOpened>>> open_within(gateway::GatewayManager& gateways,
                                                             const gateway::GatewayTarget& target, std::string method,
                                                             Json params) {
  Clock& clock = gateways.clock();
  auto open = open_pty_stream(target, std::move(method), std::move(params), gateways.wsl_gateway(), gateways.p2p_dialer());
  auto limit = clock.sleep_until(clock.steady_now() + terminal_dial_limit);
  // The operation that finishes first cancels the other. Index 0 is the opened stream or its
  // error, index 1 the timer; when the timer wins, the unfinished dial is abandoned with its
  // connection.
  auto raced = co_await (std::move(open) || std::move(limit));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

asio::awaitable<void> run_terminal_pump(TerminalManager& terminals, std::uint64_t id, PtyStream stream,
                                        BoundedReceiver<TerminalInput> input, OneshotReceiver<CloseSignal> close,
                                        std::shared_ptr<TerminalOutput> output) {
  PumpEnd end;
  {
    // The loops borrow stream, input, close and output from this coroutine. The combined await
    // returns only after all three have ended, which is what allows the reader and writer to be
    // destroyed below.
    auto reading = output_loop(*stream.reader, *output);
    auto writing = input_loop(*stream.writer, input);
    auto watching = close_watch(close);
    auto first = co_await (std::move(reading) || std::move(writing) || std::move(watching));
    std::visit([&](auto& e) { end = std::move(e); }, first);
  }
  stream.reader.reset();
  stream.writer.reset();
  input.close();
  // The id leaves the map before the last message goes out, so a page that reacts to it no longer
  // finds the terminal. After terminal_close the entry is already gone and this gives null.
  std::shared_ptr<TerminalHandle> gone = co_await take_handle(terminals, id);
  gone.reset();
  if (end.exit) {
    (void)output->send_message(exit_message(*end.exit), {});
  } else if (end.closed) {
    (void)output->send_message(closed_message(*end.closed), {});
  }
}

}  // namespace

std::vector<std::string> input_frames(const TerminalInput& item) {
  if (const auto* resize = std::get_if<ResizeInput>(&item)) {
    return {encode_terminal_frame(frame_resize, size_payload(resize->cols, resize->rows))};
  }
  // The gateway refuses a frame past its cap, so larger input goes in several.
  std::string_view data = std::get<std::string>(item);
  std::vector<std::string> frames;
  // The body runs once even for empty input, which gives one empty data frame. Input of 2,500,000
  // bytes gives payloads of 1,048,576, 1,048,576 and 402,848 bytes.
  do {
    const std::string_view piece = data.substr(0, max_frame_payload);
    frames.push_back(encode_terminal_frame(frame_data, piece));
    data.remove_prefix(piece.size());
  } while (!data.empty());
  return frames;
}

std::string ready_message() { return compact(OrderedJson{{"type", "ready"}}); }
std::string restore_message(std::uint16_t cols, std::uint16_t rows) {
  return compact(OrderedJson{{"type", "restore"}, {"cols", cols}, {"rows", rows}});
}
std::string exit_message(std::uint32_t code) { return compact(OrderedJson{{"code", code}, {"type", "exit"}}); }
std::string closed_message(const std::string& text) {
  return compact(OrderedJson{{"message", text}, {"type", "closed"}});
}


// The pump runs on after this returns and keeps terminals by reference, so the manager must
// outlive it.
void spawn_terminal_pump(const asio::any_io_executor& executor, TerminalManager& terminals, std::uint64_t id,
                         PtyStream stream, BoundedReceiver<TerminalInput> input, OneshotReceiver<CloseSignal> close,
                         std::shared_ptr<TerminalOutput> output) {
  // The pump races its three loops; the loop that ends first cancels the others from the thread
  // it ended on. asio's cancellation signals are not thread-safe, so the loops share one strand:
  // on the bare multi-threaded executor two loops ending at once (a released terminal's input
  // and close) crashed in the cancellation.
  spawn_logged(asio::make_strand(executor),
               run_terminal_pump(terminals, id, std::move(stream), std::move(input), std::move(close),
                                 std::move(output)),
               {.target = "terminal", .message = "terminal pump ended by an exception"});
}

asio::awaitable<Result<Json>> terminal_open(gateway::GatewayManager& gateways, TerminalManager& terminals,
                                            TerminalOpenArgs args, std::shared_ptr<TerminalOutput> output) {
  std::optional<gateway::GatewayTarget> target = co_await gateway::gateway_target(gateways, args.host_id);
  if (!target) co_return err("This machine is not connected.");

  Json params = Json::object();
  params["chat"] = args.chat ? Json(*args.chat) : Json(nullptr);
  params["cols"] = args.cols;
  params["cwd"] = args.cwd ? Json(*args.cwd) : Json(nullptr);
  params["rows"] = args.rows;
  auto opened = co_await open_within(gateways, *target, "pty.attach", std::move(params));
  if (!opened) co_return err("Timed out reaching the machine.");
  if (!*opened) co_return err(opened->error());
  PtyOpened attached = std::move(*opened).value();

  // Checked before an id is used; a failure drops the stream unwritten.
  const Json& result = attached.result;
  const bool is_object = result.is_object();
  // The gateway must repeat the requested chat. A reply without it, or with another one, is
  // refused rather than showing the wrong terminal.
  if (args.chat) {
    auto chat = is_object ? result.find("chat") : result.end();
    if (!is_object || chat == result.end() || !chat->is_string() || chat->get<std::string>() != *args.chat) {
      co_return err("Update the gateway on this machine to open a chat's terminal.");
    }
  }
  std::string shell;
  if (is_object) {
    if (auto it = result.find("shell"); it != result.end() && it->is_string()) shell = it->get<std::string>();
  }
  auto session = is_object ? result.find("session_id") : result.end();
  if (!is_object || session == result.end() || !session->is_string()) {
    co_return err("missing terminal session identity");
  }
  std::optional<std::uint64_t> attachment;
  // result is an object here, since the session check has returned otherwise. terminal_end sends
  // both identities back, so a terminal lacking either is never registered.
  if (auto it = result.find("attachment_id"); it != result.end()) attachment = gateway::non_negative_integer(*it);
  if (!attachment) co_return err("missing terminal attachment identity");

  const std::uint64_t id = next_terminal_id.fetch_add(1);
  auto [input_tx, input_rx] = make_bounded_queue<TerminalInput>(terminal_input_capacity);
  auto [close_tx, close_rx] = make_oneshot<CloseSignal>();
  auto handle = std::make_shared<TerminalHandle>(TerminalHandle{std::move(*target), session->get<std::string>(),
                                                                *attachment, std::move(args.page),
                                                                std::move(input_tx), std::move(close_tx)});
  {
    // Registered before the pump starts: a pump that ended at once would otherwise find nothing to
    // remove, and the handle stored afterwards would stay in the map.
    auto guard = co_await terminals.lock.lock();
    terminals.terminals[id] = std::move(handle);
  }
  const auto executor = co_await asio::this_coro::executor;
  spawn_terminal_pump(executor, terminals, id, std::move(attached.stream), std::move(input_rx), std::move(close_rx),
                      std::move(output));
  Json reply = Json::object();
  reply["id"] = id;
  reply["shell"] = shell;
  co_return reply;
}

asio::awaitable<Status> send_terminal_input(TerminalManager& terminals, std::uint64_t id, TerminalInput input) {
  std::optional<BoundedSender<TerminalInput>> sender;
  {
    // Only the sender is copied under the lock. The send may wait for room in a full queue and
    // would otherwise hold up every other use of the map.
    auto guard = co_await terminals.lock.lock();
    if (auto it = terminals.terminals.find(id); it != terminals.terminals.end()) sender = it->second->input;
  }
  if (!sender) co_return err("terminal closed");
  auto sent = co_await sender->send(std::move(input));
  if (!sent) co_return err("terminal closed");
  co_return Status{};
}

// Ends only this side: no request goes to the gateway here, unlike in terminal_end. An unknown id
// does nothing.
asio::awaitable<void> terminal_close(TerminalManager& terminals, std::uint64_t id) {
  std::shared_ptr<TerminalHandle> gone = co_await take_handle(terminals, id);
  gone.reset();
}

// Asks the gateway over a second connection to end the session and drops that connection once the
// reply is in. The map entry is left alone; the terminal's own pump removes it when it ends.
asio::awaitable<Status> terminal_end(gateway::GatewayManager& gateways, TerminalManager& terminals, std::uint64_t id) {
  std::optional<std::shared_ptr<TerminalHandle>> found = co_await find_handle(terminals, id);
  if (!found) co_return err("terminal disconnected");
  const gateway::GatewayTarget target = gateway::clone_gateway_target((*found)->target);
  Json params = Json::object();
  params["attachment_id"] = (*found)->attachment_id;
  params["session_id"] = (*found)->session_id;
  // Let go before the dial, so that a terminal closed meanwhile is not kept alive until the time
  // limit.
  found.reset();
  auto ended = co_await open_within(gateways, target, "pty.end", std::move(params));
  if (!ended) co_return err("Timed out ending the terminal session");
  if (!*ended) co_return err(ended->error());
  co_return Status{};
}

asio::awaitable<void> release_other_pages(TerminalManager& terminals, const std::string& page) {
  // Handles are gathered here and destroyed after the lock is released. For page "b", a handle of
  // page "a" is released, while those of "b" and those without a page stay.
  std::vector<std::shared_ptr<TerminalHandle>> released;
  {
    auto guard = co_await terminals.lock.lock();
    for (auto it = terminals.terminals.begin(); it != terminals.terminals.end();) {
      if (it->second->page && *it->second->page != page) {
        released.push_back(std::move(it->second));
        it = terminals.terminals.erase(it);
      } else {
        ++it;
      }
    }
  }
  released.clear();
}

}  // namespace palv::tools
