// A request round trip over the relay against the local road, in the same run: the same
// test.echo through gateway_request to two stand-in gws, one reached through wsl.exe over
// pipes, one serving the loopback relay (`gw p2p --enable`) over the encrypted peer-to-peer
// stream. The "ratio" counter is the relay road's time per request over the local road's;
// "ratio_to_floor" the relay road's over its floor's, measured in the same run: the request's
// text sealed with secretstream, through a relay process to a peer process that opens it and
// sends it back sealed (secretstream_relay_floor.hpp).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/shipped_gw.hpp"
#include "core/wsl.hpp"
#include "gateway/child_process.hpp"
#include "gateway/events.hpp"
#include "gateway/manager.hpp"
#include "gateway/p2p_transport.hpp"
#include "gateway/request.hpp"
#include "gateway/standins.hpp"
#include "machines/pairing.hpp"
#include "machines/shared_endpoint.hpp"
#include "relay/relay_server.hpp"
#include "secretstream_relay_floor.hpp"

namespace {

using namespace palv;
using namespace palv::gateway;
using Json = nlohmann::json;

const Json echo_params = Json{{"session_id", "sess-7d41b2"}, {"cursor", 4182}, {"text", "round trip"}};

// Counts gateway.connected events.
class Connected {
 public:
  EventSink sink() {
    return [this](GwEvent e) {
      if (e.method != "gateway.connected") return;
      std::lock_guard lock(m_);
      ++count_;
      cv_.notify_all();
    };
  }
  bool wait(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;
};

struct World {
  World() {
    testkit::put_standins_first_on_path();
    char local_tmpl[] = "/tmp/palv-p2pb-XXXXXX";
    local_dir = ::mkdtemp(local_tmpl);
    char peer_tmpl[] = "/tmp/palv-p2pb-XXXXXX";
    peer_dir = ::mkdtemp(peer_tmpl);
    palv::detail::set_shipped_gw_dir_for_tests(testkit::standin_bin_dir());
    palv::set_wsl_gateway({testkit::standin_gw_path(), local_dir});
    auto child = testkit::ChildProcess::start(testkit::ChildOptions{
        .argv = {testkit::standin_gw_path(), "p2p", "--enable", "--relay-url", relay.url(), "--data-dir", peer_dir},
        .env = {},
        .stderr_path = {}});
    if (!child) return;
    gw = std::move(child).value();
    auto pairing = gw->read_line(std::chrono::seconds(20));
    if (!pairing) return;
    auto decoded = machines::decode_pairing(*pairing);
    if (!decoded) return;
    for (auto& url : decoded->relays) target.relays.push_back(std::make_shared<const Url>(url));
    target.token = decoded->token;
    target.endpoint_id = decoded->endpoint_id.bytes;
    peer_host = "p2p:" + decoded->endpoint_id.text();
    manager = std::make_unique<GatewayManager>(rt, GatewayManagerOptions{
        .clock = &real_clock(),
        .p2p = make_p2p_dialer(P2pDialEnvironment{
            .signed_in = [] { return false; },
            .is_configured_relay = [](const Url&) { return false; },
            .bind_endpoint = [this](std::vector<Url> relays) { return shared.bind_relay_endpoint(std::move(relays)); },
        })});
    auto connect = [](GatewayManager& m, std::string host, GatewayTarget t, EventSink sink) -> asio::awaitable<void> {
      co_await gateway_connect(m, std::move(host), std::move(t), std::move(sink));
    };
    asio::co_spawn(rt.executor(), connect(*manager, "local", LocalTarget{}, connected.sink()), asio::detached);
    asio::co_spawn(rt.executor(), connect(*manager, peer_host, target, connected.sink()), asio::detached);
    ok = connected.wait(2);
  }
  ~World() {
    manager.reset();
    rt.stop();
    gw.reset();
    std::string cmd = "rm -rf '" + local_dir + "' '" + peer_dir + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }

  bool request(const std::string& host) {
    std::promise<bool> done;
    auto one = [](GatewayManager& m, std::string h, std::promise<bool>& p) -> asio::awaitable<void> {
      ReplyValue r = co_await gateway_request(m, std::move(h), "test.echo", echo_params, std::nullopt);
      p.set_value(r.ok());
    };
    asio::co_spawn(rt.executor(), one(*manager, host, done), asio::detached);
    return done.get_future().get();
  }

  testkit::RelayServer relay;
  Runtime rt{RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  machines::SharedEndpoint shared{rt.executor(), [] { return Result<machines::RelayKey>(machines::RelayKey::generate()); }};
  std::string local_dir, peer_dir, peer_host;
  std::unique_ptr<testkit::ChildProcess> gw;
  P2pTarget target;
  Connected connected;
  std::unique_ptr<GatewayManager> manager;
  bool ok = false;
};

World& world() {
  static World w;
  return w;
}

// Runs `one` once per iteration; the seconds each took, 0 after one failed (the run then marked).
template <class Call>
double seconds_per_call(benchmark::State& state, Call&& one) {
  const auto start = std::chrono::steady_clock::now();
  std::int64_t n = 0;
  for (auto _ : state) {
    if (!one()) {
      state.SkipWithError("a round trip failed");
      return 0;
    }
    ++n;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return n > 0 ? took.count() / static_cast<double>(n) : 0;
}

double seconds_per_request(benchmark::State& state, const std::string& host) {
  World& w = world();
  if (!w.ok) {
    state.SkipWithError("the gateways did not connect");
    return 0;
  }
  return seconds_per_call(state, [&] { return w.request(host); });
}

double local_seconds = 0;
double floor_seconds = 0;

void BM_RoundTripLocalRoad(benchmark::State& state) { local_seconds = seconds_per_request(state, "local"); }

// The relay road's floor, on the bytes of the request the gateway writes.
void BM_RoundTripRelayFloor(benchmark::State& state) {
  palv::bench::SecretstreamRelayFloor floor;
  if (!floor.ok()) {
    state.SkipWithError("the floor's relay and peer did not start");
    return;
  }
  const std::string text = palv::dump_json(Json{{"id", 1}, {"method", "test.echo"}, {"params", echo_params}}) + "\n";
  floor_seconds = seconds_per_call(state, [&] { return floor.round_trip(text); });
}

void BM_RoundTripOverRelay(benchmark::State& state) {
  const double relay_seconds = seconds_per_request(state, world().peer_host);
  if (local_seconds > 0) state.counters["ratio"] = relay_seconds / local_seconds;
  if (floor_seconds > 0) state.counters["ratio_to_floor"] = relay_seconds / floor_seconds;
}

BENCHMARK(BM_RoundTripLocalRoad)->UseRealTime();
BENCHMARK(BM_RoundTripRelayFloor)->UseRealTime();
BENCHMARK(BM_RoundTripOverRelay)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
