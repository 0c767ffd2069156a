#include "app/logging/watchdog.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "app/config/settings.h"
#include "app/logging/log.h"
#include "app/logging/process_info.h"
#include "support/test_support.h"

namespace ovira::logging {
namespace {

void pump_events_for(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(10);
  }
}

TEST(ProcessInfo, ReadsMemoryAndThreads) {
  const auto rss = resident_memory_bytes();
  ASSERT_TRUE(rss);
  EXPECT_GT(*rss, 1'000'000);
  EXPECT_TRUE(std::regex_match(resident_memory_mb_text(), std::regex(R"(\d+\.\d)")));
  std::thread extra([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
  EXPECT_GE(live_thread_count(), 2);
  extra.join();
}

TEST(ProcessInfo, StacksListMainThreadFirstAndNamedThreads) {
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), "ai-sampler");
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string stacks = thread_stacks(12);
  stop = true;
  worker.join();
  EXPECT_EQ(stacks.rfind("--- thread MainThread ---\n", 0), 0u) << stacks;
  const auto pos = stacks.find("--- thread ai-sampler ---\n");
  ASSERT_NE(pos, std::string::npos) << stacks;
  // The sampled thread's block has frames, at most 12 of them.
  const auto block_end = stacks.find("--- thread", pos + 5);
  const std::string block =
      stacks.substr(pos, block_end == std::string::npos ? std::string::npos : block_end - pos);
  EXPECT_NE(block.find("#0 "), std::string::npos) << block;
  EXPECT_EQ(block.find("#12 "), std::string::npos) << block;
}

TEST(GuiWatchdog, OneRecordPerFreezeAndOneOnRecovery) {
  testing::TempDir dir;
  testing::EnvGuard env;
  env.set("LOG_DIR", dir.path().string());
  config::reset_settings_cache();
  reset_logging_for_tests();

  GuiWatchdog watchdog(/*stall_seconds=*/2.5, /*check_period_seconds=*/0.2);
  watchdog.start();
  pump_events_for(1200);                                         // healthy: beats arrive
  std::this_thread::sleep_for(std::chrono::milliseconds(5000));  // the GUI thread is stuck
  pump_events_for(2000);                                         // running again
  watchdog.stop();

  int stuck = 0, again = 0, memory = 0;
  std::string stuck_message;
  for (const auto& line : testing::read_lines(dir.path() / "ovira.log")) {
    const auto rec = nlohmann::json::parse(line);
    if (rec["logger"] != "ovira.watchdog") continue;
    const std::string msg = rec["message"];
    if (msg.rfind("App not responding: GUI thread stuck for ", 0) == 0) {
      ++stuck;
      stuck_message = msg;
      EXPECT_EQ(rec["level"], "ERROR");
    }
    if (msg.rfind("App responding again after ", 0) == 0) {
      ++again;
      EXPECT_EQ(rec["level"], "WARNING");
    }
    if (msg.rfind("Memory rss=", 0) == 0) ++memory;
  }
  EXPECT_EQ(stuck, 1);
  EXPECT_EQ(again, 1);
  EXPECT_EQ(memory, 1);  // the first round only, within a minute
  EXPECT_EQ(watchdog.freezes(), 1);
  EXPECT_NE(stuck_message.find("Thread stacks:\n--- thread MainThread ---\n"), std::string::npos)
      << stuck_message;
  EXPECT_NE(stuck_message.find("--- thread gui-watchdog ---"), std::string::npos);
  reset_logging_for_tests();
  config::reset_settings_cache();
}

}  // namespace
}  // namespace ovira::logging
