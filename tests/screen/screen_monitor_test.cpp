#include "app/screen/screen_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "screen/screen_test_support.h"
#include "support/test_support.h"

namespace ovira::screen {
namespace {

using Json = nlohmann::ordered_json;

struct Reported {
  std::string type;
  Json metadata;
};

// A monitor whose clock and environment the test scripts. The process scan
// still runs on its own thread; each poll waits for it so instants stay in
// order.
class ScriptedMonitor : public ::testing::Test {
 protected:
  ScriptedMonitor() {
    ScreenSources sources;
    sources.clock = [this] { return now_.load(); };
    sources.list_processes = [this] {
      std::lock_guard lock(mutex_);
      ++scans_;
      return processes_;
    };
    sources.inspect_environment = [this](const EnvironmentInputs& in) {
      std::lock_guard lock(mutex_);
      last_inputs_ = in;
      EnvironmentFacts f;
      f.qt_screens = 1;
      f.qt_screen_names = {"Built-in"};
      f.inventory = std::vector<DisplayInfo>(static_cast<std::size_t>(displays_), display());
      f.processes = in.processes.value_or(std::vector<std::string>{});
      f.remote_session = remote_session_;
      f.allow_remote_session = in.allow_remote_session;
      f.client_report = in.client_report;
      f.platform = Platform::WINDOWS;
      return evaluate_environment(f);
    };
    sources.remote_client_info = [] {
      RemoteClientInfo info;
      info.client_name = "HOME-PC";
      info.client_address = "10.0.0.7";
      return info;
    };
    sources.channel = &channel_;
    monitor_ = std::make_unique<ScreenMonitor>(std::move(sources));
    monitor_->set_callback([this](const std::string& type, const Json& metadata) {
      reported_.push_back({type, metadata});
    });
  }

  static DisplayInfo display() {
    DisplayInfo d;
    d.online = d.active = true;
    return d;
  }

  // One device tick at time t.
  EnvironmentStatus poll_at(double t, bool emit = true) {
    now_ = t;
    const EnvironmentStatus s = monitor_->poll(emit);
    EXPECT_TRUE(monitor_->wait_for_scan());
    return s;
  }
  void set_world(int displays, std::vector<std::string> processes) {
    std::lock_guard lock(mutex_);
    displays_ = displays;
    processes_ = std::move(processes);
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& r : reported_) out.push_back(r.type);
    return out;
  }

