/*
 * Drives HttpClient against HttpStandIn, a scripted local server, and compares both ends: what the
 * caller gets back and what the server recorded. A test queues replies for a method and path,
 * sends requests, and then looks at the result and at requests(). Queued replies are used up in
 * order, one for each request, and a fallback answers once the queue is empty. The fixture gives
 * its tests a Runtime and a plain HTTP server, while the TLS test sets up its own pair with a
 * throwaway certificate. The status text and header name tests at the end need no server.
 */
#include "core/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "http/stand_in.hpp"
#include "http/test_certificate.hpp"

using namespace std::chrono_literals;
using palv::HttpClient;
using palv::HttpClientOptions;
using palv::HttpErrorKind;
using palv::HttpRequest;
using palv::testkit::HttpStandIn;
using palv::testkit::ScriptedReply;

namespace {

// A loopback port with nothing listening on it.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The braces leave sin_port at 0, which makes bind pick a free port; getsockname then reads back
  // which one it was. The socket never listens, so a connection to that port is refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads this as the size of the buffer and writes the size of the address back into
  // it.
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port is stored in network byte order and has to be turned round before it goes into a URL.
  return ntohs(address.sin_port);
}

// Holds what a client needs to live: the runtime is a member, so it outlasts the clients that the
// tests keep as locals.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This is done in SetUp because ASSERT_TRUE returns from the function it stands in, which a
    // constructor does not allow; after a fatal failure here gtest skips the test body.
    auto started = HttpStandIn::start();
    ASSERT_TRUE(started.ok()) << started.error();
    server = std::move(started).value();
  }

  // For options that are expected to be accepted. A test of refused options calls
  // HttpClient::create itself, as a refusal counts as a failure here.
  HttpClient make_client(HttpClientOptions options = {}) {
    auto client = HttpClient::create(runtime, std::move(options));
    EXPECT_TRUE(client.ok()) << client.error();
    return std::move(client).value();
  }

  palv::Runtime runtime{{.worker_threads = 1, .blocking_threads = 2}};
  std::unique_ptr<HttpStandIn> server;
};

