// ovira-devices camera: the real PrimaryCamera on a device, a video file or
// a GStreamer pipeline, and the capture-format rule.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <opencv2/imgcodecs.hpp>

#include "app/camera/camera_states.h"
#include "app/camera/primary_camera.h"
#include "app/core/text.h"
#include "app/core/time_utils.h"
#include "app/events/records.h"
#include "devices_tool.h"

namespace ovira::tools {

namespace {

namespace fs = std::filesystem;
using namespace ovira::camera;

double rounded(double v) {
  return events::round_to(v, 3);
}

// Splits the list at commas, parses each item and prints the chosen format with the number of
// candidates. Blank items are skipped: "640x480@30,,1280x720@30" gives three items, two formats
// and "of": 2. An item that does not parse ends the command with a UsageError.
int pick_format(const std::string& list, std::FILE* out) {
  std::vector<CameraFormat> formats;
  // Starts with one empty item, so the text before the first comma has somewhere to go.
  std::vector<std::string> items(1);
  for (char c : list) {
    if (c == ',')
      items.emplace_back();
    else
      items.back() += c;
  }
  for (const auto& item : items) {
    if (core::trim(item).empty()) continue;
    const auto f = parse_camera_format(item);
    if (!f) throw UsageError("not a format (WxH@FPS): " + std::string(core::trim(item)));
    formats.push_back(*f);
  }
  if (formats.empty()) throw UsageError("--pick-format needs at least one format");
  const auto chosen = pick_camera_format(formats);
  Json line = Json::object();
  line["format"] = format_text(*chosen);
  line["width"] = chosen->width;
  line["height"] = chosen->height;
  line["fps"] = chosen->max_fps;
  line["of"] = formats.size();
  write_line(out, line);
  return EXIT_OK;
}

// Digits alone count as a device index: "0" and "12" do, while "", "-1" and "/dev/video0" are
// opened as a source.
bool is_index(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Runs the camera inside a Qt event loop for the given time, printing a line per state callback,
// then one summary line. The exit status is a failure when no frame came or the last one could not
// be written.
int run_camera(const std::string& source, double seconds, const std::optional<fs::path>& out_dir,
               std::FILE* out) {
  // Qt keeps references to argc and argv, so both live as long as the application object.
  int argc = 1;
  char name[] = "ovira-devices";
  char* argv[] = {name, nullptr};
  // A GUI application as in the client (some camera layouts are converted
  // with the window system's help), without needing a display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Built after the variable is set, because the platform plugin is chosen during construction.
  QGuiApplication app(argc, argv);

  // A device index goes the client's way (Qt first, then OpenCV over the
  // indexes); a file or pipeline is opened as it is.
  CameraSeams seams = is_index(source) ? CameraSeams{} : CameraSeams::for_source(source);
  // For a file or pipeline the 0 is a filler; the source itself travels in the seams.
  const int index = is_index(source) ? std::stoi(source) : 0;
  PrimaryCamera camera(index, 640, 480, std::move(seams));

  const double t0 = core::monotonic_seconds();
  // Held for the whole callback, so output lines stay whole and first_mono and first_count are set
  // as a pair.
  std::mutex out_mutex;
  std::optional<double> first_mono;
  long long first_count = 0;
  camera.set_state_callback(
      [&](const std::string& state, bool connected, const std::string& error) {
        std::lock_guard lock(out_mutex);
        // The first ready state that has a frame becomes the baseline for the frame rate, which
        // leaves the opening time out of it. Later ready states do not move it.
        if (state == CAMERA_READY && !first_mono) {
          if (const auto f = camera.latest()) {
            first_mono = f->mono;
            first_count = camera.frames_received();
          }
        }
        Json line = Json::object();
        line["t"] = rounded(core::monotonic_seconds() - t0);
        line["state"] = state;
        line["connected"] = connected;
        line["error"] = error.empty() ? Json(nullptr) : Json(error);
        line["message"] = student_message(state);
        write_line(out, line);
      });
  camera.start();
  // The largest accepted time, 86400 s, is 86,400,000 ms and fits an int.
  QTimer::singleShot(static_cast<int>(seconds * 1000.0), &app, &QCoreApplication::quit);
  app.exec();
  // The callback refers to locals of this function, so it is detached before they are read for the
  // summary.
  camera.set_state_callback(nullptr);

  const auto last = camera.latest();
  const long long frames = camera.frames_received();
  double fps = 0.0;
  // Frames after the baseline over the time between the two stamps: from count 1 at 10.0 s to
  // count 148 at 14.9 s is 147 / 4.9 = 30 fps. Without a baseline or a later frame the rate stays
  // 0, which also avoids a division by zero.
  if (last && first_mono && last->mono > *first_mono) {
    fps = static_cast<double>(frames - first_count) / (last->mono - *first_mono);
  }
  Json summary = Json::object();
  summary["t"] = rounded(core::monotonic_seconds() - t0);
  summary["state"] = camera.state();
  summary["connected"] = camera.connected();
  summary["frames"] = frames;
  summary["fps"] = rounded(fps);
  summary["width"] = last ? last->image.cols : 0;
  summary["height"] = last ? last->image.rows : 0;
  summary["last_frame"] = nullptr;
  int status = frames > 0 ? EXIT_OK : EXIT_FAILED;
  if (out_dir && last) {
    std::error_code ec;
    fs::create_directories(*out_dir, ec);
    const fs::path png = *out_dir / "last.png";
    if (cv::imwrite(png.string(), last->image)) {
      summary["last_frame"] = png.string();
    } else {
      std::fprintf(stderr, "ovira-devices camera: cannot write %s\n", png.c_str());
      status = EXIT_FAILED;
    }
  }
  // Stopped after the state and connection were read, so the summary describes the camera while it
  // was running.
  camera.stop();
  write_line(out, summary);
  return status;
}

}  // namespace

// Exactly one of --source and --pick-format must be given. --seconds and --out are accepted with
// --pick-format but have no effect there. A repeated option takes its last value.
int camera_command(const std::vector<std::string>& args, std::FILE* out) {
  std::optional<std::string> source, formats;
  std::optional<fs::path> out_dir;
  double seconds = 5.0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--source") {
      source = option_value(args, i);
    } else if (a == "--pick-format") {
      formats = option_value(args, i);
    } else if (a == "--seconds") {
      seconds = number_value(args, i);
      if (seconds <= 0.0 || seconds > 86400.0) throw UsageError("--seconds must be above 0");
    } else if (a == "--out") {
      out_dir = fs::path(option_value(args, i));
    } else {
      throw UsageError("unexpected argument: " + a);
    }
  }
  if (formats && !source) return pick_format(*formats, out);
  if (!source || formats) throw UsageError("give either --source or --pick-format");
  return run_camera(*source, seconds, out_dir, out);
}

}  // namespace ovira::tools
