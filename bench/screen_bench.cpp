// Screen environment costs with about 300 processes running.
//   the GUI-thread part of ScreenMonitor::inspect (Qt's screens, the DRM
//     inventory, the rules over the cached names) as a share of the 400 ms
//     device tick, median and p99, and against the bare rules over the same
//     facts
//   one process scan (the "screen-proc-scan" thread's work every 2.5 s) as a
//     share of one core, and against a bare listing that reads only `comm`
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/screen/environment.h"
#include "app/screen/process_names.h"
#include "app/screen/qt_screens.h"
#include "app/screen/screen_monitor.h"
#include "bench_main.h"

namespace {

namespace fs = std::filesystem;
using namespace ovira;

constexpr int TARGET_PROCESSES = 300;
constexpr double DEVICE_TICK_SECONDS = 0.4;

fs::path bench_dir() {
  static const fs::path dir = [] {
    const fs::path d =
        fs::temp_directory_path() / ("ovira-screen-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

int count_processes() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) ++n;
  }
  return n;
}

// Sleeping children until the machine runs TARGET_PROCESSES processes.
std::vector<pid_t> fill_process_table() {
  std::vector<pid_t> children;
  for (int missing = TARGET_PROCESSES - count_processes(); missing > 0; --missing) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid > 0) children.push_back(pid);
  }
  return children;
}

// A laptop with two external monitors, as the kernel shows it.
fs::path drm_tree() {
  const fs::path root = bench_dir() / "drm";
  for (const auto& [name, status] :
       std::vector<std::pair<const char*, const char*>>{{"card0-eDP-1", "connected"},
                                                        {"card0-HDMI-A-1", "connected"},
                                                        {"card0-DP-1", "connected"},
                                                        {"card0-DP-2", "disconnected"},
                                                        {"card0-DP-3", "disconnected"}}) {
    fs::create_directories(root / name);
    std::ofstream(root / name / "status") << status << "\n";
  }
  fs::create_directories(root / "card0");
  fs::create_directories(root / "renderD128");
  return root;
}

// The monitor as the window uses it, with the DRM root pointed at the tree
// above and a clock held still so no scan starts during the measured calls.
struct GuiSetup {
  double now = 0.0;
  std::string drm = drm_tree().string();
  screen::ScreenMonitor monitor{[this] {
    screen::ScreenSources s;
    s.clock = [this] { return now; };
    s.inspect_environment = [this](const screen::EnvironmentInputs& in) {
      screen::EnvironmentInputs with_drm = in;
      with_drm.displays = screen::list_drm_displays(drm);
      return screen::inspect_environment(with_drm);
    };
    return s;
  }()};
  GuiSetup() {
    monitor.inspect();
    monitor.wait_for_scan();
  }
};

GuiSetup& gui() {
  static GuiSetup setup;
  return setup;
}

void BM_inspect_gui_part(benchmark::State& state) {
  auto& g = gui();
  for (auto _ : state) benchmark::DoNotOptimize(g.monitor.inspect());
  state.counters["names"] = static_cast<double>(g.monitor.process_names().size());
}
BENCHMARK(BM_inspect_gui_part);

void BM_bare_rules(benchmark::State& state) {
  auto& g = gui();
  screen::EnvironmentFacts facts;
  facts.processes = g.monitor.process_names();
  facts.qt_screens = 2;
  facts.qt_screen_names = {"Left", "Right"};
  facts.inventory = screen::list_drm_displays(g.drm);
  for (auto _ : state) benchmark::DoNotOptimize(screen::evaluate_environment(facts));
}
BENCHMARK(BM_bare_rules);

void BM_process_scan(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(screen::list_process_names());
}
BENCHMARK(BM_process_scan);

void BM_bare_comm_listing(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "comm");
      std::string name;
      if (std::getline(in, name)) names.push_back(std::move(name));
    }
    benchmark::DoNotOptimize(names);
  }
}
BENCHMARK(BM_bare_comm_listing);

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Median and p99 of single inspections, which a mean hides: wall time (what
// the window feels, including waits for a busy machine's processor) and the
// thread's own processor time.
void report_gui_percentiles() {
  auto& g = gui();
  std::vector<double> wall, cpu;
  for (int i = 0; i < 5000; ++i) {
    const double c0 = thread_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(g.monitor.inspect());
    wall.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    cpu.push_back(thread_cpu_ms() - c0);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  auto at = [](const std::vector<double>& v, int percent) { return v[v.size() * percent / 100]; };
  std::printf(
      "inspect GUI-thread part (%zu names, 3 DRM outputs, 2 Qt screens), 5000 calls:\n"
      "  wall: median %.3f ms = %.3f %% of the %.0f ms tick, p99 %.3f ms, max %.3f ms\n"
      "  cpu:  median %.3f ms = %.3f %% of the tick, p99 %.3f ms, max %.3f ms\n",
      g.monitor.process_names().size(), at(wall, 50),
      100 * at(wall, 50) / (DEVICE_TICK_SECONDS * 1000), DEVICE_TICK_SECONDS * 1000, at(wall, 99),
      wall.back(), at(cpu, 50), 100 * at(cpu, 50) / (DEVICE_TICK_SECONDS * 1000), at(cpu, 99),
      cpu.back());
  std::printf("load average while measuring: ");
  std::ifstream load("/proc/loadavg");
  std::string line;
  std::getline(load, line);
  std::printf("%s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Two screens, as a student's computer with a second monitor shows them.
  const fs::path config = bench_dir() / "screens.json";
  std::ofstream(config) << R"({"screens": [
      {"name": "Left", "x": 0, "y": 0, "width": 1920, "height": 1080},
      {"name": "Right", "x": 1920, "y": 0, "width": 1920, "height": 1080}]})";
  qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config.string()).c_str());
  QGuiApplication app(argc, argv);
  const std::vector<pid_t> children = fill_process_table();
  std::printf("processes running: %d\n", count_processes());

  const int status =
      ovira::bench::run_benchmarks(argc, argv, [](const ovira::bench::RatioReporter& reporter) {
        reporter.print_ratio("inspect GUI part / bare rules over the same facts",
                             "BM_inspect_gui_part", "BM_bare_rules");
        const double gui_ns = reporter.nanoseconds("BM_inspect_gui_part");
        if (gui_ns > 0) {
          std::printf("inspect GUI part (mean) / 400 ms device tick: %.4f %%\n",
                      100 * gui_ns / (DEVICE_TICK_SECONDS * 1e9));
        }
        reporter.print_ratio("process scan / bare comm listing", "BM_process_scan",
                             "BM_bare_comm_listing");
        const double scan_ns = reporter.nanoseconds("BM_process_scan");
        if (scan_ns > 0) {
          std::printf("process scan every %.1f s: %.3f %% of one core (%.2f ms per scan)\n",
                      screen::PROCESS_SCAN_INTERVAL_SECONDS,
                      100 * scan_ns / (screen::PROCESS_SCAN_INTERVAL_SECONDS * 1e9), scan_ns / 1e6);
        }
        report_gui_percentiles();
      });
  for (const pid_t pid : children) ::kill(pid, SIGKILL);
  for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return status;
}
