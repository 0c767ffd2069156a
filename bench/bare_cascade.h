#pragma once

// The bare operation under every face pass: one Haar cascade call on a grey
// picture with the face adapter's scale step, neighbours and smallest face.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <vector>

#include "app/ai/cascades.h"
#include "app/ai/frame_quality.h"

namespace ovira::bench {

inline void run_bare_cascade(benchmark::State& state, const cv::Mat& frame) {
  auto cascade = ai::load_cascade(ai::CASCADE_NAME);
  if (!cascade) return state.SkipWithError("no cascade");
  const cv::Mat gray = ai::to_gray(frame);
  const int min_side = std::max(36, std::min(gray.cols, gray.rows) / 14);
  std::vector<cv::Rect> faces;
  for (auto _ : state) {
    cascade->detectMultiScale(gray, faces, 1.12, 6, cv::CASCADE_SCALE_IMAGE,
                              cv::Size(min_side, min_side));
    benchmark::DoNotOptimize(faces.data());
  }
}

}  // namespace ovira::bench