TEST_F(HttpClientTest, TransportFailuresAreClassed) {
  struct Case {
    const char* name;
    // Queues the reply on the case's own server; nullptr where no scripted reply is needed.
    std::function<void(HttpStandIn&)> script;
    // Changes the request after it was pointed at /x; nullptr leaves it as it is.
    std::function<void(HttpRequest&)> adjust;
    HttpClientOptions options;
    HttpErrorKind kind;
    const char* text;  // the error's text; nullptr: the client's own, checked to be non-empty
    // Whether the server must have recorded the request. False shows that the client refused
    // before sending, or that the request went to the closed port.
    bool reaches_server;
  };
  // The first case's lambda holds this by reference, so it must live as long as the table.
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  const std::vector<Case> cases = {
      {"nothing listening", nullptr, [&](HttpRequest& r) { r.url = unreachable; }, {},
       HttpErrorKind::connection_failed, "connection failed", false},
      {"hung reply, request timeout",
       [](HttpStandIn& s) { s.enqueue("GET", "/x", {.hang = true}); },
       [](HttpRequest& r) { r.timeout = 200ms; }, {}, HttpErrorKind::timed_out, "timed out",
       true},
      {"slow reply, client timeout",
       [](HttpStandIn& s) { s.enqueue("GET", "/x", {.delay = 20s}); }, nullptr,
       {.timeout = 200ms}, HttpErrorKind::timed_out, "timed out", true},
      {"connection dropped unanswered",
       [](HttpStandIn& s) { s.enqueue("GET", "/x", {.close = true}); }, nullptr, {},
       HttpErrorKind::other, nullptr, true},
      {"body over the request's cap",
       [](HttpStandIn& s) { s.enqueue("GET", "/x", {.body = std::string(1001, 'a')}); },
       [](HttpRequest& r) { r.max_body_bytes = 1000; }, {}, HttpErrorKind::too_large,
       "response too large (over 1000 bytes)", true},
      {"body over the client's cap",
       [](HttpStandIn& s) { s.enqueue("GET", "/x", {.body = std::string(65, 'a')}); }, nullptr,
       {.max_body_bytes = 64}, HttpErrorKind::too_large, "response too large (over 64 bytes)",
       true},
      {"https only refuses http", nullptr, nullptr, {.https_only = true}, HttpErrorKind::other,
       "refusing a http URL: this client sends only to https URLs", false},
      {"CR LF in a header value", nullptr,
       [](HttpRequest& r) {
         // Written out as it is, this value would end its line and start a second header. The
         // expected text names the header but leaves its value out.
         r.headers.push_back({"X-Note", "a\r\nX-Injected: 1"});
       },
       {}, HttpErrorKind::other,
       "refusing header X-Note: its value holds a line break or another control character",
       false},
      {"LF in a sensitive header value", nullptr,
       [](HttpRequest& r) {
         // A single line feed at the end is enough for a refusal, and the token must not show up
         // in the error text.
         r.headers.push_back({"Authorization", "Bearer abc\n"});
       },
       {}, HttpErrorKind::other,
       "refusing header Authorization: its value holds a line break or another control "
       "character",
       false},
      {"CR in a header name", nullptr,
       [](HttpRequest& r) { r.headers.push_back({"X-A\r\nX-B", "1"}); }, {},
       HttpErrorKind::other, "refusing a header whose name is not a valid name", false},
      {"not an http URL", nullptr, [](HttpRequest& r) { r.url = "file:///etc/passwd"; }, {},
       HttpErrorKind::other, "refusing a file URL: only http and https are supported", false},
      {"malformed URL", nullptr, [](HttpRequest& r) { r.url = "http://exa mple/"; }, {},
       HttpErrorKind::other, nullptr, false},
      {"bad method", nullptr, [](HttpRequest& r) { r.method = "GE T"; }, {},
       HttpErrorKind::other, "refusing a request with an invalid method", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case lets the count at the end start from zero, and no hung or dropped
    // connection is carried into the next case.
    auto started = HttpStandIn::start();
    ASSERT_TRUE(started.ok());
    auto& stand_in = *started.value();
    if (c.script) c.script(stand_in);
    HttpRequest request{.url = stand_in.url("/x")};
    if (c.adjust) c.adjust(request);

    // The client is a temporary, which is enough because send_blocking returns only when the
    // request is over.
    const auto result = make_client(c.options).send_blocking(request);
    // The status is read only if the assertion fails, and then there is a response to read it
    // from.
    ASSERT_FALSE(result.ok()) << result->status;
    EXPECT_EQ(result.error().kind, c.kind);
    if (c.text) {
      EXPECT_EQ(result.error().text(), c.text);
    } else {
      // The wording is not fixed for these cases, so it only has to be present and must not pass
      // for one of the two fixed texts of the other kinds.
      EXPECT_FALSE(result.error().text().empty());
      EXPECT_NE(result.error().text(), "timed out");
      EXPECT_NE(result.error().text(), "connection failed");
    }
    // A reply that hangs, is dropped or is too large still counts as 1, since the request itself
    // had arrived.
    EXPECT_EQ(stand_in.requests().size(), c.reaches_server ? 1u : 0u);
  }
}

TEST_F(HttpClientTest, AnyStatusIsAResponseAndRedirectsAreNotFollowed) {
  struct Case {
    ScriptedReply reply;
    std::string body;
  };
  // One redirect leads to a path on this server and one to another host. Both must come back as
  // plain responses with an empty body.
  const std::vector<Case> cases = {
      {{.status = 401, .body = "null"}, "null"},
      {{.status = 503, .body = "busy"}, "busy"},
      {{.status = 302, .headers = {{"Location", "/elsewhere"}}}, ""},
      {{.status = 301, .headers = {{"Location", "https://example.com/"}}}, ""},
      {{.status = 204}, ""},
  };
  // This is the bait: a client that followed the 302 would return "followed" and leave a request
  // for /elsewhere in the server's record.
  server->enqueue("GET", "/elsewhere", {.body = "followed"});
  const auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    // One reply is queued for each pass, so all five are used up when the loop ends.
    server->enqueue("GET", "/r", c.reply);
    const auto result = client.send_blocking({.url = server->url("/r")});
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result->status, c.reply.status);
    EXPECT_EQ(result->body, c.body);
    // Integer division gives the class of the status: 204 / 100 is 2, a success, while 302 / 100
    // is 3.
    EXPECT_EQ(result->is_success(), c.reply.status / 100 == 2);
  }
  const auto redirected = client.send_blocking({.url = server->url("/r")});
  // Only the scripted route was asked; "/elsewhere" never was.
  for (const auto& r : server->requests()) EXPECT_EQ(r.path, "/r");
  ASSERT_TRUE(redirected.ok());
  EXPECT_EQ(redirected->status, 404);  // the queue ran dry: the fallback answers
}

