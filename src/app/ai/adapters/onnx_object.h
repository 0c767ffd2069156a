#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <opencv2/core/types.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/ai/adapters/inference.h"
#include "app/ai/detector.h"

namespace cv {
class CascadeClassifier;
}

namespace ovira::ai {

// The 80 COCO classes in YOLOv8's order and spelling.
extern const std::vector<std::string> COCO_CLASSES;
std::string coco_label(int index);

inline constexpr int DEFAULT_INPUT_SIZE = 640;
inline constexpr int LETTERBOX_FILL = 114;
inline constexpr double KEEP_THRESHOLD = 0.2;
inline constexpr int MAX_DETECTIONS = 80;
inline constexpr double PHONE_MIN_AREA = 900.0;
inline constexpr double PHONE_MAX_ASPECT = 3.2;
inline constexpr double CONTAINER_RATIO = 0.5;
inline constexpr double CONTAINER_OVERLAP_SCORE = 0.25;
inline constexpr double CONTAINER_OVERLAP = 0.3;
inline constexpr double NEAR_SQUARE_ASPECT = 1.3;
inline constexpr double NEAR_SQUARE_CONTAINER = 0.1;
inline constexpr double CONFIDENT_PHONE_RAW = 0.7;
inline constexpr double PHONE_REPORT_THRESHOLD = 0.45;
inline constexpr double ZOOM_MIN_RAW = 0.55;
inline constexpr double ZOOM_OUT_SCALES[] = {0.5, 0.35};
// Cycle of extra passes while no clear phone is seen (0 = no pass).
inline constexpr double EXTRA_PASSES[] = {0.0, 0.5, 0.0, 0.35};
inline constexpr double GLARE_MAX_FACE_FRACTION = 0.35;
inline constexpr double EYE_BAND_TOP = 0.15;
inline constexpr double EYE_BAND_BOTTOM = 0.65;
inline constexpr double PHONE_CONFIRM_WINDOW_S = 6.0;
inline constexpr double PHONE_CONFIRM_SPAN_S = 4.0;
inline constexpr int CONFIRM_FRAMES = 3;
inline constexpr int CONFIRM_WINDOW = 5;
inline constexpr double PERSON_NMS_IOU = 0.45;
inline constexpr double CLEAR_PERSON_RAW = 0.85;
inline constexpr double MIN_SECOND_PERSON_SIZE = 0.25;
inline constexpr double BOOK_THRESHOLD = 0.35;
inline constexpr double SLOW_INFERENCE_S = 0.5;
inline constexpr int PHONE_HISTORY = 32;

// One row of the model's output mapped back to the analysed frame.
struct Detection {
  std::string label;
  double score = 0.0;
  cv::Rect2d box;                // x, y, width, height in frame pixels
  double container_score = 0.0;  // best of bottle, wine glass, cup, bowl
};

struct ParsedDetections {
  std::vector<Detection> detections;  // best first, at most 80
  double book_score = 0.0;            // highest class-73 score of any row
};

// The model's input tensor: the frame resized into the top-left corner of a
// size x size canvas of grey 114, RGB, channels first, 0-1. `scale` receives
// the resize factor (boxes map back by dividing by it).
cv::Mat letterbox(const cv::Mat& frame, int size, double& scale);
// The same into `blob`, reusing its memory when it already has the shape.
void letterbox_into(const cv::Mat& frame, int size, double& scale, cv::Mat& blob);

// Decodes a YOLO output ([1, 84|85, N], [1, N, 84|85] or 2-D).
ParsedDetections parse_detections(const cv::Mat& output, double scale);

bool is_phone_label(const std::string& label);
bool is_container_label(const std::string& label);
// Shape test: rejects pens and sticks (too long) and tiny boxes.
bool looks_like_phone(const Detection& d);
// Rejects mugs, bottles and glasses held like a phone.
bool is_container_like(const Detection& phone, const std::vector<Detection>& all,
                       std::size_t self_index);
// Phone-labelled detections that pass both tests.
std::vector<Detection> phone_candidates(const std::vector<Detection>& all);

// The YOLO object detector: phones, books and a second person, with the
// filters against pens, mugs, lens glare and half-visible people, and
// confirmation over time.
class OnnxObjectAdapter : public ObjectDetector {
 public:
  static constexpr const char* NAME = "onnx_object";
  static constexpr const char* PREFERRED_MODEL = "yolov8n.onnx";

  // Loads from the setting `ai_models_dir`. Never throws.
  OnnxObjectAdapter();
  // Loads from the given folder. Never throws.
  explicit OnnxObjectAdapter(const std::filesystem::path& models_dir);
  // Uses the given session (tests and other backends).
  explicit OnnxObjectAdapter(std::unique_ptr<InferenceSession> session);
  ~OnnxObjectAdapter() override;

  std::string name() const override { return NAME; }
  bool available() const { return session_ != nullptr; }
  const std::filesystem::path& model_path() const { return model_path_; }
  int input_size() const { return input_size_; }

  // The clock used for phone confirmation (monotonic seconds).
  void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }

  Observations analyze(const cv::Mat& frame) override;
  void close() override;

  // The model picked in a folder: "yolov8n.onnx", else the first *.onnx by
  // path whose name does not start with "face_".
  static std::optional<std::filesystem::path> find_model(const std::filesystem::path& dir);

 private:
  void load(const std::filesystem::path& models_dir);
  void adopt(std::unique_ptr<InferenceSession> session);
  ParsedDetections infer(const cv::Mat& bgr);
  std::vector<Detection> zoom_out_candidates(const cv::Mat& bgr, double factor);
  std::vector<Detection> drop_glare(const cv::Mat& bgr, std::vector<Detection> candidates);
  bool confirm_clear_phone(double now);

  std::unique_ptr<InferenceSession> session_;
  std::filesystem::path model_path_;
  int input_size_ = DEFAULT_INPUT_SIZE;
  int extra_pass_index_ = -1;
  std::deque<double> phone_history_;
  std::deque<bool> person_history_;
  std::shared_ptr<cv::CascadeClassifier> face_cascade_;
  bool face_cascade_tried_ = false;
  std::function<double()> clock_;
};

}  // namespace ovira::ai
