// ovira-vision [--source PRIMARY_CAMERA|SECONDARY_CAMERA] [--models DIR] FILE...
//
// Runs each picture or video through the same detectors the client uses and
// prints one JSON object per line on standard output:
//   a picture:  {"file": NAME, "t": 0.0, "observations": [...]}
//   a video:    {"t": SECONDS, "observations": [...]} per sample, at the live
//               rhythm: faces every 0.4 s on frames scaled to 360 px, objects
//               every 1.0 s on frames scaled to 640 px.
// The lines are the input of `ovira-policy replay`. Log lines go to standard
// error so that standard output carries only observations.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/ai/adapters/mediapipe_face.h"
#include "app/ai/adapters/onnx_object.h"
#include "app/ai/adapters/opencv_face.h"
#include "app/ai/detector.h"
#include "app/ai/pipeline.h"
#include "app/config/settings.h"

namespace {

namespace fs = std::filesystem;
using namespace ovira::ai;

constexpr double FACE_INTERVAL_S = 0.4;
constexpr double OBJECT_INTERVAL_S = 1.0;
constexpr int FACE_EDGE = 360;
constexpr int OBJECT_EDGE = 640;

const std::set<std::string> IMAGE_EXTENSIONS = {".png", ".jpg",  ".jpeg", ".bmp", ".webp",
                                                ".tif", ".tiff", ".pgm",  ".ppm"};

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: ovira-vision [--source PRIMARY_CAMERA|SECONDARY_CAMERA] [--models DIR] "
               "FILE...\n");
}

cv::Mat limit_edge(const cv::Mat& frame, int edge) {
  const int longer = std::max(frame.cols, frame.rows);
  if (longer <= edge) return frame;
  const double f = static_cast<double>(edge) / longer;
  cv::Mat out;
  cv::resize(frame, out, cv::Size(), f, f, cv::INTER_AREA);
  return out;
}

// One set of detectors per file, so that history (confirmation windows,
// tracks, motion) never leaks from one recording into the next. Their clocks
// follow the recording's time.
struct Detectors {
  std::unique_ptr<AIPipeline> pipeline;
  double t = 0.0;

  Detectors(const fs::path& models_dir) {
    DetectorFactories f;
    f.face_fallback = [this] {
      auto haar = std::make_shared<OpenCVFaceFallback>();
      haar->set_clock([this] { return t; });
      return haar;
    };
    f.mediapipe = [models_dir]() -> DetectorPtr {
      auto mp = std::make_shared<MediaPipeFaceAdapter>(models_dir);
      return mp->available() ? mp : nullptr;
    };
    f.onnx = [this, models_dir]() -> DetectorPtr {
      auto onnx = std::make_shared<OnnxObjectAdapter>(models_dir);
      if (!onnx->available()) return nullptr;
      onnx->set_clock([this] { return t; });
      return onnx;
    };
    f.hardware = [] { return HardwareProfile{}; };
    pipeline = std::make_unique<AIPipeline>(false, f);
    pipeline->preload();
    pipeline->wait_until_loaded(120.0);
  }
};

Json line_of(const Observations& obs) {
  Json list = Json::array();
  for (const auto& o : obs) list.push_back(observation_to_json(o));
  return list;
}

void emit(std::FILE* out, const Json& line) {
  const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::fprintf(out, "%s\n", text.c_str());
  std::fflush(out);
}

bool run_image(std::FILE* out, const fs::path& file, const std::string& source,
               const fs::path& models) {
  const cv::Mat img = cv::imread(file.string(), cv::IMREAD_COLOR);
  if (img.empty()) {
    std::fprintf(stderr, "ovira-vision: cannot read picture %s\n", file.c_str());
    return false;
  }
  Detectors d(models);
  Observations all = d.pipeline->analyze_faces(source, limit_edge(img, FACE_EDGE));
  Observations objects = d.pipeline->analyze_objects(source, limit_edge(img, OBJECT_EDGE));
  all.insert(all.end(), objects.begin(), objects.end());
  Json line = Json::object();
  line["file"] = file.filename().string();
  line["t"] = 0.0;
  line["observations"] = line_of(all);
  emit(out, line);
  return true;
}

bool run_video(std::FILE* out, const fs::path& file, const std::string& source,
               const fs::path& models) {
  cv::VideoCapture cap(file.string());
  if (!cap.isOpened()) {
    std::fprintf(stderr, "ovira-vision: cannot open video %s\n", file.c_str());
    return false;
  }
  double fps = cap.get(cv::CAP_PROP_FPS);
  if (!(fps > 0.0 && fps < 1000.0)) fps = 30.0;
  Detectors d(models);
  double next_face = 0.0, next_object = 0.0;
  cv::Mat frame;
  for (long index = 0; cap.read(frame); ++index) {
    if (frame.empty()) continue;
    const double t = index / fps;
    const bool faces = t + 1e-9 >= next_face;
    const bool objects = t + 1e-9 >= next_object;
    if (!faces && !objects) continue;
    d.t = t;
    Observations all;
    if (faces) {
      all = d.pipeline->analyze_faces(source, limit_edge(frame, FACE_EDGE));
      while (next_face <= t + 1e-9) next_face += FACE_INTERVAL_S;
    }
    if (objects) {
      Observations o = d.pipeline->analyze_objects(source, limit_edge(frame, OBJECT_EDGE));
      all.insert(all.end(), o.begin(), o.end());
      while (next_object <= t + 1e-9) next_object += OBJECT_INTERVAL_S;
    }
    Json line = Json::object();
    line["t"] = ovira::events::round_to(t, 3);
    line["observations"] = line_of(all);
    emit(out, line);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string source = SOURCE_PRIMARY_CAMERA;
  std::optional<fs::path> models;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage(stdout);
      return 0;
    }
    if (arg == "--source" && i + 1 < argc) {
      source = argv[++i];
      if (source != SOURCE_PRIMARY_CAMERA && source != SOURCE_SECONDARY_CAMERA) {
        std::fprintf(stderr, "ovira-vision: --source must be PRIMARY_CAMERA or SECONDARY_CAMERA\n");
        return 2;
      }
    } else if (arg == "--models" && i + 1 < argc) {
      models = fs::path(argv[++i]);
    } else if (!arg.empty() && arg[0] == '-') {
      usage(stderr);
      return 2;
    } else {
      files.emplace_back(arg);
    }
  }
  if (files.empty()) {
    usage(stderr);
    return 2;
  }

  // Observation lines get the real standard output; everything else that
  // writes there (the console log) goes to standard error.
  const int out_fd = dup(STDOUT_FILENO);
  std::FILE* out = out_fd >= 0 ? fdopen(out_fd, "w") : nullptr;
  if (!out || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fprintf(stderr, "ovira-vision: cannot set up output\n");
    return 1;
  }

  int status = 0;
  try {
    const fs::path models_dir = models ? *models : ovira::config::get_settings()->ai_models_dir;
    for (const auto& file : files) {
      std::string ext = file.extension().string();
      std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
      const bool ok = IMAGE_EXTENSIONS.count(ext) ? run_image(out, file, source, models_dir)
                                                  : run_video(out, file, source, models_dir);
      if (!ok) status = 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ovira-vision: %s\n", e.what());
    status = 1;
  }
  std::fclose(out);
  return status;
}
