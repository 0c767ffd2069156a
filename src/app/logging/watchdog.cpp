#include "app/logging/watchdog.h"

#include <pthread.h>

#include "app/core/time_utils.h"
#include "app/logging/log.h"
#include "app/logging/process_info.h"

namespace ovira::logging {

GuiWatchdog::GuiWatchdog(double stall_seconds, double check_period_seconds, QObject* parent)
    : QObject(parent), stall_seconds_(stall_seconds), check_period_seconds_(check_period_seconds) {
  timer_.setInterval(BEAT_PERIOD_MS);
  connect(&timer_, &QTimer::timeout, this, &GuiWatchdog::beat);
}

GuiWatchdog::~GuiWatchdog() {
  stop();
}

void GuiWatchdog::beat() {
  last_beat_.store(core::monotonic_seconds());
}

void GuiWatchdog::start() {
  if (thread_.joinable()) return;
  beat();
  timer_.start();
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  thread_ = std::thread([this] {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "gui-watchdog");
#endif
    run();
  });
}

void GuiWatchdog::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (timer_.isActive()) timer_.stop();
  if (thread_.joinable()) thread_.join();
}

void GuiWatchdog::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait_for(lock, std::chrono::duration<double>(check_period_seconds_),
                   [this] { return stopping_; });
    if (stopping_) return;
    lock.unlock();
    try {
      check(core::monotonic_seconds());
    } catch (const std::exception& e) {
      get_logger("watchdog")->exception("watchdog check failed", e, Level::WARNING);
    }
    lock.lock();
  }
}

void GuiWatchdog::check(double now) {
  auto log = get_logger("watchdog");
  if (last_memory_line_ < 0 || now - last_memory_line_ >= MEMORY_EVERY_SECONDS) {
    last_memory_line_ = now;
    log->info("Memory rss={} MB threads={}", resident_memory_mb_text(), live_thread_count());
  }
  const double last = last_beat_.load();
  const double stall = now - last;
  if (stall >= stall_seconds_ && !freeze_open_) {
    freeze_open_ = true;
    freeze_last_beat_ = last;
    freezes_.fetch_add(1);
    log->error("App not responding: GUI thread stuck for {:.0f} s, rss={} MB. Thread stacks:\n{}",
               stall, resident_memory_mb_text(), thread_stacks(STACK_FRAMES));
  } else if (freeze_open_ && stall < stall_seconds_) {
    log->warning("App responding again after {:.0f} s, rss={} MB", now - freeze_last_beat_,
                 resident_memory_mb_text());
    freeze_open_ = false;
  }
}

}  // namespace ovira::logging
