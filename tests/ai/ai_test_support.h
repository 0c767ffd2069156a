#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "app/ai/detector.h"

namespace ovira::ai::fixtures {

// Real photos shipped by Debian packages.
inline const char* const ASTRONAUT = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
inline const char* const GRACE_HOPPER =
    "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";
inline const char* const CHELSEA = "/usr/lib/python3/dist-packages/skimage/data/chelsea.png";
inline const char* const COFFEE = "/usr/lib/python3/dist-packages/skimage/data/coffee.png";
inline const char* const ROCKET = "/usr/lib/python3/dist-packages/skimage/data/rocket.jpg";

// The repository's models folder, filled by scripts/fetch-models.sh.
inline std::filesystem::path repo_models_dir() {
  return std::filesystem::path(OVIRA_TEST_SOURCE_DIR) / "models";
}

inline cv::Mat load_photo(const std::string& path) {
  cv::Mat img = cv::imread(path, cv::IMREAD_COLOR);
  return img;
}

// Scaled so that the longer edge is `edge` pixels, as the sampler does.
inline cv::Mat scale_longer_edge(const cv::Mat& img, int edge) {
  const double f = static_cast<double>(edge) / std::max(img.cols, img.rows);
  cv::Mat out;
  cv::resize(img, out, cv::Size(), f, f, f < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
  return out;
}

// A tiny YOLOv8-layout model for /usr/bin/python3 with python3-onnx:
// args OUT.onnx fixed|dynamic.
// Input "images" [1, 3, 64, 64]. A 4 x 4 stride-4 convolution gives 256
// candidates; the "cell phone" score of each is the mean brightness of its
// patch, and constants place a 12 x 24 box in candidate 0 and push the
// phone score of every other candidate below zero.
inline constexpr const char* TINY_YOLO_SCRIPT = R"PY(
import sys
import numpy as np
import onnx
from onnx import helper, TensorProto, numpy_helper

path, dynamic = sys.argv[1], sys.argv[2] == "dynamic"
S, K = 64, 4
G = S // K
w = np.zeros((84, 3, K, K), dtype=np.float32)
w[4 + 67] = 1.0 / (3 * K * K)
b = np.zeros((84,), dtype=np.float32)
c = np.zeros((1, 84, G, G), dtype=np.float32)
c[0, 0:4] = np.array([50, 50, 1, 1], dtype=np.float32).reshape(4, 1, 1)
c[0, 0:4, 0, 0] = [20, 20, 12, 24]
c[0, 4 + 67] = -1.0
c[0, 4 + 67, 0, 0] = 0.0
shape = np.array([1, 84, G * G], dtype=np.int64)
nodes = [
    helper.make_node("Conv", ["images", "w", "b"], ["conv"], kernel_shape=[K, K], strides=[K, K]),
    helper.make_node("Add", ["conv", "c"], ["sum"]),
    helper.make_node("Reshape", ["sum", "shape"], ["output0"]),
]
dims = [1, 3, "height", "width"] if dynamic else [1, 3, S, S]
graph = helper.make_graph(
    nodes, "tiny_yolo",
    [helper.make_tensor_value_info("images", TensorProto.FLOAT, dims)],
    [helper.make_tensor_value_info("output0", TensorProto.FLOAT, [1, 84, G * G])],
    [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b"),
     numpy_helper.from_array(c, "c"), numpy_helper.from_array(shape, "shape")])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
model.ir_version = 7
onnx.checker.check_model(model)
onnx.save(model, path)
)PY";

// Head-and-shoulders crops of the two portraits, 180 x 180 each, side by
// side: two similar-sized faces as a webcam would show two people. Empty when
// a photo is not installed.
inline cv::Mat two_portraits() {
  cv::Mat a = load_photo(ASTRONAUT), b = load_photo(GRACE_HOPPER);
  if (a.empty() || b.empty()) return {};
  cv::Mat ca, cb, out;
  cv::resize(a(cv::Rect(119, 25, 210, 210)), ca, cv::Size(180, 180), 0, 0, cv::INTER_AREA);
  cv::resize(b(cv::Rect(21, 0, 490, 490)), cb, cv::Size(180, 180), 0, 0, cv::INTER_AREA);
  cv::hconcat(ca, cb, out);
  return out;
}

inline int count_kind(const Observations& obs, const std::string& kind) {
  int n = 0;
  for (const auto& o : obs) n += o.kind == kind ? 1 : 0;
  return n;
}

inline const Observation* find_kind(const Observations& obs, const std::string& kind) {
  for (const auto& o : obs) {
    if (o.kind == kind) return &o;
  }
  return nullptr;
}

inline std::string kinds(const Observations& obs) {
  std::string s;
  for (const auto& o : obs) s += o.kind + "(" + std::to_string(o.confidence) + ") ";
  return s;
}

}  // namespace ovira::ai::fixtures
