#pragma once

#include <QObject>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ovira::logging {

inline constexpr double STALL_SECONDS = 10.0;
inline constexpr double MEMORY_EVERY_SECONDS = 60.0;
inline constexpr int BEAT_PERIOD_MS = 1000;
inline constexpr double CHECK_PERIOD_SECONDS = 2.0;
inline constexpr int STACK_FRAMES = 12;

// Tells the log where the program is stuck when the GUI thread stops
// running: a GUI-thread timer beats every second, and a background thread
// ("gui-watchdog") writes one error record with every thread's stack per
// freeze, a warning when the GUI runs again, and the memory in use every
// minute.
class GuiWatchdog : public QObject {
  Q_OBJECT

 public:
  explicit GuiWatchdog(double stall_seconds = STALL_SECONDS,
                       double check_period_seconds = CHECK_PERIOD_SECONDS,
                       QObject* parent = nullptr);
  ~GuiWatchdog() override;

  void start();  // call on the GUI thread
  void stop();
  void beat();

  int freezes() const { return freezes_.load(); }

 private:
  void run();
  void check(double now);

  double stall_seconds_;
  double check_period_seconds_;
  QTimer timer_;
  std::atomic<double> last_beat_{0.0};
  std::atomic<int> freezes_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
  // Touched by the watchdog thread only.
  double last_memory_line_ = -1.0;
  bool freeze_open_ = false;
  double freeze_last_beat_ = 0.0;
};

}  // namespace ovira::logging