  std::atomic<double> now_{100.0};
  std::mutex mutex_;
  int displays_ = 1;
  std::vector<std::string> processes_ = {"bash"};
  bool remote_session_ = false;
  int scans_ = 0;
  EnvironmentInputs last_inputs_;
  RemoteClientChannel channel_;
  std::vector<Reported> reported_;
  std::unique_ptr<ScreenMonitor> monitor_;
};

TEST_F(ScriptedMonitor, SecondDisplayReportedOncePerAppearance) {
  set_world(2, {"bash"});
  poll_at(100.0);
  poll_at(100.4);
  ASSERT_EQ(types(), (std::vector<std::string>{"DISPLAY_CONFIGURATION_CHANGED",
                                               "MULTIPLE_DISPLAY_DETECTED"}));
  EXPECT_EQ(reported_[0].metadata.dump(), R"({"screens":2})");
  EXPECT_EQ(reported_[1].metadata.dump(), R"({"screens":2,"includes_blank_or_mirrored":true})");
  set_world(1, {"bash"});
  poll_at(100.8);
  set_world(3, {"bash"});
  poll_at(101.2);
  EXPECT_EQ(reported_.size(), 4u);
  EXPECT_EQ(reported_[3].metadata["screens"], 3);
  EXPECT_TRUE(monitor_->multi_display());
}

// The scan that starts at an instant lands for the next one; a program that
// starts is reported within one scan interval and a poll, once.
TEST_F(ScriptedMonitor, SharingProgramReportedOnceAfterItsScan) {
  poll_at(100.0);
  set_world(1, {"bash", "C:\\Program Files\\OBS\\obs64.exe"});
  double t = 100.0;
  while (reported_.empty() && t < 110.0) poll_at(t += 0.4);
  ASSERT_EQ(types(), std::vector<std::string>{"SCREEN_SHARE_DETECTED"});
  EXPECT_LE(t - 100.0, PROCESS_SCAN_INTERVAL_SECONDS + 0.8 + 1e-9);
  EXPECT_EQ(reported_[0].metadata.dump(),
            R"({"family":"recorder","software":"OBS Studio","contents_captured":false})");
  for (int i = 0; i < 10; ++i) poll_at(t += 0.4);
  EXPECT_EQ(reported_.size(), 1u);
  // Scans ran every 2.5 s, not on every poll.
  EXPECT_LE(scans_, 3);
  EXPECT_GE(scans_, 2);

  // It ends: the next scans clear it, and a new start is a new report.
  set_world(1, {"bash"});
  for (int i = 0; i < 8; ++i) poll_at(t += 0.4);
  EXPECT_FALSE(monitor_->sharing());
  set_world(1, {"obs64"});
  for (int i = 0; i < 8; ++i) poll_at(t += 0.4);
  EXPECT_EQ(types(), (std::vector<std::string>{"SCREEN_SHARE_DETECTED", "SCREEN_SHARE_DETECTED"}));
}

// Conditions present during setup (emit false) are not reported when the
// exam starts; a change after that is.
TEST_F(ScriptedMonitor, SetupConditionsAreNotReportedAgain) {
  set_world(2, {"obs64"});
  poll_at(100.0, false);
  poll_at(100.4, false);
  EXPECT_TRUE(monitor_->sharing());
  EXPECT_TRUE(monitor_->multi_display());
  poll_at(100.8);
  poll_at(101.2);
  EXPECT_TRUE(reported_.empty());
}

TEST_F(ScriptedMonitor, FocusAndFullScreen) {
  monitor_->notify_focus(true);
  monitor_->notify_focus(false);
  monitor_->notify_focus(false);
  monitor_->notify_focus(true);
  monitor_->notify_focus(true);
  monitor_->notify_fullscreen(false);
  monitor_->notify_fullscreen(false);
  monitor_->notify_fullscreen(true);
  monitor_->notify_fullscreen(false);
  EXPECT_EQ(types(), (std::vector<std::string>{"SCREEN_FOCUS_LOST", "SCREEN_FOCUS_LOST",
                                               "SCREEN_FOCUS_RETURNED", "FULLSCREEN_EXIT",
                                               "FULLSCREEN_EXIT"}));
  EXPECT_EQ(reported_[0].metadata.dump(), R"({"focused":false})");
  EXPECT_EQ(reported_[2].metadata.dump(), R"({"focused":true})");
  EXPECT_EQ(reported_[3].metadata.dump(), R"({"fullscreen":false})");
  EXPECT_FALSE(monitor_->fullscreen());
  EXPECT_FALSE(monitor_->focus_lost());
}

// A receiver that fails does not stop the reports after it; a cleared one
// gets nothing.
TEST_F(ScriptedMonitor, FailingOrClearedReceiver) {
  int calls = 0;
  monitor_->set_callback([&](const std::string& type, const Json&) {
    ++calls;
    if (type == "DISPLAY_CONFIGURATION_CHANGED") throw std::runtime_error("receiver broke");
  });
  set_world(2, {"obs"});
  poll_at(100.0);
  poll_at(100.4);
  EXPECT_EQ(calls, 3);  // displays twice, then sharing
  monitor_->set_callback({});
  monitor_->notify_focus(false);
  EXPECT_TRUE(monitor_->focus_lost());
  EXPECT_EQ(calls, 3);
}

// An allowed Remote Desktop session: the client computer's reports, their
// freshness and the program list.
TEST_F(ScriptedMonitor, RemoteDesktopClient) {
  remote_session_ = true;
  monitor_->set_remote_desktop_allowed(true);
  auto send = [&](double t, const std::string& windows) {
    ASSERT_EQ(channel_.feed(R"({"displays":1,"computer":"HOME-PC","windows":)" + windows +
                                ",\"processes\":[\"explorer.exe\"]}\n",
                            t),
              1);
  };
  send(100.0, R"(["Word","excel","Word",""])");
  poll_at(100.0);
  ASSERT_EQ(types(),
            (std::vector<std::string>{"REMOTE_DESKTOP_SESSION", "REMOTE_CLIENT_PROGRAMS"}));
  EXPECT_EQ(reported_[0].metadata.dump(),
            R"({"family":"rdp","allowed_by_admin":true,"contents_captured":false,)"
            R"("client_name":"HOME-PC","client_address":"10.0.0.7"})");
  EXPECT_EQ(reported_[1].metadata.dump(),
            R"({"programs":["excel","Word"],"client_computer":"HOME-PC","client_displays":1})");

  // The list changes every 10 s: reported at most every 30 s, and an
  // unchanged list never twice.
  const std::vector<std::string> lists = {R"(["Word","Zoom"])", R"(["Word"])",
                                          R"(["Word","Teams"])", R"(["Word","Teams"])"};
  double t = 100.0;
  for (const auto& list : lists) {
    t += 10.0;
    send(t, list);
    poll_at(t);
  }
  ASSERT_EQ(reported_.size(), 3u);
  EXPECT_EQ(reported_[2].metadata["programs"], Json::parse(R"(["Teams","Word"])"));
  for (int i = 0; i < 3; ++i) {
    t += 10.0;
    send(t, R"(["Teams","Word"])");
    poll_at(t);
  }
  EXPECT_EQ(reported_.size(), 3u);

  // The add-on goes quiet: 16 s after its last report the client cannot be
  // checked.
  poll_at(t + 16.0);
  EXPECT_FALSE(last_inputs_.client_report.has_value());
  ASSERT_EQ(reported_.size(), 4u);
  EXPECT_EQ(reported_[3].type, "REMOTE_ADDON_MISSING");
  EXPECT_EQ(reported_[3].metadata.dump(),
            R"({"family":"rdp_addon_missing","contents_captured":false})");
  // The session itself is reported once per monitor.
  EXPECT_EQ(std::count_if(reported_.begin(), reported_.end(),
                          [](const auto& r) { return r.type == "REMOTE_DESKTOP_SESSION"; }),
            1);
}

TEST_F(ScriptedMonitor, ClientProgramListIsCapped) {
  remote_session_ = true;
  monitor_->set_remote_desktop_allowed(true);
  Json report = {{"displays", 2}, {"windows", Json::array()}};
  for (int i = 0; i < 100; ++i) report["windows"].push_back("p" + std::to_string(1000 + i));
  ASSERT_EQ(channel_.feed(report.dump() + "\n", 100.0), 1);
  const EnvironmentStatus s = poll_at(100.0);
  EXPECT_EQ(s.connected_displays, 2);
  const auto programs = std::find_if(reported_.begin(), reported_.end(), [](const auto& r) {
    return r.type == "REMOTE_CLIENT_PROGRAMS";
  });
  ASSERT_NE(programs, reported_.end());
  EXPECT_EQ(programs->metadata["programs"].size(), MAX_REPORTED_CLIENT_PROGRAMS);
  EXPECT_EQ(programs->metadata["programs"][0], "p1000");
  EXPECT_EQ(programs->metadata["client_displays"], 2);
}

// A failed scan keeps the names of the last good one, so a program found is
// not dropped and reported again.
TEST(ScreenMonitorScan, FailedScanKeepsNames) {
  std::atomic<double> now{0.0};
  std::atomic<int> scans{0};
  ScreenSources sources;
  sources.clock = [&] { return now.load(); };
  sources.list_processes = [&]() -> std::vector<std::string> {
    if (scans++ == 1) throw std::runtime_error("proc unreadable");
    return {"obs"};
  };
  sources.inspect_environment = [](const EnvironmentInputs& in) {
    EnvironmentFacts f;
    f.processes = *in.processes;
    return evaluate_environment(f);
  };
  ScreenMonitor monitor(std::move(sources));
  int shares = 0;
  monitor.set_callback(
      [&](const std::string& type, const Json&) { shares += type == "SCREEN_SHARE_DETECTED"; });
  for (int i = 0; i < 30; ++i) {
    now = i * 0.4;
    monitor.poll();
    ASSERT_TRUE(monitor.wait_for_scan());
  }
  EXPECT_GE(scans.load(), 3);
  EXPECT_EQ(shares, 1);
  EXPECT_EQ(monitor.process_names(), std::vector<std::string>{"obs"});
}

// The GUI thread never waits for a scan: a scan stuck in the kernel leaves
// every inspection answering from the cached names, and stop() ends the
// thread once the scan returns.
TEST(ScreenMonitorScan, InspectionNeverWaitsForTheScan) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  std::atomic<bool> finished{false};
  ScreenSources sources;
  double now = 0.0;
  sources.clock = [&] { return now; };
  sources.list_processes = [&] {
    ++started;
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return release; });
    finished = true;
    return std::vector<std::string>{"parsec"};
  };
  sources.inspect_environment = [](const EnvironmentInputs& in) {
    EnvironmentFacts f;
    f.processes = *in.processes;
    return evaluate_environment(f);
  };
  auto monitor = std::make_unique<ScreenMonitor>(std::move(sources));
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(monitor->poll().sharing);
  EXPECT_FALSE(monitor->wait_for_scan(0.05));
  EXPECT_EQ(started.load(), 1);  // one scan in flight, never a second
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(monitor->wait_for_scan());
  EXPECT_TRUE(monitor->poll().sharing);
  EXPECT_EQ(monitor->scanned_at(), 0.0);
  monitor->stop();
  // Stopped: inspections use the cache and start nothing.
  now = 100.0;
  EXPECT_TRUE(monitor->poll().sharing);
  EXPECT_EQ(started.load(), 1);
  monitor->start();
  EXPECT_TRUE(monitor->wait_for_scan());
  EXPECT_EQ(started.load(), 2);
  monitor.reset();
  EXPECT_TRUE(finished.load());
}

