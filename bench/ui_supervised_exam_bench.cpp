// A supervised exam as a student sits it, measured as one process over
// minutes: the window on the exam page, the live orchestrator with the webcam
// code reading a looping video of faces (about five pictures a second, as
// from a webcam), the face and object detectors, the microphone analysis fed
// espeak-ng speech in real time, the screen monitor, and the sync with the
// reference server over loopback (the server's own time is not counted).
//
// Printed: the share of one core, resident memory, the longest GUI-thread
// stall (a 20 ms probe timer) and the freeze watchdog's count, the share of
// each thread, the load average of the machine while measuring, and the
// window-thread handlers that took 50 ms or more (by receiver, with their
// count and longest time); then the ratios against the bare operation, the
// same camera reading the same video with nothing else running. With
// --stall-stacks, the window thread's stack is printed whenever one handler
// has run for 120 ms (at most 20 times), to see what a stall is made of.
//
//   OVIRA_EXAM_SERVER=<server> ui_supervised_exam_bench [--seconds=300] [--bare-seconds=60]
//       [--stall-stacks]

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBrowser>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/audio/audio_monitor.h"
#include "app/audio/sample_convert.h"
#include "app/camera/capture_opener.h"
#include "app/camera/primary_camera.h"
#include "app/config/settings.h"
#include "app/logging/process_info.h"
#include "app/logging/watchdog.h"
#include "app/proctoring/live/orchestrator.h"
#include "app/ui/main_window.h"
#include "app/ui/orchestrator_session.h"
#include "app/ui/screens/camera_setup_screen.h"
#include "app/ui/screens/consent_screen.h"
#include "app/ui/screens/exam_list_screen.h"
#include "app/ui/screens/login_screen.h"
#include "app/ui/screens/terms_screen.h"
#include "support/photo_video.h"
#include "support/test_support.h"
#include "ui/window/test_helpers.h"

namespace {

using namespace ovira;
namespace fs = std::filesystem;
using Page = ui::MainWindow::Page;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs the event loop until `done` holds or `seconds` pass.
bool pump_until(const std::function<bool()>& done, double seconds) {
  const double end = now_s() + seconds;
  while (!done()) {
    if (now_s() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void pump_for(double seconds) {
  pump_until([] { return false; }, seconds);
}

// ---- process figures from /proc ---------------------------------------------

double clock_ticks() {
  return static_cast<double>(sysconf(_SC_CLK_TCK));
}

// utime + stime of a /proc stat line, in seconds; the name in `comm`.
double stat_cpu(const std::string& path, std::string* comm = nullptr) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return 0.0;
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return 0.0;
  if (comm != nullptr) *comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields after the name start at 3 (state); utime is 14, stime 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / clock_ticks();
}

double process_cpu() {
  return stat_cpu("/proc/self/stat");
}

// CPU seconds by thread name (threads of one name added up).
std::map<std::string, double> thread_cpu() {
  std::map<std::string, double> by_name;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::string comm;
    const double cpu = stat_cpu((entry.path() / "stat").string(), &comm);
    by_name[comm] += cpu;
  }
  return by_name;
}

double rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// What one measured stretch gives.
struct Figures {
  double seconds = 0;
  double core_share = 0;  // CPU seconds per wall second
  double rss_mean = 0, rss_max = 0;
  double load_mean = 0, load_max = 0;
  double max_stall_ms = 0;
  int stalls_over_100ms = 0;
  std::map<std::string, double> threads;  // CPU seconds in the stretch
};

// Runs the event loop for `seconds`, sampling memory and load every second
// and timing a 20 ms GUI timer's lateness.
Figures measure(double seconds) {
  Figures f;
  QElapsedTimer since;
  since.start();
  double max_gap_ms = 0;
  int over = 0;
  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  probe.setInterval(20);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const double gap = static_cast<double>(since.nsecsElapsed()) / 1e6;
    since.restart();
    const double late = gap - 20.0;
    max_gap_ms = std::max(max_gap_ms, late);
    if (late > 100.0) ++over;
  });
  const auto threads_before = thread_cpu();
  const double cpu_before = process_cpu();
  const double start = now_s();
  probe.start();
  since.restart();
  int samples = 0;
  while (now_s() - start < seconds) {
    pump_for(1.0);
    const double rss = rss_mb();
    const double load = load_average();
    f.rss_mean += rss;
    f.rss_max = std::max(f.rss_max, rss);
    f.load_mean += load;
    f.load_max = std::max(f.load_max, load);
    ++samples;
  }
  probe.stop();
  f.seconds = now_s() - start;
  f.core_share = (process_cpu() - cpu_before) / f.seconds;
  f.rss_mean /= std::max(1, samples);
  f.load_mean /= std::max(1, samples);
  f.max_stall_ms = max_gap_ms;
  f.stalls_over_100ms = over;
  for (const auto& [name, cpu] : thread_cpu()) {
    const auto it = threads_before.find(name);
    const double used = cpu - (it == threads_before.end() ? 0.0 : it->second);
    if (used > 0) f.threads[name] = used;
  }
  return f;
}

