/*
 * Runs a headless host and talks to it as a page would: a call passes the access check, is routed
 * to a plugin or to the application's handler, and comes back as one reply. Setup hooks, shared
 * state, events, resources, thread hand-over and shutdown are tested through the same host.
 * Handlers run on the host's main thread and not on the test's, so replies and callbacks are
 * fetched by waiting. What the handlers capture by reference is declared before the host, so that
 * it outlives it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "framework/app_core.hpp"
#include "host_fixture.hpp"

namespace palv::fw {
namespace {

using testing::start_host;

// State is looked up by type. One test reads the 7 back through a handler and also finds this
// type's full name in an error text, so renaming or moving the type breaks that test.
struct AccountManagerStandIn {
  int value = 7;
};
struct GwEventsStandIn {};

// The page's reach into the native side: access check, then routing, then the handler.
TEST(Dispatch, RunsEachCallThroughAccessCheckRoutingAndHandler) {
  // Atomic because the handler counts on the host's thread while the test reads from its own.
  std::atomic<int> handler_calls{0};
  std::atomic<int> picked_calls{0};
  AppBuilder builder;
  // Returning without an answer is how the handler says that it does not know a name.
  // backend_config passes the access check, gets here, and is reported to the page as not found.
  builder.invoke_handler([&](CommandRequest& req) {
    ++handler_calls;
    if (req.command() == "host_list") {
      // json::array makes this a list of one object; with bare nested braces the library would
      // have to guess between a list and an object.
      req.resolve(nlohmann::json::array({{{"id", "local"}, {"kind", "local"}}}));
    }
    // Any other name is left unhandled.
  });
  Plugin insets;
  insets.key = "palv-insets";
  insets.commands["insets"] = [](CommandRequest& req) {
    req.resolve({{"top", 0}, {"bottom", 0}});
  };
  builder.plugin(std::move(insets));
  Plugin pick;
  pick.key = "preview-pick";
  // This plugin is registered and would answer, but its command has no grant. The count must
  // therefore stay 0: registering a command does not open it to the page.
  pick.commands["picked"] = [&](CommandRequest& req) {
    ++picked_calls;
    req.resolve(nullptr);
  };
  builder.plugin(std::move(pick));
  auto host = start_host(std::move(builder));
  ASSERT_TRUE(host);

  struct Case {
    const char* command;
    bool ok;
    nlohmann::json value;
    // A running total over the rows, so their order matters. host_list makes it 1, backend_config
    // 2, and the rest leave it there because they are refused or belong to plugins.
    int handler_calls_after;
  };
  // The palv-push row is the reverse of preview-pick: granted but not registered, so it passes the
  // access check and fails in routing with another message. The two app commands are answered
  // although this test registers no plugin for them.
  const Case cases[] = {
      {"host_list", true, nlohmann::json::array({{{"id", "local"}, {"kind", "local"}}}), 1},
      // granted, but the handler does not know it
      {"backend_config", false, "Command backend_config not found", 2},
      // not in the allow-list: the handler never sees it
      {"no_such_command", false, "Command no_such_command not allowed by ACL", 2},
      {"Host_list", false, "Command Host_list not allowed by ACL", 2},
      {"plugin:palv-insets|insets", true, {{"top", 0}, {"bottom", 0}}, 2},
      {"plugin:preview-pick|picked", false, "Command plugin:preview-pick|picked not allowed by ACL", 2},
      {"plugin:palv-push|register_listener", false, "plugin palv-push not found", 2},
      {"plugin:app|version", true, "0.1.1", 2},
      {"plugin:app|name", true, "Palvenor", 2},
      {"plugin:window|set_title", false, "Command plugin:window|set_title not allowed by ACL", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto reply = host->call(c.command);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ok, c.ok);
    EXPECT_EQ(reply->value, c.value);
    EXPECT_EQ(handler_calls.load(), c.handler_calls_after);
  }
  EXPECT_EQ(picked_calls.load(), 0);

  // A page that is not the application's own reaches nothing.
  host->set_local(false);
  // The same command succeeded in the first row; what changed is where the page comes from. The
  // total at the end still being 2 shows that the refusal comes before the handler.
  auto remote = host->call("host_list");
  ASSERT_TRUE(remote);
  EXPECT_FALSE(remote->ok);
  EXPECT_EQ(remote->value, "Command host_list not allowed by ACL");
  auto remote_plugin = host->call("plugin:palv-insets|insets");
  ASSERT_TRUE(remote_plugin);
  EXPECT_EQ(remote_plugin->value, "Command plugin:palv-insets|insets not allowed by ACL");
  EXPECT_EQ(handler_calls.load(), 2);
}

TEST(Dispatch, AnotherWindowLabelGetsNothing) {
  std::atomic<int> handler_calls{0};
  AppBuilder builder;
  builder.invoke_handler([&](CommandRequest& req) {
    ++handler_calls;
    req.resolve(nullptr);
  });
  // The page stays local here, so the label alone causes the refusal.
  auto host = start_host(std::move(builder), {.window_label = "second", .is_local = true});
  ASSERT_TRUE(host);
  auto reply = host->call("host_list");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value, "Command host_list not allowed by ACL");
  EXPECT_EQ(handler_calls.load(), 0);
}

TEST(Reply, IsSentExactlyOnceFromAnyThread) {
  AppBuilder builder;
  builder.invoke_handler([](CommandRequest& req) {
    const auto& name = req.command();
    if (name == "account_status") {
      // Async: the request moves into a task on the runtime.
      asio::post(req.app().executor(), [r = std::move(req)]() mutable {
        // The first answer wins. The page receives signed_out, the two later calls have no effect,
        // and the short wait further down confirms that no second reply follows.
        r.resolve({{"state", "signed_out"}});
        r.resolve({{"state", "ignored"}});
        r.reject("ignored too");
      });
    } else if (name == "gw_request") {
      // Already JSON text: passed through as it is.
      req.resolve_json_text(R"({"b":1,  "a":[true]})");
    } else if (name == "backend_config") {
      req.reject({{"type", "not_connected"}, {"host_id", "local"}});
    } else if (name == "host_list") {
      // Destroying an unanswered request sends an error reply that names the command, so a
      // forgotten answer does not leave the page waiting.
      auto dropped = std::move(req);  // destroyed unanswered
    } else if (name == "history_status") {
      // An exception that leaves the handler becomes the error reply, with what() as its text, and
      // the host goes on serving: the next call below still gets its answer.
      throw std::runtime_error("history folder unreadable");
    } else if (name == "linear_status") {
      // A lone FF byte is not UTF-8, which the JSON library notices only when it writes the value
      // out, after the handler has already called resolve.
      req.resolve(std::string("bad \xff utf-8"));
    }
  });
  auto host = start_host(std::move(builder));
  ASSERT_TRUE(host);

  auto async_reply = host->call("account_status");
  ASSERT_TRUE(async_reply);
  EXPECT_TRUE(async_reply->ok);
  EXPECT_EQ(async_reply->value, nlohmann::json({{"state", "signed_out"}}));
  // No second reply for that call.
  EXPECT_FALSE(host->wait_reply(1, std::chrono::milliseconds(50)));

  auto text = host->call("gw_request");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ok);
  EXPECT_EQ(text->text, R"({"b":1,  "a":[true]})");

  auto object_error = host->call("backend_config");
  ASSERT_TRUE(object_error);
  EXPECT_FALSE(object_error->ok);
  EXPECT_EQ(object_error->value, nlohmann::json({{"type", "not_connected"}, {"host_id", "local"}}));

  auto dropped = host->call("host_list");
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(dropped->ok);
  EXPECT_EQ(dropped->value, "command host_list ended without an answer");

  auto thrown = host->call("history_status");
  ASSERT_TRUE(thrown);
  EXPECT_FALSE(thrown->ok);
  EXPECT_EQ(thrown->value, "history folder unreadable");

  // A result that cannot be serialised is answered with the serialiser's error text.
  auto unserialisable = host->call("linear_status");
  ASSERT_TRUE(unserialisable);
  EXPECT_FALSE(unserialisable->ok);
  ASSERT_TRUE(unserialisable->value.is_string());
  // Looks for one word, since the rest of the sentence belongs to the JSON library and may change
  // with it.
  EXPECT_NE(unserialisable->value.get<std::string>().find("UTF-8"), std::string::npos);
}

TEST(Reply, BytesTravelBothWays) {
  AppBuilder builder;
  builder.invoke_handler([](CommandRequest& req) {
    if (req.command() != "voice_transcribe") return;
    // The return matters: after the rejection there is no body to read, and a later answer would
    // not count.
    if (!req.has_bytes()) return req.reject("expected a recording");
    // The bytes go back reversed because a plain echo could not show that the handler really read
    // them.
    Bytes reversed(req.bytes().rbegin(), req.bytes().rend());
    req.resolve_bytes(std::move(reversed));
  });
  auto host = start_host(std::move(builder));
  ASSERT_TRUE(host);
  // The zeros and the 255 would be lost or refused if the body were handled as text on the way.
  Bytes body = {0, 1, 2, 255, 0, 'R', 'I', 'F', 'F'};
  auto reply = host->wait_reply(host->invoke_bytes("voice_transcribe", body));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  EXPECT_TRUE(reply->is_bytes);
  EXPECT_EQ(reply->bytes, Bytes(body.rbegin(), body.rend()));
  // The same command with JSON arguments carries no bytes and gets the rejection, so one handler
  // can tell the two kinds of call apart.
  auto json_call = host->call("voice_transcribe", {{"audio", "x"}});
  ASSERT_TRUE(json_call);
  EXPECT_EQ(json_call->value, "expected a recording");
}

TEST(State, IsReachedByTypeAndRegisteredOnlyOnce) {
  AppBuilder builder;
  builder.manage(std::make_shared<AccountManagerStandIn>());
  builder.manage(std::make_shared<GwEventsStandIn>());
  try {
    builder.manage(std::make_shared<AccountManagerStandIn>());
    // FAIL returns from the test and throws nothing, so the catch below does not swallow it.
    FAIL() << "second registration accepted";
  } catch (const std::logic_error& e) {
    // How an unnamed namespace is spelled in a type name depends on the compiler, and this text
    // expects one particular spelling.
    EXPECT_NE(std::string(e.what()).find("palv::fw::(anonymous namespace)::AccountManagerStandIn"),
              std::string::npos)
        << e.what();
  }
  builder.invoke_handler([](CommandRequest& req) {
    req.resolve(req.app().state<AccountManagerStandIn>().value);
  });
  auto host = start_host(std::move(builder));
  ASSERT_TRUE(host);
  auto reply = host->call("account_status");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value, 7);

  // Later registrations go through the handle, with the same rule.
  struct UpdateFailureSlot {};
  auto handle = host->handle();
  // There are two ways to ask: try_state gives null for a type that is not registered, while state
  // throws, as the check with int shows.
  EXPECT_EQ(handle.try_state<UpdateFailureSlot>(), nullptr);
  handle.manage(std::make_shared<UpdateFailureSlot>());
  EXPECT_NE(handle.try_state<UpdateFailureSlot>(), nullptr);
  // The slot already holds an object of this type, so a second one is refused and does not replace
  // the first.
  EXPECT_THROW(handle.manage(std::make_shared<UpdateFailureSlot>()), std::logic_error);
  try {
    handle.state<int>();
    FAIL() << "missing state returned";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("'int'"), std::string::npos) << e.what();
  }
}

TEST(Setup, RunsOnceOnTheMainThreadBeforeTheFirstCall) {
  std::atomic<int> runs{0};
  std::thread::id setup_thread;
  std::thread::id sync_thread;
  struct UpdateFailureSlot {
    int value = 0;
  };
  AppBuilder builder;
  // Needs no lock: the hooks append while start_host runs, and the test reads the list after it
  // has returned.
  std::vector<std::string> order;
  Plugin first;
  first.key = "palv-push";
  first.setup = [&](const AppHandle&) {
    order.push_back("palv-push");
    return Status{};
  };
  Plugin second;
  second.key = "palv-insets";
  second.setup = [&](const AppHandle&) {
    order.push_back("palv-insets");
    return Status{};
  };
  // Plugins are set up in the order in which they are registered, which the comparison with order
  // checks below.
  builder.plugin(std::move(first)).plugin(std::move(second));
  // The key alone decides what counts as a duplicate. The refused plugin leaves no trace, since
  // order holds just the two names afterwards.
  EXPECT_THROW(builder.plugin(Plugin{.key = "palv-push", .commands = {}, .setup = {}}),
               std::logic_error);
  builder.setup([&](const AppHandle& app) {
    ++runs;
    setup_thread = std::this_thread::get_id();
    // Setup is early enough to register state that handlers need: the call below reads this slot,
    // and state would throw without it.
    app.manage(std::make_shared<UpdateFailureSlot>());
    return Status{};
  });
  builder.invoke_handler([&](CommandRequest& req) {
    // A plain variable is enough because the test reads it after the reply has arrived, and the
    // handler writes it before answering.
    sync_thread = std::this_thread::get_id();
    req.resolve(req.app().state<UpdateFailureSlot>().value);
  });
  auto host = start_host(std::move(builder));
  ASSERT_TRUE(host);
  EXPECT_EQ((std::vector<std::string>{"palv-push", "palv-insets"}), order);
  auto reply = host->call("last_gateway_update_failure");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value, 0);
  EXPECT_EQ(runs.load(), 1);
  // A repeated run_setup reports success without running the hook again, so runs stays at 1.
  EXPECT_EQ(host->app().run_setup().ok(), true);
  EXPECT_EQ(runs.load(), 1);
  // Setup and command handlers share one thread, so what a handler does directly holds up the
  // others; longer work belongs on the runtime, as in the account_status case above.
  EXPECT_EQ(setup_thread, sync_thread);
  EXPECT_NE(setup_thread, std::this_thread::get_id());
}

TEST(Setup, HookErrorIsReportedWithTheFrameworksText) {
  AppBuilder builder;
  builder.setup([](const AppHandle&) -> Status { return err("boom"); });
  // Built by hand, without start_host, because the error is what the test needs. Building
  // succeeds, as no hook has run yet; the failure shows up in start.
  auto app = builder.build(generated_context(packs::fixture_assets()));
  ASSERT_TRUE(app);
  auto host = HeadlessHost::start(std::move(app).value());
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error(), "error encountered during setup hook: boom");
}

TEST(Events, ReachTheirListenersInOrderUntilUnlistenOrReload) {
  AppBuilder builder;
  auto host = start_host(std::move(builder));
  ASSERT_TRUE(host);
  // One callback for each event, so that waiting for one cannot pick up messages of the other.
  const auto handler = host->make_callback();
  const auto other_handler = host->make_callback();
  // The value of the reply is the listener's id. It comes back in each message checked below and
  // is what unlisten needs.
  auto id = host->call("plugin:event|listen", {{"event", "account-changed"}, {"handler", handler}});
  ASSERT_TRUE(id && id->ok) << (id ? id->text : "no reply");
  auto other = host->call("plugin:event|listen",
                          {{"event", "backend-changed"}, {"target", "main"}, {"handler", other_handler}});
  ASSERT_TRUE(other && other->ok);

  auto app = host->handle();
  app.emit("account-changed", {{"state", "signed_in"}});
  // Meant for a window that is not there. If it were delivered, "never" would turn up between
  // signed_in and signed_out, and the loop below would fail on its second round.
  app.emit_to("other-window", "account-changed", {{"state", "never"}});
  // The payload is ready-made JSON text, yet it reaches the page as an object, not as a quoted
  // string.
  app.emit_json_text("account-changed", R"({"state":"signed_out"})");
  app.emit_to("main", "backend-changed", {{"siteOrigin", "https://x"}});

  for (const char* expected : {"signed_in", "signed_out"}) {
    auto msg = host->wait_callback(handler);
    ASSERT_TRUE(msg);
    auto value = nlohmann::json::parse(msg->body.json);
    EXPECT_EQ(value["event"], "account-changed");
    EXPECT_EQ(value["id"], id->value);
    EXPECT_EQ(value["payload"]["state"], expected);
  }
  auto backend = host->wait_callback(other_handler);
  ASSERT_TRUE(backend);
  EXPECT_EQ(nlohmann::json::parse(backend->body.json)["payload"]["siteOrigin"], "https://x");

  // An emit from the page reaches the listeners too.
  auto emitted = host->call("plugin:event|emit", {{"event", "account-changed"}, {"payload", 5}});
  ASSERT_TRUE(emitted && emitted->ok);
  // The payload is a bare number here: an event may carry any JSON value, not just an object.
  auto from_page = host->wait_callback(handler);
  ASSERT_TRUE(from_page);
  EXPECT_EQ(nlohmann::json::parse(from_page->body.json)["payload"], 5);

  auto bad = host->call("plugin:event|listen", {{"event", "bad name!"}, {"handler", 9}});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);

  // Takes the event name together with the id that listen returned.
  auto un = host->call("plugin:event|unlisten", {{"event", "account-changed"}, {"eventId", id->value}});
  ASSERT_TRUE(un && un->ok);
  app.emit("account-changed", {{"state", "after unlisten"}});
  // Absence can only be shown by waiting, so this costs its 50 ms on a passing run.
  EXPECT_FALSE(host->wait_callback(handler, std::chrono::milliseconds(50)));

  host->reload();
  // The backend-changed listener was not removed by hand, so it is the reload that clears it. Its
  // callback belonged to the page that is gone.
  EXPECT_EQ(app.core()->listener_count(), 0u);
  app.emit_to("main", "backend-changed", {{"siteOrigin", "after reload"}});
  EXPECT_FALSE(host->wait_callback(other_handler, std::chrono::milliseconds(50)));
}

TEST(Resources, AreClosedByIdOnce) {
  struct Update {
    std::string version;
  };
  AppBuilder builder;
  builder.invoke_handler([](CommandRequest& req) {
    // The table shares ownership and hands out a number, which is all that the page ever holds of
    // the object.
    auto rid = req.app().resources().add(std::make_shared<Update>(Update{"0.2.0"}));
    req.resolve(rid);
  });
  auto host = start_host(std::move(builder));
  ASSERT_TRUE(host);
  auto rid = host->call("history_status");
  ASSERT_TRUE(rid && rid->ok);
  auto handle = host->handle();
  auto update = handle.resources().get<Update>(rid->value.get<std::uint32_t>());
  ASSERT_TRUE(update);
  EXPECT_EQ(update->version, "0.2.0");
  // Asking for another type under a valid id gives nothing, so an id mixed up by the page cannot
  // pass for a different object.
  EXPECT_FALSE(handle.resources().get<int>(rid->value.get<std::uint32_t>()));
  auto closed = host->call("plugin:resources|close", {{"rid", rid->value}});
  ASSERT_TRUE(closed && closed->ok);
  // The first close removed the id, so a second one is an error reply and not a silent success.
  auto again = host->call("plugin:resources|close", {{"rid", rid->value}});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->ok);
  EXPECT_EQ(handle.resources().size(), 0u);
}

TEST(Runtime, UiPostReachesTheMainThread) {
  AppBuilder builder;
  auto host = start_host(std::move(builder));
  ASSERT_TRUE(host);
  std::thread::id main_id;
  host->run_on_main([&] { main_id = std::this_thread::get_id(); });
  std::promise<std::thread::id> ran;
  auto handle = host->handle();
  // Starts on the blocking pool because ui_post has to prove itself from a thread that is not the
  // main one.
  asio::post(handle.blocking_executor(), [&] {
    handle.ui_post([&] { ran.set_value(std::this_thread::get_id()); });
  });
  auto fut = ran.get_future();
  // The limit turns a callback that does not arrive into a failed test, where a plain get would
  // hang.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fut.get(), main_id);
  handle.exit(3);
  EXPECT_EQ(host->exit_code(), 3);
}

// A shutdown step that waits on a timer, then records `n`: only a runtime still running ends it.
asio::awaitable<void> record_after_a_timer(std::vector<int>& order, std::mutex& mutex, int n) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  // Locked after the wait, so the mutex is not held while the coroutine is suspended. The vector
  // and the mutex are references and must outlive the host that runs the step.
  std::lock_guard lock(mutex);
  order.push_back(n);
}

TEST(Runtime, ShutdownStepsRunOnTheLiveRuntimeLastRegisteredFirst) {
  std::vector<int> order;
  std::mutex mutex;
  auto host = start_host(AppBuilder{});
  ASSERT_TRUE(host);
  for (int n : {1, 2, 3}) {
    // The hook is a function that creates the coroutine, so the timer starts when the step is run
    // and not at registration. n is captured by value, since the loop variable is gone by then.
    host->handle().on_shutdown([&order, &mutex, n] { return record_after_a_timer(order, mutex, n); });
  }
  // Destroying the host runs the steps and waits for them, so afterwards order can be read without
  // the mutex. Registered as 1, 2, 3, they finish as 3, 2, 1, which lets a later step rely on what
  // an earlier one set up.
  host.reset();
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
}

}  // namespace
}  // namespace palv::fw