// Destroying the monitor while a scan runs waits for it: the thread never
// outlives the state it writes (AddressSanitizer checks the rest).
TEST(ScreenMonitorScan, DestroyedDuringScan) {
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  {
    ScreenSources sources;
    sources.list_processes = [&] {
      started = true;
      std::vector<std::string> names = list_process_names();
      done = true;
      return names;
    };
    sources.inspect_environment = [](const EnvironmentInputs&) { return EnvironmentStatus{}; };
    ScreenMonitor monitor(std::move(sources));
    monitor.inspect();
    while (!started.load()) std::this_thread::yield();
  }
  EXPECT_TRUE(done.load());
}

// The live monitor on this computer: Qt's two offscreen screens, and a real
// program named like a recorder found within one scan interval of starting
// and forgotten once it ends.
TEST(ScreenMonitorLive, RealScreensAndProcess) {
  ovira::testing::TempDir dir;
  std::atomic<double> now{0.0};
  std::atomic<pid_t> own{-1};
  ScreenSources sources;
  sources.clock = [&] { return now.load(); };
  sources.list_processes = [&] { return testing::running_names_except_other_sharing(own.load()); };
  ScreenMonitor monitor(std::move(sources));
  std::vector<std::string> reported;
  std::string software;
  monitor.set_callback([&](const std::string& type, const Json& metadata) {
    reported.push_back(type);
    if (type == "SCREEN_SHARE_DETECTED") software = metadata["software"];
  });
  double t = 0.0;
  auto tick = [&] {
    now = t += 0.4;
    const EnvironmentStatus s = monitor.poll();
    EXPECT_TRUE(monitor.wait_for_scan());
    return s;
  };
  tick();
  EXPECT_EQ(reported, (std::vector<std::string>{"DISPLAY_CONFIGURATION_CHANGED",
                                                "MULTIPLE_DISPLAY_DETECTED"}));
  EXPECT_FALSE(monitor.sharing());

  testing::NamedProcess bandicam(dir.path(), "bandicam");
  own = bandicam.pid();
  const double started = t;
  while (!monitor.sharing() && t < started + 10.0) tick();
  EXPECT_LE(t - started, PROCESS_SCAN_INTERVAL_SECONDS + 0.8 + 1e-9);
  EXPECT_EQ(software, "Bandicam");

  bandicam.end();
  const double ended = t;
  while (monitor.sharing() && t < ended + 10.0) tick();
  EXPECT_FALSE(monitor.sharing());
  EXPECT_LE(t - ended, PROCESS_SCAN_INTERVAL_SECONDS + 0.8 + 1e-9);
  const auto names = monitor.process_names();
  EXPECT_EQ(std::find(names.begin(), names.end(), "bandicam"), names.end());
  EXPECT_EQ(std::count(reported.begin(), reported.end(), "SCREEN_SHARE_DETECTED"), 1);
}

}  // namespace
}  // namespace ovira::screen