void print_figures(const char* what, const Figures& f) {
  std::printf(
      "%s over %.0f s: %.1f %% of one core, RSS mean %.0f MB max %.0f MB, longest GUI "
      "stall %.0f ms (%d over 100 ms), load average mean %.2f max %.2f\n",
      what, f.seconds, 100.0 * f.core_share, f.rss_mean, f.rss_max, f.max_stall_ms,
      f.stalls_over_100ms, f.load_mean, f.load_max);
  std::vector<std::pair<double, std::string>> order;
  for (const auto& [name, cpu] : f.threads) order.emplace_back(cpu, name);
  std::sort(order.rbegin(), order.rend());
  for (const auto& [cpu, name] : order) {
    if (100.0 * cpu / f.seconds < 0.05) continue;
    std::printf("  thread %-16s %5.1f %% of one core\n", name.c_str(), 100.0 * cpu / f.seconds);
  }
}

// ---- what the window thread spends its stalls on ------------------------------

// Times every event the window thread handles at the outermost level (a
// timer's slot, a queued signal, a paint). Handlers of 50 ms or more are
// kept by receiver; with `stacks`, a watcher thread prints the window
// thread's stack once a handler has run for 120 ms.
class TimedApplication : public QApplication {
 public:
  struct Slow {
    int count = 0;
    int over_100ms = 0;
    double max_ms = 0;
  };

  TimedApplication(int& argc, char** argv, bool stacks) : QApplication(argc, argv) {
    if (stacks) watcher_ = std::thread([this] { watch(); });
  }
  ~TimedApplication() override {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
  }

  bool notify(QObject* receiver, QEvent* event) override {
    if (depth_ > 0 || QThread::currentThread() != thread())
      return QApplication::notify(receiver, event);
    ++depth_;
    const double start = now_s();
    since_.store(start);
    const bool result = QApplication::notify(receiver, event);
    since_.store(0.0);
    --depth_;
    const double ms = (now_s() - start) * 1000.0;
    if (ms >= 50.0 && receiver != nullptr) {
      std::lock_guard lock(mutex_);
      Slow& slow = slow_[describe(receiver, event)];
      ++slow.count;
      if (ms > 100.0) ++slow.over_100ms;
      slow.max_ms = std::max(slow.max_ms, ms);
    }
    return result;
  }

  // Forgets what was kept so far (the way to the exam page, the bare run).
  void reset() {
    std::lock_guard lock(mutex_);
    slow_.clear();
    stacks_.clear();
  }

  void print() {
    std::lock_guard lock(mutex_);
    std::printf("window-thread handlers of 50 ms or more:%s\n", slow_.empty() ? " none" : "");
    for (const auto& [what, slow] : slow_) {
      std::printf("  %-70s %4d times, %3d over 100 ms, longest %4.0f ms\n", what.c_str(),
                  slow.count, slow.over_100ms, slow.max_ms);
    }
    for (const auto& stack : stacks_)
      std::printf("window thread 120 ms into a handler:\n%s", stack.c_str());
  }

