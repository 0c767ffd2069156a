#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/identity/id_card.h"

namespace ovira::identity {

// Folders searched for model files, in order: the setting `ai_models_dir`,
// then the bundle's models folder. A process that has not loaded its
// settings (the self-test) passes the bundle folder alone.
std::vector<std::filesystem::path> identity_model_dirs();
void set_identity_model_dirs(std::optional<std::vector<std::filesystem::path>> dirs);

// The first file of that name (relative to a model folder) larger than
// 1000 bytes.
std::optional<std::filesystem::path> find_identity_model(const std::string& relative);

// The text-box OCR engine: PP-OCR text detection (DB) and recognition (CTC)
// run through OpenCV DNN. The detector always sees one input size (a net fed
// several sizes returns zeros in this OpenCV), so every picture is
// letterboxed into it.
class TextBoxOcr {
 public:
  static constexpr int DET_WIDTH = 960;
  static constexpr int DET_HEIGHT = 544;
  static constexpr int REC_WIDTH = 320;
  static constexpr int REC_HEIGHT = 48;

  // The process-wide engine, loaded on first use; null when its files are
  // missing or fail to load (then never retried).
  static TextBoxOcr* instance();
  // Tests: forget a failed or finished load.
  static void reset_for_tests();

  std::vector<TextBox> read(const cv::Mat& bgr);
  // The two halves, also used by the benchmarks.
  std::vector<cv::RotatedRect> detect(const cv::Mat& bgr);
  std::pair<std::string, float> recognize(const cv::Mat& line_bgr);
  cv::Mat detect_forward(const cv::Mat& bgr);
  cv::Mat recognize_forward(const cv::Mat& line_bgr);

  ~TextBoxOcr();

 private:
  TextBoxOcr() = default;
  struct Nets;
  std::unique_ptr<Nets> nets_;
  std::vector<std::string> classes_;
  std::mutex mutex_;
};

// Tesseract's plain text of the picture, or none when Tesseract or its
// English data is missing.
std::optional<std::string> tesseract_text(const cv::Mat& bgr);

}  // namespace ovira::identity
