// ovira-devices screen ...: the screen environment of this computer, the
// Remote Desktop add-on's byte stream, and the screen monitor replayed over a
// timeline of facts.
#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "app/core/text.h"
#include "app/core/time_utils.h"
#include "app/screen/client_report.h"
#include "app/screen/environment.h"
#include "app/screen/screen_monitor.h"
#include "devices_tool.h"

namespace ovira::tools {

namespace {

// The line buffer outlives the single reads, so it is fed one continuous stream in chunks of up to
// 65536 bytes. Lines that parse_report does not accept as a report print nothing and do not change
// the exit code.
int parse_report_command(std::FILE* out) {
  screen::LineBuffer buffer;
  std::string chunk(65536, '\0');
  while (true) {
    const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), stdin);
    if (n > 0) {
      for (const auto& line : buffer.feed(std::string_view(chunk.data(), n))) {
        if (const auto report = screen::parse_report(line)) write_line(out, report->to_dict());
      }
    }
    // A short read means an error or the end of input, and the error is tested first so that it is
    // not taken for a normal end. Input of exactly 65536 bytes fills the chunk, goes round again
    // and ends on a read of 0 bytes.
    if (n < chunk.size()) {
      if (std::ferror(stdin)) {
        std::fputs("ovira-devices: reading standard input failed\n", stderr);
        return EXIT_FAILED;
      }
      if (std::feof(stdin)) break;
    }
  }
  return EXIT_OK;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

// The last report in a file of add-on lines, received now.
std::optional<screen::ClientReport> last_report_in(const std::string& path) {
  screen::LineBuffer buffer;
  std::optional<screen::ClientReport> last;
  // The added newline ends a last line that the file leaves open.
  for (const auto& line : buffer.feed(read_file(path) + "\n")) {
    // A line without a report leaves the earlier one in place, so the result is empty only if no
    // line held a report.
    if (auto report = screen::parse_report(line)) last = std::move(report);
  }
  return last;
}

// Qt's screens need a window system. A command-line run without one (no
// platform named, no X or Wayland display) counts the hardware only.
std::unique_ptr<QGuiApplication> gui_application() {
#if defined(__linux__)
  // Only the presence of the variables counts; one that is set to an empty text still passes.
  const bool platform_known =
      std::getenv("QT_QPA_PLATFORM") || std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
  if (!platform_known) return nullptr;
#endif
  // QGuiApplication keeps references to argc and argv for its whole life, which goes on after this
  // function returns, so they must be static.
  static int argc = 1;
  static char name[] = "ovira-devices";
  static char* argv[] = {name, nullptr};
  return std::make_unique<QGuiApplication>(argc, argv);
}

int inspect_command(const std::vector<std::string>& args, std::FILE* out) {
  screen::EnvironmentInputs inputs;
  std::optional<std::string> report_file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--drm-root") {
      inputs.displays = screen::list_drm_displays(option_value(args, i));
    } else if (args[i] == "--remote-allowed") {
      inputs.allow_remote_session = true;
    } else if (args[i] == "--remote-session") {
      inputs.remote_session = true;
    } else if (args[i] == "--client-report") {
      // Only the path is kept here. The file is read after the loop, so a wrong option is reported
      // before the file is opened, and the last of several --client-report options wins.
      report_file = option_value(args, i);
    } else {
      throw UsageError("unknown option " + args[i]);
    }
  }
  if (report_file) inputs.client_report = last_report_in(*report_file);
  // Held until the function returns, so that Qt's application object exists while the environment
  // is inspected. It may be null, and the inspection runs all the same.
  const auto app = gui_application();
  const screen::EnvironmentStatus status = screen::inspect_environment(inputs);
  write_line(out, status.to_dict());
  // The status line is printed in both cases; the exit code only tells whether the environment
  // passed.
  return status.ok() ? EXIT_OK : EXIT_FAILED;
}

// The world of a replay at its current instant; each line of the timeline
// changes the facts it names and keeps the others.
struct ReplayWorld {
  // Guards the facts below: apply_facts and the replay loop write them, while the monitor's
  // sources read them through callbacks.
  std::mutex mutex;
  double t = 0.0;
  std::vector<std::string> processes;
  std::vector<screen::DisplayInfo> displays;
  int qt_screens = 1;
  bool remote_session = false;
  std::vector<screen::OnScreenWindow> windows;
  screen::Platform platform = screen::current_platform();
};

screen::DisplayInfo display_from(const Json& d, int index) {
  screen::DisplayInfo info;
  // Ids and default names count from 1, so index 0 becomes id 1 and "display-1".
  info.display_id = index + 1;
  info.name = d.value("name", "display-" + std::to_string(index + 1));
  info.builtin = d.value("builtin", false);
  info.asleep = d.value("asleep", false);
  // Needs asleep to be read first: {"asleep": true} alone gives an inactive display, and an
  // explicit "active" overrides that.
  info.active = d.value("active", !info.asleep);
  info.online = d.value("online", true);
  info.mirrored = d.value("mirrored", false);
  info.captured = d.value("captured", false);
  return info;
}

screen::Platform platform_from(const std::string& name) {
  if (name == "windows") return screen::Platform::WINDOWS;
  if (name == "macos") return screen::Platform::MACOS;
  if (name == "linux") return screen::Platform::LINUX;
  throw std::runtime_error("platform must be linux, windows or macos");
}

