/*
 * Runs probes on worker threads and turns their results into state changes and a blocked flag.
 * start() and the timer call probe(), the thread pings with its own client copy and posts the
 * result to the application object, and on_probe_result() handles it there. Two things keep late
 * results out: the stop flag silences threads still pinging, and the generation number discards
 * results already queued when stop() ran.
 */
#include "app/net/connectivity_monitor.h"

#include <pthread.h>

#include <QCoreApplication>
#include <QPointer>
#include <algorithm>
#include <thread>

#include "app/core/time_utils.h"
#include "app/logging/log.h"

namespace ovira::net {

namespace {
std::shared_ptr<logging::Logger> log() {
  return logging::get_logger("connectivity");
}
}  // namespace

ConnectivityMonitor::ConnectivityMonitor(const api::ApiClient& client, double poll_seconds,
                                         double offline_block_seconds, QObject* parent)
    : QObject(parent),
      client_(client.clone()),
      poll_seconds_(std::max(1.0, poll_seconds)),
      block_seconds_(std::max(1.0, offline_block_seconds)),
      stop_flag_(std::make_shared<std::atomic<bool>>(true)),
      clock_([] { return core::monotonic_seconds(); }) {
  timer_.setInterval(static_cast<int>(poll_seconds_ * 1000.0));
  connect(&timer_, &QTimer::timeout, this, [this] { probe(); });
}

ConnectivityMonitor::~ConnectivityMonitor() {
  stop_flag_->store(true);
}

void ConnectivityMonitor::start() {
  // A new flag, not a reset of the old one: threads from before the stop hold the old flag, which
  // stays true.
  if (stop_flag_->load()) stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  timer_.start();
  probe();
}

void ConnectivityMonitor::stop() {
  stop_flag_->store(true);
  timer_.stop();
  ++generation_;
  // Cleared here because the discarded result will not do it; after a later start() no probe could
  // run otherwise.
  probe_in_flight_ = false;
  if (blocked_) {
    blocked_ = false;
    Q_EMIT unblocked();
  }
  outage_started_.reset();
  set_state(CONNECTIVITY_UNKNOWN);
}

void ConnectivityMonitor::probe() {
  if (probe_in_flight_) return;
  probe_in_flight_ = true;
  const std::uint64_t generation = generation_;
  QPointer<ConnectivityMonitor> self(this);
  std::thread([client = client_.clone(), stop = stop_flag_, self, generation]() mutable {
    pthread_setname_np(pthread_self(), "connectivity-pi");  // "connectivity-ping", cut to 15
    const bool ok = client.ping();
    if (stop->load()) return;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    // Posted to the application object, since the monitor may be gone by now; self is tested when
    // the call runs.
    QMetaObject::invokeMethod(
        app,
        [self, generation, ok] {
          if (self) self->on_probe_result(generation, ok);
        },
        Qt::QueuedConnection);
  }).detach();
}

void ConnectivityMonitor::on_probe_result(std::uint64_t generation, bool ok) {
  if (generation != generation_) return;
  probe_in_flight_ = false;
  if (ok) {
    outage_started_.reset();
    set_state(CONNECTIVITY_ONLINE);
    if (blocked_) {
      blocked_ = false;
      log()->info("Connectivity restored \u2014 clearing network blocker");
      Q_EMIT unblocked();
    }
    return;
  }
  const double now = clock_();
  // The outage counts from the first failed result, not from the loss itself. With a 10 s
  // threshold, failures at 100 and 108 only report offline; one at 110 gives 10 and blocks.
  if (!outage_started_) outage_started_ = now;
  set_state(CONNECTIVITY_OFFLINE);
  const double offline_for = now - *outage_started_;
  if (offline_for >= block_seconds_ && !blocked_) {
    blocked_ = true;
    log()->warning("Offline for {:.1f}s \u2014 showing network blocker", offline_for);
    Q_EMIT blocked();
  }
}

void ConnectivityMonitor::set_state(const char* state) {
  if (state_ == state) return;
  state_ = state;
  Q_EMIT state_changed(QString::fromUtf8(state));
}

}  // namespace ovira::net