TEST_F(HttpClientTest, RequestArrivesAsSentAndResponseHeadersAreRead) {
  struct Case {
    const char* method;
    std::string body;
    std::vector<palv::HttpHeader> headers;
    std::optional<std::string> content_type;  // expected at the server
  };
  const std::vector<Case> cases = {
      {"GET", "", {}, std::nullopt},
      {"POST", "{}", {{"Content-Type", "application/json"}}, "application/json"},
      // No content type of libcurl's own choosing is made up for a body without one.
      {"POST", "a=1", {}, std::nullopt},
      {"DELETE", R"({"ids":[1]})", {{"Content-Type", "application/json"}}, "application/json"},
      {"PUT", "x", {}, std::nullopt},
      {"PATCH", "", {}, std::nullopt},
  };
  const auto client = make_client({.user_agent = "Palvenor/0.1.1 (linux)"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The reply is queued under the bare path although the request carries a query, so the server
    // matches on the path alone.
    server->enqueue(c.method, "/api/auth/get-session",
                    {.status = 200,
                     .headers = {{"set-auth-token", "t2"}, {"Content-Type", "application/json"}},
                     .body = "null"});
    HttpRequest request{.method = c.method,
                        .url = server->url("/api/auth/get-session?x=1&y=%20"),
                        .headers = c.headers,
                        .body = c.body};
    // Added to a copy of the case's headers, so each request has at least this one header, also
    // where the table lists none.
    request.headers.push_back({"Authorization", "Bearer tok"});
    // The server is shared by the cases and its record keeps growing, so the new request is found
    // by comparing with the count from before.
    const std::size_t before = server->requests().size();
    const auto result = client.send_blocking(request);
    ASSERT_TRUE(result.ok()) << result.error().text();
    // The server sent "set-auth-token", and the lookup finds it whatever the case of its letters.
    EXPECT_EQ(result->header("Set-Auth-Token"), "t2");
    EXPECT_EQ(result->header("content-type"), "application/json");
    EXPECT_EQ(result->body, "null");

    const auto seen = server->requests();
    ASSERT_EQ(seen.size(), before + 1);
    const auto& r = seen.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, "/api/auth/get-session");
    // The query arrives byte for byte: %20 is neither decoded nor encoded a second time.
    EXPECT_EQ(r.query, "x=1&y=%20");
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("user-agent"), "Palvenor/0.1.1 (linux)");
    EXPECT_EQ(r.header("authorization"), "Bearer tok");
    // Both sides are optional, so a case with nullopt demands that the header is absent, not
    // merely empty.
    EXPECT_EQ(r.header("content-type"), c.content_type);
    // libcurl can add "Expect: 100-continue" to a request with a body by itself and then wait for
    // an interim answer. None may be sent.
    EXPECT_EQ(r.header("expect"), std::nullopt);
  }
}