void apply_facts(ReplayWorld& world, const Json& line) {
  // One lock covers the whole line, so a source callback can't read a mix of old and new facts.
  // The caller must not hold the mutex already, because std::mutex can't be locked twice by one
  // thread.
  std::lock_guard lock(world.mutex);
  if (line.contains("processes")) {
    world.processes = line["processes"].get<std::vector<std::string>>();
  }
  if (line.contains("displays")) {
    const Json& d = line["displays"];
    world.displays.clear();
    // A plain number is short for that many default displays: 2 gives display-1 and display-2,
    // both online, active and not built in. Otherwise the entries of the list are read one by one.
    if (d.is_number_integer()) {
      const int count = d.get<int>();
      if (count < 0 || count > 32) throw std::runtime_error("displays must be 0 to 32");
      for (int i = 0; i < count; ++i) world.displays.push_back(display_from(Json::object(), i));
    } else {
      for (const auto& one : d) {
        // The size before the push is the new entry's index, which numbers the displays in list
        // order.
        world.displays.push_back(display_from(one, static_cast<int>(world.displays.size())));
      }
    }
  }
  if (line.contains("qt_screens")) world.qt_screens = line["qt_screens"].get<int>();
  if (line.contains("remote_session")) world.remote_session = line["remote_session"].get<bool>();
  if (line.contains("platform"))
    world.platform = platform_from(line["platform"].get<std::string>());
  if (line.contains("windows")) {
    world.windows.clear();
    for (const auto& w : line["windows"]) {
      world.windows.push_back({w.value("owner", ""), w.value("title", "")});
    }
  }
}

int replay_command(const std::string& path, std::FILE* out) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  // The world and the channel are declared before the monitor, so they are destroyed after it. The
  // monitor's sources hold references to the world and a pointer to the channel.
  ReplayWorld world;
  screen::RemoteClientChannel channel;
  screen::ScreenSources sources;
  sources.clock = [&world] {
    std::lock_guard lock(world.mutex);
    return world.t;
  };
  sources.list_processes = [&world] {
    std::lock_guard lock(world.mutex);
    return world.processes;
  };
  sources.inspect_environment = [&world](const screen::EnvironmentInputs& in) {
    // The facts are copied under the lock and evaluated after it is released, so the evaluation
    // does not hold up other readers.
    screen::EnvironmentFacts f;
    {
      std::lock_guard lock(world.mutex);
      f.qt_screens = world.qt_screens;
      f.inventory = world.displays;
      f.remote_session = world.remote_session;
      f.windows = world.windows;
      f.platform = world.platform;
    }
    // Processes come from the caller's inputs and not from the world, which hands its list out
    // through list_processes. Inputs without a list count as no processes.
    f.processes = in.processes.value_or(std::vector<std::string>{});
    f.allow_remote_session = in.allow_remote_session;
    f.client_report = in.client_report;
    return screen::evaluate_environment(f);
  };
  sources.remote_client_info = [] { return screen::RemoteClientInfo{}; };
  sources.channel = &channel;
  screen::ScreenMonitor monitor(std::move(sources));
  double t = 0.0;
  monitor.set_callback([&](const std::string& type, const Json& metadata) {
    // Stamps the event with the timeline's t, which the loop sets before it polls, and not with
    // the time of the real clock.
    write_line(out, Json{{"t", t}, {"event_type", type}, {"metadata", metadata}});
  });

  bool report_changes = true;
  std::optional<double> previous;
  std::string text;
  // The counter also steps on blank lines, because continue still runs ++number, so the number in
  // an error matches the file.
  for (int number = 1; std::getline(in, text); ++number) {
    if (core::trim(text).empty()) continue;
    try {
      const Json line = Json::parse(text);
      if (!line.is_object() || !line.contains("t") || !line["t"].is_number()) {
        throw std::runtime_error("each line needs a number \"t\"");
      }
      t = line["t"].get<double>();
      // Equal times are allowed: several lines may describe the same instant, and each gets its
      // own poll.
      if (previous && t < *previous) throw std::runtime_error("\"t\" goes backwards");
      previous = t;
      {
        // The clock moves before the facts and the poll, since the monitor reads the time through
        // sources.clock. The lock ends here because apply_facts takes the same mutex.
        std::lock_guard lock(world.mutex);
        world.t = t;
      }
      apply_facts(world, line);
      // The value stays in force for later lines until another "emit" changes it.
      if (line.contains("emit")) report_changes = line["emit"].get<bool>();
      if (line.contains("remote_allowed")) {
        monitor.set_remote_desktop_allowed(line["remote_allowed"].get<bool>());
      }
      // The report is written out as one line and fed to the channel as add-on bytes would be.
      // This and the focus and fullscreen notices come before the poll, so that the poll at this
      // instant follows them.
      if (line.contains("client_report")) channel.feed(line["client_report"].dump() + "\n", t);
      if (line.contains("focus")) monitor.notify_focus(line["focus"].get<bool>());
      if (line.contains("fullscreen")) monitor.notify_fullscreen(line["fullscreen"].get<bool>());
      monitor.poll(report_changes);
      // The scan started at this instant lands before the next one, as a
      // scan of a few milliseconds does between two device ticks.
      if (!monitor.wait_for_scan()) throw std::runtime_error("process scan did not finish");
    } catch (const std::exception& e) {
      // Adds the file and line to the error and ends the replay; events already written by earlier
      // lines stay in the output.
      throw std::runtime_error(path + " line " + std::to_string(number) + ": " + e.what());
    }
  }
  return EXIT_OK;
}

}  // namespace

int screen_command(const std::vector<std::string>& args, std::FILE* out) {
  // The extra size checks make parse-report and replay with too few or too many arguments end in
  // the usage error below.
  if (args.size() == 1 && args[0] == "parse-report") return parse_report_command(out);
  if (!args.empty() && args[0] == "inspect")
    return inspect_command({args.begin() + 1, args.end()}, out);
  if (args.size() == 2 && args[0] == "replay") return replay_command(args[1], out);
  throw UsageError("screen takes inspect, parse-report or replay");
}

}  // namespace ovira::tools
