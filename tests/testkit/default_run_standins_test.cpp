// The stand-in servers of the default run, as programs: each run listens on a port of its own
// and says where on its first line, so that runs beside each other never meet.

#include "gateway/child_process.hpp"
#include "gateway/standins.hpp"
#include "support/temp_dir.hpp"
#include "machines/endpoint_id.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace palv::testkit {
namespace {

using namespace std::chrono_literals;
constexpr auto wait_limit = 20s;

struct Served {
  std::unique_ptr<ChildProcess> process;
  std::string first_line;
};

struct Answer {
  int status = 0;
  std::string body;
};

// One HTTP/1.1 request on a connection of its own, read to its end.
Answer http(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body = "",
            const std::string& token = "", const std::string& type = "application/json") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Answer answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                          (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") + "\r\n" + body;
    std::string reply;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    }
    if (reply.rfind("HTTP/1.1 ", 0) == 0) answer.status = std::atoi(reply.c_str() + 9);
    if (auto end = reply.find("\r\n\r\n"); end != std::string::npos) answer.body = reply.substr(end + 4);
  }
  ::close(fd);
  return answer;
}

nlohmann::json json_of(const Answer& answer) { return nlohmann::json::parse(answer.body, nullptr, false); }

// Starts two runs of the program at once and reads the first line of each.
std::pair<Served, Served> start_two(const std::string& name) {
  std::pair<Served, Served> runs;
  for (Served* run : {&runs.first, &runs.second}) {
    auto child = ChildProcess::start({.argv = {standin_bin_dir() + "/" + name}, .env = {}, .stderr_path = {}});
    if (!child.ok()) ADD_FAILURE() << child.error();
    if (child.ok()) run->process = std::move(child.value());
  }
  for (Served* run : {&runs.first, &runs.second}) {
    if (run->process) run->first_line = run->process->read_line(wait_limit).value_or("");
  }
  return runs;
}

TEST(DefaultRunStandIns, TwoReleaseServersAtOnceEachTakeAPortOfTheirOwn) {
  auto [first, second] = start_two("release-standin");
  ASSERT_TRUE(first.process && second.process);
  if (first.first_line.empty() && first.process->wait_exit(wait_limit) == 2) {
    GTEST_SKIP() << "this build has a release server of its own";
  }
  const std::regex serving(R"(release-standin: serving https://127\.0\.0\.1:([0-9]+)/gw/v.*)");
  std::set<std::string> ports;
  for (const Served* served : {&first, &second}) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(served->first_line, m, serving)) << served->first_line;
    EXPECT_NE(m[1], "0");
    ports.insert(m[1]);
  }
  EXPECT_EQ(ports.size(), 2u);
}

TEST(DefaultRunStandIns, TheSiteSignsAPersonInAndKeepsTheAccountsMachines) {
  auto [site, beside] = start_two("site-standin");
  ASSERT_TRUE(site.process && beside.process);
  const std::regex serving(R"(site-standin: serving http://127\.0\.0\.1:([0-9]+))");
  std::smatch m, n;
  ASSERT_TRUE(std::regex_match(site.first_line, m, serving)) << site.first_line;
  ASSERT_TRUE(std::regex_match(beside.first_line, n, serving)) << beside.first_line;
  EXPECT_NE(m[1], n[1]);
  const auto port = static_cast<std::uint16_t>(std::stoul(m[1]));
  const std::string tokens = "/api/auth/device/token";

  // The device-code sign-in: pending until the person confirms the code on the site's page.
  nlohmann::json code = json_of(http(port, "POST", "/api/auth/device/code", R"({"client_id":"palvenor"})"));
  const std::string user_code = code.value("user_code", "");
  ASSERT_EQ(user_code.size(), 9u) << code.dump();
  EXPECT_EQ(code["verification_uri"], "http://127.0.0.1:" + std::string(m[1]) + "/device");
  const std::string poll = nlohmann::json{{"client_id", "palvenor"}, {"device_code", code["device_code"]},
                                          {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}}
                               .dump();
  Answer pending = http(port, "POST", tokens, poll);
  EXPECT_EQ(pending.status, 400);
  EXPECT_EQ(json_of(pending)["error"], "authorization_pending");
  Answer form = http(port, "GET", "/device?user_code=" + user_code);
  EXPECT_EQ(form.status, 200);
  EXPECT_NE(form.body.find("value=\"" + user_code + "\""), std::string::npos) << form.body;
  EXPECT_EQ(http(port, "POST", "/device", "user_code=WRONG-CODE", "", "application/x-www-form-urlencoded").status, 404);
  EXPECT_EQ(http(port, "POST", "/device", "user_code=" + user_code, "", "application/x-www-form-urlencoded").status, 200);
  const std::string token = json_of(http(port, "POST", tokens, poll)).value("access_token", "");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(json_of(http(port, "POST", tokens, poll))["error"], "expired_token");  // used up
  EXPECT_EQ(json_of(http(port, "GET", "/api/auth/get-session", "", token))["user"]["email"], "demo@example.invalid");

  // The account's machines: an approved code adds one, removing takes it away.
  EXPECT_EQ(http(port, "GET", "/api/machines").status, 401);
  EXPECT_TRUE(json_of(http(port, "GET", "/api/machines", "", token))["machines"].empty());
  // Only a code `gw login` could show is known: eight characters without vowels, 0 or 1.
  for (const char* unknown : {"BCD", "ABCD-EFGH", "BCDF-GHJ1", "BCDF-GHJK-L"}) {
    EXPECT_EQ(http(port, "POST", "/api/machines/approve", nlohmann::json{{"user_code", unknown}}.dump(), token).status, 404)
        << unknown;
  }
  // Every machine is named by an endpoint id the client keeps (random bytes seldom are one).
  const std::vector<std::string> codes{"BCDF-GHJK", "LMNP-QRST", "VWXZ-2345", "6789-BCDF", "GHJK-LMNP", "QRST-VWXZ",
                                       "2345-6789", "BBBB-CCCC"};
  for (const auto& c : codes) {
    EXPECT_EQ(http(port, "POST", "/api/machines/approve", nlohmann::json{{"user_code", c}}.dump(), token).status, 200) << c;
  }
  nlohmann::json machines = json_of(http(port, "GET", "/api/machines", "", token))["machines"];
  ASSERT_EQ(machines.size(), codes.size());
  for (const auto& machine : machines) {
    EXPECT_TRUE(machines::parse_endpoint_id(machine.value("id", ""))) << machine.dump();
  }
  EXPECT_EQ(machines[0]["label"], "Server BCDF-GHJK");
  for (const auto& machine : machines) {
    EXPECT_EQ(http(port, "DELETE", "/api/machines", nlohmann::json{{"id", machine["id"]}}.dump(), token).status, 200);
  }
  EXPECT_TRUE(json_of(http(port, "GET", "/api/machines", "", token))["machines"].empty());

  // Signed out, the token names no session.
  EXPECT_EQ(http(port, "POST", "/api/auth/sign-out", "{}", token).status, 200);
  EXPECT_TRUE(json_of(http(port, "GET", "/api/auth/get-session", "", token)).is_null());
}