TEST_F(HttpClientTest, BodyCapIsInclusive) {
  // Exactly as many bytes as the cap allows. The other side of the limit is in the failure table
  // above, where 65 bytes against a cap of 64 are refused.
  server->enqueue("GET", "/x", {.body = std::string(4096, 'b')});
  const auto client = make_client({.max_body_bytes = 4096});
  const auto result = client.send_blocking({.url = server->url("/x")});
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->body.size(), 4096u);
  // A per-request cap replaces the client's, upwards too.
  server->enqueue("GET", "/x", {.body = std::string(5000, 'b')});
  // 5000 bytes would be over the client's 4096, so this passes only if the request's own cap is
  // the one that counts.
  const auto larger = client.send_blocking({.url = server->url("/x"), .max_body_bytes = 5000});
  ASSERT_TRUE(larger.ok()) << larger.error().text();
  EXPECT_EQ(larger->body.size(), 5000u);
}

// The cap bounds the buffer, not only what is kept: a body grown by doubling would reserve up
// to twice its cap (an endless release download reached 1 GiB against 512 MiB).
TEST_F(HttpClientTest, BodyBufferNeverGrowsPastTheCap) {
  // Not a power of two, so doubling shows: a buffer grown from 1 byte would go from 2,097,152 to
  // 4,194,304 and pass the cap, though the body itself fits.
  constexpr std::size_t body_cap = 3'000'000;
  struct Case {
    const char* name;
    std::size_t size;
    // A chunked reply announces no length, so the buffer cannot be sized in advance and has to
    // grow as the bytes come in.
    bool chunked;
  };
  const Case cases[] = {
      {"announced length, just under the cap", body_cap - 1, false},
      {"no length, just under the cap", body_cap - 1, true},
      {"no length, exactly the cap", body_cap, true},
      {"no length, small", 100, true},
  };
  const auto client = make_client({.max_body_bytes = body_cap});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->enqueue("GET", "/x", {.body = std::string(c.size, 'b'), .chunked = c.chunked});
    const auto result = client.send_blocking({.url = server->url("/x")});
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result->body.size(), c.size);
    // The capacity is checked, not the size, because it is what has really been reserved.
    EXPECT_LE(result->body.capacity(), body_cap);
  }
}

