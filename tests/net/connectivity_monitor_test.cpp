/*
 * Drives a ConnectivityMonitor against a loopback HTTP server and checks which signals it emits,
 * when an outage turns into a block, and what stop() does with a result still on its way. Fixture
 * joins a server whose answer can be flipped, a clock set by hand and a Recorder that logs signals
 * in order. A probe completes only while Qt events are processed, so each wait goes through
 * spin_until. The last two tests build their own monitor, which runs on its default clock.
 */
#include "app/net/connectivity_monitor.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/loopback_http_server.h"
#include "support/test_support.h"

using ovira::api::ApiClient;
using ovira::net::ConnectivityMonitor;
using ovira::testing::LoopbackHttpServer;
using ovira::testing::LoopbackRequest;
using ovira::testing::LoopbackResponse;

namespace {

// Processes Qt events until `pred` holds or the time is up.
bool spin_until(const std::function<bool()>& pred, double seconds = 10.0) {
  // This deadline uses real time, not the hand-set clock that Fixture gives the monitor.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A last look, so that a condition met during the final sleep still counts.
  return pred();
}

LoopbackResponse health(bool ok, int delay_ms = 0) {
  LoopbackResponse r;
  // Both answers leave the reply's status at its default and differ only in the body, so the
  // offline tests show that the monitor reads the "ok" value.
  r.body = ok ? R"({"ok":true})" : R"({"ok":false})";
  r.delay_ms = delay_ms;
  return r;
}

// Records every signal of a monitor.
struct Recorder {
  std::vector<std::string> events;
  // The lambdas hold the address of this object, so a copied Recorder would receive no further
  // events.
  explicit Recorder(ConnectivityMonitor& m) {
    QObject::connect(&m, &ConnectivityMonitor::state_changed,
                     [this](const QString& s) { events.push_back(s.toStdString()); });
    QObject::connect(&m, &ConnectivityMonitor::blocked, [this] { events.push_back("blocked"); });
    QObject::connect(&m, &ConnectivityMonitor::unblocked,
                     [this] { events.push_back("unblocked"); });
  }
};

// A monitor whose probes complete one at a time: each start() probes at once
// (the timer period is long enough never to fire in these tests).
struct Fixture {
  LoopbackHttpServer server;
  std::atomic<bool> up{true};
  double now = 100.0;
  std::unique_ptr<ConnectivityMonitor> monitor;
  std::unique_ptr<Recorder> rec;

  Fixture() {
    server.set_handler([this](const LoopbackRequest&) { return health(up); });
    // Poll period 600 s, block threshold 10 s; the threshold is measured on the clock set below.
    monitor = std::make_unique<ConnectivityMonitor>(ApiClient(server.url()), 600.0, 10.0);
    monitor->set_clock([this] { return now; });
    rec = std::make_unique<Recorder>(*monitor);
  }
  // Starts one probe and waits until its result has been handled.
  void probe_once() {
    // Counted before start(), so the final check proves that this call caused exactly one request.
    // A failing ASSERT here leaves only probe_once(), and the calling test goes on.
    const std::size_t before = server.request_count();
    monitor->start();
    ASSERT_TRUE(monitor->probe_in_flight());
    ASSERT_TRUE(spin_until([&] { return !monitor->probe_in_flight(); }));
    ASSERT_EQ(server.request_count(), before + 1);
  }
};

}  // namespace

TEST(ConnectivityMonitor, ReportsOnlineOnceAndBlocksOnceAfterTheThreshold) {
  Fixture f;
  EXPECT_EQ(f.monitor->state(), "unknown");
  f.probe_once();
  f.probe_once();
  EXPECT_EQ(f.rec->events, (std::vector<std::string>{"online"}));

  f.up = false;
  f.probe_once();  // outage starts at t=100
  EXPECT_EQ(f.monitor->state(), "offline");
  // 109.9 - 100 = 9.9 s is still under the threshold; at 110.0 the outage is exactly 10 s long,
  // which is enough to block.
  f.now = 109.9;
  f.probe_once();
  EXPECT_FALSE(f.monitor->is_blocked());
  f.now = 110.0;
  f.probe_once();
  EXPECT_TRUE(f.monitor->is_blocked());
  // Still offline 30 s into the outage: neither "offline" nor "blocked" may be reported a second
  // time.
  f.now = 130.0;
  f.probe_once();
  EXPECT_EQ(f.rec->events, (std::vector<std::string>{"online", "offline", "blocked"}));

  // One good probe ends the outage and the block at once.
  f.up = true;
  f.probe_once();
  // The order matters: the state change is reported before the block is lifted.
  EXPECT_EQ(f.rec->events,
            (std::vector<std::string>{"online", "offline", "blocked", "online", "unblocked"}));
  EXPECT_FALSE(f.monitor->is_blocked());
}