 private:
  static std::string describe(QObject* receiver, QEvent* event) {
    std::string what = receiver->metaObject()->className();
    if (!receiver->objectName().isEmpty())
      what += " \"" + receiver->objectName().toStdString() + "\"";
    if (auto* timer = qobject_cast<QTimer*>(receiver)) {
      what += " " + std::to_string(timer->interval()) + " ms";
    }
    if (QObject* parent = receiver->parent())
      what += " in " + std::string(parent->metaObject()->className());
    return what + " (event " + std::to_string(static_cast<int>(event->type())) + ")";
  }

  void watch() {
    pthread_setname_np(pthread_self(), "bench-stall-watch");
    double dumped = 0.0;
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const double since = since_.load();
      if (since == 0.0 || since == dumped || now_s() - since < 0.12) continue;
      dumped = since;
      std::string all = logging::thread_stacks(40);
      // The window thread is the first block.
      const auto next = all.find("\n--- thread ", 1);
      std::lock_guard lock(mutex_);
      if (stacks_.size() < 20) stacks_.push_back(all.substr(0, next) + "\n");
    }
  }

  int depth_ = 0;
  std::atomic<double> since_{0.0};
  std::atomic<bool> stop_{false};
  std::thread watcher_;
  std::mutex mutex_;
  std::map<std::string, Slow> slow_;
  std::vector<std::string> stacks_;
};

// ---- the sources --------------------------------------------------------------

// A video file played over and over, as a webcam never ends.
class LoopingCapture : public cv::VideoCapture {
 public:
  using cv::VideoCapture::VideoCapture;
  bool read(cv::OutputArray image) override {
    if (cv::VideoCapture::read(image)) return true;
    set(cv::CAP_PROP_POS_FRAMES, 0);
    return cv::VideoCapture::read(image);
  }
};

camera::CameraSeams looping_video(const fs::path& video) {
  camera::CameraSeams seams;
  seams.open_capture = [video](int, int) -> camera::CapturePtr {
    auto cap = std::make_unique<LoopingCapture>(video.string(), cv::CAP_FFMPEG);
    if (!cap->isOpened()) return nullptr;
    return cap;
  };
  seams.use_qt = false;
  seams.single_source = true;
  return seams;
}

// espeak-ng speech at 16 kHz (a 16-bit mono WAV read by hand: espeak-ng
// writes 22,050 Hz).
std::vector<float> speech(const fs::path& dir) {
  const fs::path wav = dir / "speech.wav";
  const std::string cmd =
      "espeak-ng -w '" + wav.string() +
      "' 'Can you tell me the answer to question four? I think it is the second option, "
      "write it down quickly before the invigilator looks.'";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(wav, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.size() < 44) return {};
  std::uint32_t rate = 0;
  std::memcpy(&rate, bytes.data() + 24, 4);
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (std::string(bytes.data() + at, 4) == "data") break;
    at += 8 + size;
  }
  std::vector<float> samples;
  for (std::size_t i = at + 8; i + 1 < bytes.size(); i += 2) {
    std::int16_t s = 0;
    std::memcpy(&s, bytes.data() + i, 2);
    samples.push_back(static_cast<float>(s) / 32768.0f);
  }
  return audio::resample_to_16k(samples, static_cast<int>(rate));
}