TEST_F(HttpClientTest, StreamsTheBodyToTheReceiver) {
  std::string big(100'000, '\0');
  // Multiplying by 7 runs through all 256 byte values before the pattern repeats, zero bytes
  // included. A body cut at a zero byte, or one with most kinds of lost or swapped pieces, would
  // not compare equal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  struct Case {
    const char* name;
    ScriptedReply reply;
    // Becomes the request's max_body_bytes, which limits a streamed body just as it does a
    // buffered one.
    std::optional<std::size_t> cap;
    // Makes on_head return false, which ends the transfer before any body byte is handed over.
    bool stop_at_head;
    std::optional<std::size_t> stop_after_bytes;  // the receiver refuses once it has these
    // What the receiver saw: the head, and the bytes (cut: a start of them, shorter than
    // they are, as far as the transfer got).
    std::optional<std::pair<int, std::optional<std::uint64_t>>> head;
    // For a cut case this is the whole body, and what arrived is compared with its start.
    std::string streamed;
    bool cut;
    std::optional<std::string> error;  // nullopt: the request succeeds
  };
  // The length in the head is what could be known by then: 100,000 when announced, nothing when
  // chunked, 0 for a 204, and 7 for the body "missing". A cap of 99,999 stops the fourth case one
  // byte short of the full body.
  const std::vector<Case> cases = {
      {"announced length", {.body = big}, {}, false, {}, {{200, big.size()}}, big, false, {}},
      {"chunked, no length", {.body = big, .chunked = true}, {}, false, {}, {{200, {}}}, big,
       false, {}},
      {"exactly at the cap", {.body = big, .chunked = true}, big.size(), false, {},
       {{200, {}}}, big, false, {}},
      {"over the cap", {.body = big, .chunked = true}, big.size() - 1, false, {}, {{200, {}}},
       big, true, "response too large (over 99999 bytes)"},
      {"no body", {.status = 204}, {}, false, {}, {{204, 0}}, "", false, {}},
      {"refused at the head", {.status = 404, .body = "missing"}, {}, true, {}, {{404, 7}}, "",
       false, "stopped by the receiver"},
      {"refused in the body", {.body = big, .chunked = true}, {}, false, 1, {{200, {}}}, big,
       true, "stopped by the receiver"},
  };
  const auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->enqueue("GET", "/s", c.reply);
    // These three are new for each pass, as the receivers below write to them by reference while
    // send_blocking runs.
    std::optional<std::pair<int, std::optional<std::uint64_t>>> head;
    int heads = 0;
    std::string streamed;
    HttpRequest request{.url = server->url("/s"), .max_body_bytes = c.cap};
    request.on_head = [&](int status, std::optional<std::uint64_t> length) {
      ++heads;
      // Fails if a body chunk was delivered before the head.
      EXPECT_TRUE(streamed.empty()) << "the head comes before the body";
      head.emplace(status, length);
      return !c.stop_at_head;
    };
    request.on_body_chunk = [&](std::span<const char> chunk) {
      streamed.append(chunk.data(), chunk.size());
      // False stops the transfer. With a limit of 1 the first chunk that holds any byte already
      // reaches it, so the rest of the body is refused.
      return !c.stop_after_bytes || streamed.size() < *c.stop_after_bytes;
    };
    const auto result = client.send_blocking(request);
    // The head is reported exactly once, also when the receiver refuses it or the transfer is
    // stopped later.
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(head, c.head);
    if (c.cut) {
      // How much arrives before the stop depends on how the bytes were split on the way, so only
      // the bounds are checked: something, less than all, and a true start of the body.
      EXPECT_FALSE(streamed.empty());
      EXPECT_LT(streamed.size(), c.streamed.size());
      EXPECT_TRUE(c.streamed.starts_with(streamed));
    } else {
      EXPECT_EQ(streamed.size(), c.streamed.size());
      // Compared inside EXPECT_TRUE so that a failure does not print 100,000 bytes of binary data.
      EXPECT_TRUE(streamed == c.streamed);
    }
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().text(), *c.error);
    } else {
      ASSERT_TRUE(result.ok()) << result.error().text();
      EXPECT_EQ(result->status, c.head->first);
      // Bytes given to the receiver are not kept in the response as well.
      EXPECT_TRUE(result->body.empty());
    }
  }
  // A transfer the receiver stopped leaves the client fit for the next request.
  server->enqueue("GET", "/after", {.body = "fine"});
  const auto after = client.send_blocking({.url = server->url("/after")});
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(after->body, "fine");
}

TEST_F(HttpClientTest, AHeadReceiverAloneKeepsTheBodyBuffered) {
  server->enqueue("GET", "/h", {.status = 201, .body = "kept"});
  std::vector<std::pair<int, std::optional<std::uint64_t>>> heads;
  HttpRequest request{.url = server->url("/h")};
  // Only on_head is set. It is the chunk receiver that takes the body away from the response, so
  // here the body must still be in the result.
  request.on_head = [&](int status, std::optional<std::uint64_t> length) {
    heads.emplace_back(status, length);
    return true;
  };
  const auto result = make_client().send_blocking(request);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->body, "kept");
  // Comparing the whole list also proves there was a single call; 4 is the length of "kept".
  EXPECT_EQ(heads, (std::vector<std::pair<int, std::optional<std::uint64_t>>>{{201, 4}}));
}

TEST_F(HttpClientTest, DroppedConnectionDoesNotSpoilTheNext) {
  const auto client = make_client();
  server->enqueue("GET", "/a", {.body = "one"});
  // The middle reply breaks the connection, so the third request succeeds only if the client does
  // not go on using the broken one.
  server->enqueue("GET", "/a", {.close = true});
  server->enqueue("GET", "/a", {.body = "three"});
  EXPECT_EQ(client.send_blocking({.url = server->url("/a")})->body, "one");
  EXPECT_FALSE(client.send_blocking({.url = server->url("/a")}).ok());
  const auto third = client.send_blocking({.url = server->url("/a")});
  ASSERT_TRUE(third.ok()) << third.error().text();
  EXPECT_EQ(third->body, "three");
}

