#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/api/api_client.h"

namespace ovira::net {

inline constexpr const char* CONNECTIVITY_ONLINE = "online";
inline constexpr const char* CONNECTIVITY_OFFLINE = "offline";
inline constexpr const char* CONNECTIVITY_UNKNOWN = "unknown";

// Probes the server's health route at a fixed period on detached background
// threads and reports online/offline; emits `blocked` once an outage has
// lasted the block threshold and `unblocked` at the first successful probe.
// Lives on the GUI thread; never waits for a probe.
class ConnectivityMonitor : public QObject {
  Q_OBJECT

 public:
  // Periods below 1 s are raised to 1 s. The client is copied.
  ConnectivityMonitor(const api::ApiClient& client, double poll_seconds = 2.0,
                      double offline_block_seconds = 10.0, QObject* parent = nullptr);
  ~ConnectivityMonitor() override;

  void start();
  void stop();

  const std::string& state() const { return state_; }
  bool is_blocked() const { return blocked_; }
  bool probe_in_flight() const { return probe_in_flight_; }
  double poll_seconds() const { return poll_seconds_; }
  double offline_block_seconds() const { return block_seconds_; }

  // Replaces the monotonic clock (tests).
  void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }

 Q_SIGNALS:
  void state_changed(const QString& state);
  void blocked();
  void unblocked();

 private:
  void probe();
  void on_probe_result(std::uint64_t generation, bool ok);
  void set_state(const char* state);

  api::ApiClient client_;
  double poll_seconds_;
  double block_seconds_;
  QTimer timer_;
  std::string state_ = CONNECTIVITY_UNKNOWN;
  std::optional<double> outage_started_;
  bool blocked_ = false;
  bool probe_in_flight_ = false;
  std::uint64_t generation_ = 0;
  // Shared with the probe threads started since the last start().
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::function<double()> clock_;
};

}  // namespace ovira::net