// Feeds 0.1 s blocks in real time: speech, then as long a quiet room.
class SpeechFeeder {
 public:
  SpeechFeeder(audio::AudioMonitor& monitor, std::vector<float> speech)
      : monitor_(monitor), speech_(std::move(speech)) {
    thread_ = std::thread([this] { run(); });
  }
  ~SpeechFeeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "bench-speech");
    std::vector<float> sound = speech_;
    sound.resize(sound.size() * 2, 0.0f);
    for (std::size_t i = sound.size() / 2; i < sound.size(); ++i) {
      sound[i] = 0.001f * static_cast<float>((i * 7919) % 200) / 100.0f - 0.001f;
    }
    std::size_t at = 0;
    double next = now_s();
    while (!stop_) {
      std::vector<float> block(1600);
      for (float& s : block) {
        s = sound.empty() ? 0.0f : sound[at];
        at = sound.empty() ? 0 : (at + 1) % sound.size();
      }
      monitor_.handle_block(block, now_s());
      next += 0.1;
      std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, next - now_s())));
    }
  }

  audio::AudioMonitor& monitor_;
  std::vector<float> speech_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- the window's way to the exam page ---------------------------------------

bool open_exam(ui::MainWindow& window) {
  auto* login = window.login_screen();
  login->username_field()->setText("demo");
  login->password_field()->setText("bench-pass-2026");
  login->submit_button()->click();
  if (!pump_until([&] { return window.current_page() == Page::TERMS; }, 60)) return false;
  auto* terms = window.terms_screen();
  QScrollBar* bar = terms->text_view()->verticalScrollBar();
  bar->setValue(bar->maximum());
  if (!pump_until([&] { return terms->read_to_end(); }, 10)) return false;
  terms->agree_box()->setChecked(true);
  ui::testing::draw_line(terms->pad(), 60, 40, 140);
  terms->accept_button()->click();
  if (!pump_until([&] { return window.current_page() == Page::EXAM_LIST && !window.busy(); }, 60))
    return false;
  auto* list = window.exam_list_screen();
  for (int i = 0; i < list->list()->count(); ++i) {
    list->list()->setCurrentRow(i);
    if (list->selected_row() != nullptr && list->selected_row()->label.contains("Mock")) break;
  }
  list->start_button()->click();
  if (!pump_until([&] { return window.current_page() == Page::CONSENT; }, 60)) return false;
  window.consent_screen()->check->setChecked(true);
  window.consent_screen()->continue_button()->click();
  auto* setup = window.camera_setup_screen();
  if (!pump_until([&] { return setup->start_button()->isEnabled(); }, 60)) return false;
  if (!pump_until(
          [&] { return setup->status_line()->text().contains("Primary camera: Connected"); }, 60))
    return false;
  setup->start_button()->click();
  return pump_until([&] { return window.current_page() == Page::EXAM; }, 120);
}

std::string server_program() {
  if (const char* p = std::getenv("OVIRA_EXAM_SERVER"); p != nullptr && *p) return p;
#ifdef OVIRA_EXAM_SERVER_PATH
  return OVIRA_EXAM_SERVER_PATH;
#else
  return {};
#endif
}