TEST(ConnectivityMonitor, ASuccessfulProbeRestartsTheOutageCount) {
  Fixture f;
  f.up = false;
  f.probe_once();  // t=100
  f.now = 108.0;
  f.up = true;
  f.probe_once();
  f.up = false;
  f.now = 109.0;
  f.probe_once();  // a new outage from t=109
  // 118 - 109 = 9 s does not block, though 18 s have passed since the first failure. Had the good
  // probe at 108 not reset the count, this would already be blocked.
  f.now = 118.0;
  f.probe_once();
  EXPECT_FALSE(f.monitor->is_blocked());
  f.now = 119.0;
  f.probe_once();
  EXPECT_TRUE(f.monitor->is_blocked());
}

TEST(ConnectivityMonitor, StopUnblocksGoesUnknownAndDropsResultsStillInFlight) {
  Fixture f;
  f.up = false;
  f.probe_once();
  f.now = 111.0;
  f.probe_once();
  ASSERT_TRUE(f.monitor->is_blocked());
  f.rec->events.clear();
  f.monitor->stop();
  // On stop() the order is the reverse of a recovery: first the block is lifted, then the state
  // changes.
  EXPECT_EQ(f.rec->events, (std::vector<std::string>{"unblocked", "unknown"}));
  EXPECT_EQ(f.monitor->state(), "unknown");

  // A slow probe started and then stopped: its result changes nothing.
  f.up = true;
  f.server.set_handler([](const LoopbackRequest&) { return health(true, 300); });
  f.rec->events.clear();
  f.monitor->start();
  f.monitor->stop();
  // The predicate never holds, so this just processes events for 0.8 s, long enough for the reply
  // delayed by 300 ms to arrive.
  spin_until([] { return false; }, 0.8);
  EXPECT_EQ(f.monitor->state(), "unknown");
  EXPECT_TRUE(f.rec->events.empty());
  // Two probes from probe_once() and the slow one: it did reach the server, so its result was
  // dropped rather than never requested.
  EXPECT_EQ(f.server.request_count(), 3u);
}

TEST(ConnectivityMonitor, AProbeInFlightMakesFurtherTicksSkipNotQueue) {
  Fixture f;
  f.server.set_handler([](const LoopbackRequest&) { return health(true, 400); });
  f.monitor->start();
  f.monitor->start();
  f.monitor->start();
  ASSERT_TRUE(spin_until([&] { return f.monitor->state() == "online"; }));
  // Leaves time after the first result for a wrongly queued probe to reach the server before the
  // count is checked.
  spin_until([] { return false; }, 0.5);
  EXPECT_EQ(f.server.request_count(), 1u);
}

TEST(ConnectivityMonitor, ProbesRunOnANamedThreadAtThePollPeriod) {
  LoopbackHttpServer server;
  std::atomic<bool> saw_name{false};
  server.set_handler([&](const LoopbackRequest&) {
    // While this probe waits for its reply, its thread is alive and named.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      // Linux keeps at most 15 characters of a thread's name, and this text is exactly 15 long, so
      // a longer name would also read like this.
      if (name == "connectivity-pi") saw_name = true;
    }
    return health(true);
  });
  // Both values are below the minimum and are raised to 1 second, as the next two checks show.
  ConnectivityMonitor monitor(ApiClient(server.url()), 0.2, 0.5);
  EXPECT_DOUBLE_EQ(monitor.poll_seconds(), 1.0);
  EXPECT_DOUBLE_EQ(monitor.offline_block_seconds(), 1.0);
  monitor.start();
  // The first probe at once, the next one a period later.
  ASSERT_TRUE(spin_until([&] { return server.request_count() >= 2; }, 5.0));
  EXPECT_TRUE(saw_name);
  monitor.stop();
}

TEST(ConnectivityMonitor, AnUnreachableServerIsOffline) {
  ConnectivityMonitor monitor(
      ApiClient("http://127.0.0.1:" + std::to_string(LoopbackHttpServer::unused_port())), 600.0,
      10.0);
  Recorder rec(monitor);
  monitor.start();
  ASSERT_TRUE(spin_until([&] { return monitor.state() == "offline"; }));
  // No answer at all counts as offline just like a bad one, and a single failure does not block
  // yet.
  EXPECT_EQ(rec.events, (std::vector<std::string>{"offline"}));
  monitor.stop();
}