// A session of the site stand-in's one account: its device code confirmed on its page.
std::string sign_in(std::uint16_t port) {
  nlohmann::json code = json_of(http(port, "POST", "/api/auth/device/code", R"({"client_id":"palvenor"})"));
  http(port, "POST", "/device", "user_code=" + code.value("user_code", ""), "", "application/x-www-form-urlencoded");
  const std::string poll = nlohmann::json{{"client_id", "palvenor"}, {"device_code", code["device_code"]},
                                          {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}}
                               .dump();
  return json_of(http(port, "POST", "/api/auth/device/token", poll)).value("access_token", "");
}

// The default run's own gw: its endpoint id is the key it serves peers with, the one its
// system.status names; the site stand-in, told of its link code, lists it by that id and label
// once the code is approved (once, however often the link is approved again).
TEST(DefaultRunStandIns, TheSiteListsTheDefaultRunsGatewayOnceItsLinkIsApproved) {
  TempDir gw_data;
  auto endpoint = ChildProcess::start({.argv = {standin_gw_path(), "endpoint-id", "--data-dir", gw_data.path().string()}, .env = {}, .stderr_path = {}});
  ASSERT_TRUE(endpoint.ok());
  const std::string id = (*endpoint)->read_line(wait_limit).value_or("");
  EXPECT_EQ((*endpoint)->wait_exit(wait_limit), 0);
  ASSERT_TRUE(machines::parse_endpoint_id(id)) << id;

  auto gw = ChildProcess::start({.argv = {standin_gw_path(), "pipe", "--data-dir", gw_data.path().string()}, .env = {}, .stderr_path = {}});
  ASSERT_TRUE(gw.ok());
  ASSERT_TRUE((*gw)->write(R"({"id":1,"method":"system.status","params":{}})" "\n"));
  const auto status = nlohmann::json::parse((*gw)->read_line(wait_limit).value_or("null"), nullptr, false);
  EXPECT_EQ(status["result"]["p2p_endpoint_id"], id) << status.dump();
  (*gw)->close_stdin();
  EXPECT_EQ((*gw)->wait_exit(wait_limit), 0);

  auto site = ChildProcess::start({.argv = {standin_bin_dir() + "/site-standin", "--gateway-link", "lnkd mchn", id, "desk"}, .env = {}, .stderr_path = {}});
  ASSERT_TRUE(site.ok());
  std::smatch m;
  const std::string first = (*site)->read_line(wait_limit).value_or("");
  ASSERT_TRUE(std::regex_match(first, m, std::regex(R"(site-standin: serving http://127\.0\.0\.1:([0-9]+))"))) << first;
  const auto port = static_cast<std::uint16_t>(std::stoul(m[1]));
  const std::string token = sign_in(port);
  ASSERT_FALSE(token.empty());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(http(port, "POST", "/api/machines/approve", R"({"user_code":"LNKD-MCHN"})", token).status, 200);
  }
  nlohmann::json machines = json_of(http(port, "GET", "/api/machines", "", token))["machines"];
  ASSERT_EQ(machines.size(), 1u) << machines.dump();
  EXPECT_EQ(machines[0]["id"], id);
  EXPECT_EQ(machines[0]["label"], "desk");
}

}  // namespace
}  // namespace palv::testkit