double arg_seconds(int argc, char** argv, const std::string& name, double fallback) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind(name + "=", 0) == 0) return std::stod(a.substr(name.size() + 1));
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = arg_seconds(argc, argv, "--seconds", 300);
  const double bare_seconds = arg_seconds(argc, argv, "--bare-seconds", 60);
  const std::string server_path = server_program();
  if (server_path.empty()) {
    std::fprintf(stderr, "set OVIRA_EXAM_SERVER to the reference server program\n");
    return 2;
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ovira::testing::TempDir dir;
  ovira::testing::ChildProcess server(server_path,
                                      {"--db", (dir / "server.db").string(), "--demo",
                                       "--demo-password", "bench-pass-2026", "--port", "0"},
                                      {{"OVIRA_SIGNING_SECRET", "bench-secret"}},
                                      dir / "server.out", dir / "server.err");
  std::string url;
  const std::regex listening("\"listening\"\\s*:\\s*\"(http://[^\"]+)\"");
  if (!ovira::testing::wait_until(
          [&] {
            std::smatch m;
            const std::string out = ovira::testing::read_text(dir / "server.out");
            if (!std::regex_search(out, m, listening)) return false;
            url = m[1];
            return true;
          },
          60)) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  fs::create_directories(dir / "home");
  ::setenv("API_BASE_URL", url.c_str(), 1);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("LOCAL_STORE_PATH", (dir / "local_state.db").c_str(), 1);
  ::setenv("SIMULATION_MODE", "false", 1);
  ::setenv("LOG_LEVEL", "WARNING", 0);
  config::reset_settings_cache();

  const fs::path video = dir / "camera.avi";
  ovira::testing::write_photo_video(video, 80, 10.0, {640, 480}, 8);
  std::vector<float> voice = speech(dir.path());
  if (voice.empty()) std::fprintf(stderr, "espeak-ng gave no speech: a quiet room is fed\n");

  bool stall_stacks = false;
  for (int i = 1; i < argc; ++i)
    stall_stacks = stall_stacks || std::strcmp(argv[i], "--stall-stacks") == 0;
  TimedApplication app(argc, argv, stall_stacks);
  logging::GuiWatchdog watchdog(2.0, 0.5);
  watchdog.start();

  // The bare operation: the camera alone on the same video.
  Figures bare;
  {
    camera::PrimaryCamera cam(0, 640, 480, looping_video(video));
    cam.start();
    pump_until([&] { return cam.connected(); }, 30);
    bare = measure(bare_seconds);
    cam.stop();
  }

  Figures exam;
  {
    ui::MainWindow window;
    window.resize(1366, 768);
    window.set_proctor_factory([video](database::LocalStore& store, bool simulation) {
      auto parts = ui::session_factories(simulation);
      parts.camera = [video] {
        return std::make_shared<proctoring::live::PrimaryCameraSource>(
            std::make_shared<camera::PrimaryCamera>(0, 640, 480, looping_video(video)));
      };
      return std::make_unique<ui::OrchestratorSession>(store, simulation, std::move(parts));
    });
    window.show();
    if (!pump_until([&] { return !window.busy(); }, 60) || !open_exam(window)) {
      std::fprintf(stderr, "the exam page was not reached\n");
      return 1;
    }
    auto* session = dynamic_cast<ui::OrchestratorSession*>(window.proctor());
    audio::AudioMonitor* mic = session != nullptr ? session->orchestrator().audio() : nullptr;
    std::unique_ptr<SpeechFeeder> feeder;
    if (mic != nullptr) feeder = std::make_unique<SpeechFeeder>(*mic, voice);
    // Models finish loading and the first sync settles before measuring.
    pump_for(20);
    app.reset();
    exam = measure(seconds);
    const int events =
        session != nullptr ? static_cast<int>(session->orchestrator().recent_events().size()) : 0;
    feeder.reset();
    std::printf("events recorded during the exam: %d; page still the exam: %s\n", events,
                window.current_page() == Page::EXAM ? "yes" : "no");
  }
  watchdog.stop();

  print_figures("bare camera (video, ~5 pictures/s)", bare);
  print_figures("supervised exam (every monitor on)", exam);
  std::printf("freeze watchdog (2 s): %d freezes\n", watchdog.freezes());
  app.print();
  std::printf("ratio %-50s %8.2f  (%.1f %% vs %.1f %% of one core)\n",
              "supervised exam CPU / bare camera CPU", exam.core_share / bare.core_share,
              100 * exam.core_share, 100 * bare.core_share);
  std::printf("ratio %-50s %8.2f  (%.0f MB vs %.0f MB)\n", "supervised exam RSS / bare camera RSS",
              exam.rss_max / bare.rss_max, exam.rss_max, bare.rss_max);
  std::printf("targets: CPU <= 20 %% of one core: %s; RSS <= 300 MB: %s; GUI stall <= 100 ms: %s\n",
              exam.core_share <= 0.20 ? "met" : "MISSED", exam.rss_max <= 300 ? "met" : "MISSED",
              exam.max_stall_ms <= 100 ? "met" : "MISSED");
  server.send_signal(SIGTERM);
  server.wait(20);
  return 0;
}