TEST_F(HttpClientTest, StoppingTheStandInDropsHungReplies) {
  server->enqueue("GET", "/hang", {.hang = true});
  const auto client = make_client({.timeout = 60s});
  // The send blocks, so it runs on a thread of its own and leaves this one free to stop the
  // server. It uses the client by reference, which is declared earlier and therefore outlives the
  // future.
  auto pending = std::async(std::launch::async,
                            [&] { return client.send_blocking({.url = server->url("/hang")}); });
  // Stopping before the request has arrived could end in a failed connection, which is another
  // kind of error than the one expected below.
  ASSERT_TRUE(server->wait_for_requests(1, 10s));
  server->stop();
  // 30 s is well below the client's 60 s, so a request that merely ran into its timeout cannot
  // pass.
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  const auto result = pending.get();
  ASSERT_FALSE(result.ok());
  // Dropped by the stop, not run into the 60 s timeout.
  EXPECT_EQ(result.error().kind, HttpErrorKind::other);
}

TEST_F(HttpClientTest, SendResumesOnTheAwaitingExecutor) {
  server->enqueue("POST", "/api/relay/endpoints", {.status = 201, .body = "ok"});
  const auto client = make_client();
  std::promise<std::pair<bool, int>> done;
  asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<void> {
        HttpRequest request{
            .method = "POST", .url = server->url("/api/relay/endpoints"), .body = "{}"};
        auto result = co_await client.send(std::move(request));
        // Asked after the co_await, so it tells where the coroutine was resumed; it is true only
        // on a thread that is running this io_context.
        const bool on_worker = runtime.io_context().get_executor().running_in_this_thread();
        // Carries both findings to the test's thread, with -1 standing for a failed request.
        done.set_value({on_worker, result.ok() ? result->status : -1});
      },
      asio::detached);
  auto future = done.get_future();
  // The coroutine uses the client and the promise by reference, so the test waits here for its
  // result before they go out of scope.
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto [on_worker, status] = future.get();
  EXPECT_TRUE(on_worker);
  EXPECT_EQ(status, 201);
}

TEST_F(HttpClientTest, SensitiveHeadersNeverReachTheLog) {
  // Must exist before the request is sent to catch its records. The trace level lets the most
  // detailed ones through, where a leak would be likeliest.
  palv::LogCapture capture(palv::LogFilter::parse("http=trace").value());
  server->enqueue("GET", "/x", {.body = "ok"});
  const auto client = make_client();
  // The secrets share the marker "s3cret", so one search covers them all. X-Custom has a harmless
  // name and is hidden only because of the true behind its value.
  HttpRequest request{.url = server->url("/x?code=querysecret"),
                      .headers = {{"Authorization", "Bearer s3cret-bearer"},
                                  {"Cookie", "session=s3cret-cookie"},
                                  {"X-Api-Key", "s3cret-key"},
                                  {"X-Session-Token", "s3cret-token"},
                                  {"X-Custom", "s3cret-marked", true},
                                  {"X-Visible", "shown-value"}}};
  ASSERT_TRUE(client.send_blocking(request).ok());
  const auto records = capture.records();
  ASSERT_FALSE(records.empty());
  // Guards the searches below: they would also pass if no header were logged at all, so an
  // ordinary value has to be seen.
  bool visible_logged = false;
  for (const auto& record : records) {
    for (const auto& [name, value] : record.fields) {
      EXPECT_EQ(value.find("s3cret"), std::string::npos) << name << "=" << value;
      EXPECT_EQ(value.find("querysecret"), std::string::npos) << name << "=" << value;
      if (value.find("shown-value") != std::string::npos) visible_logged = true;
    }
  }
  EXPECT_TRUE(visible_logged);
  const auto summary = capture.find("http request");
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->field("status"), "200");
  // The logged URL ends at the path; the query is left out because it can carry a code or token.
  EXPECT_EQ(summary->field("url"), server->url("/x"));
}

TEST_F(HttpClientTest, CreateRefusesAMissingCaFileAndABadUserAgent) {
  EXPECT_FALSE(HttpClient::create(runtime, {.ca_file = "/nonexistent/ca.pem"}).ok());
  // The user agent goes out as a header line, so a line break in it is refused when the client is
  // made, before there is any request.
  EXPECT_FALSE(HttpClient::create(runtime, {.user_agent = "x\r\ny"}).ok());
}

TEST(HttpsTest, ThrowawayCertificateIsTrustedOnlyThroughTheCaFile) {
  auto certificate = palv::testkit::TestCertificate::create();
  ASSERT_TRUE(certificate.ok()) << certificate.error();
  auto started = HttpStandIn::start({.tls = certificate->tls()});
  ASSERT_TRUE(started.ok()) << started.error();
  auto& server = *started.value();
  // The fallback answers every request that has no queued reply, so the cases need no scripting.
  server.set_fallback({.status = 200, .body = "secure"});
  palv::Runtime runtime{{.worker_threads = 1, .blocking_threads = 1}};
  // The same server reached by name, so the certificate has to match the name as well as the
  // address.
  const std::string localhost = "https://localhost:" + std::to_string(server.port()) + "/";

  struct Case {
    const char* name;
    HttpClientOptions options;
    std::string url;
    bool ok;
  };
  // The last case differs from the first only in lacking ca_file, so its failure comes down to
  // trust in the certificate.
  const std::vector<Case> cases = {
      {"trusted by address", {.ca_file = certificate->cert_file()}, server.url("/"), true},
      {"trusted by name", {.ca_file = certificate->cert_file()}, localhost, true},
      {"https only", {.https_only = true, .ca_file = certificate->cert_file()}, server.url("/"),
       true},
      {"system store only", {}, server.url("/"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = HttpClient::create(runtime, c.options);
    ASSERT_TRUE(client.ok());
    const auto result = client->send_blocking({.url = c.url});
    if (c.ok) {
      ASSERT_TRUE(result.ok()) << result.error().detail;
      EXPECT_EQ(result->body, "secure");
    } else {
      ASSERT_FALSE(result.ok());
      // A failed certificate check has the same kind and text as a port with no listener; the
      // detail is printed to tell them apart.
      EXPECT_EQ(result.error().kind, HttpErrorKind::connection_failed) << result.error().detail;
      EXPECT_EQ(result.error().text(), "connection failed");
    }
  }
  // Plain HTTP spoken to the TLS port does not get through either.
  auto plain = HttpClient::create(runtime, {});
  const auto mismatch =
      plain->send_blocking({.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/"});
  // Either an error or some other answer is fine here, as long as the body from behind TLS is not
  // returned.
  EXPECT_FALSE(mismatch.ok() && mismatch->body == "secure");
}

TEST(HttpStatusTest, ReasonPhrasesAndStatusTexts) {
  struct Case {
    int status;
    const char* text;
  };
  // 299 and 599 belong to known classes but have no phrase of their own, so they get the
  // placeholder behind the number.
  for (const auto& c : std::vector<Case>{{200, "200 OK"},
                                         {204, "204 No Content"},
                                         {302, "302 Found"},
                                         {401, "401 Unauthorized"},
                                         {404, "404 Not Found"},
                                         {429, "429 Too Many Requests"},
                                         {500, "500 Internal Server Error"},
                                         {503, "503 Service Unavailable"},
                                         {299, "299 <unknown status code>"},
                                         {599, "599 <unknown status code>"}}) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(palv::status_text(c.status), c.text);
  }
  EXPECT_EQ(palv::reason_phrase(401), "Unauthorized");
  EXPECT_EQ(palv::reason_phrase(999), "<unknown status code>");
}

TEST(HttpStatusTest, SensitiveHeaderNames) {
  // Spellings in upper, lower and mixed case are used on purpose of the check: header names are
  // compared without regard to case.
  for (const char* name : {"Authorization", "authorization", "Proxy-Authorization", "COOKIE",
                           "Set-Cookie", "x-api-key", "set-auth-token", "X-Refresh-Token"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(palv::is_sensitive_header(name));
  }
  // X-Request-Id shows that an "X-" prefix alone does not make a name sensitive.
  for (const char* name : {"Content-Type", "User-Agent", "Accept", "X-Request-Id"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(palv::is_sensitive_header(name));
  }
}

}  // namespace
