/*
 * Reads text from a picture with two independent engines: a pair of neural networks run through
 * OpenCV, and Tesseract. For the networks, the detector turns the picture into a probability map,
 * regions of that map become rotated boxes in picture pixels, and every box is straightened into a
 * crop whose characters the recogniser decodes. The networks and the character list are loaded
 * lazily into one shared instance, which callers must check for null because loading can fail.
 * Model files are looked up in an ordered list of directories that can be overridden, so an
 * override has to be set before the first load to have an effect on it.
 */
#include "app/identity/ocr_engine.h"

#include <tesseract/baseapi.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "app/config/paths.h"
#include "app/config/settings.h"
#include "app/logging/log.h"

namespace ovira::identity {

namespace fs = std::filesystem;

namespace {

std::mutex g_dirs_mutex;
std::optional<std::vector<fs::path>> g_dirs_override;

// Guards both the instance and the flag below, so concurrent first calls load the models once.
std::mutex g_instance_mutex;
std::unique_ptr<TextBoxOcr> g_instance;
// Remembers a failed load as well: later calls return null at once instead of searching the disk
// again, until reset_for_tests clears it.
bool g_tried = false;

constexpr const char* DET_FILE = "ocr/ch_PP-OCRv4_det_opencv.onnx";
constexpr const char* REC_FILE = "ocr/ch_PP-OCRv4_rec_opencv.onnx";
constexpr const char* KEYS_FILE = "ocr/ppocr_keys_v1.txt";

// A pixel above 0.3 joins a text region; the region is then kept only if its mean probability
// reaches 0.5.
constexpr float BINARY_THRESHOLD = 0.3F;
constexpr float BOX_THRESHOLD = 0.5F;
constexpr float UNCLIP_RATIO = 1.6F;

// Corners of a rotated rectangle as top-left, top-right, bottom-right,
// bottom-left (for the small tilts of a held card).
std::vector<cv::Point2f> ordered_corners(const cv::RotatedRect& rect) {
  // Sorting by x puts the two left corners first, then y orders each pair. For (0,0), (100,5),
  // (99,25), (-1,20) the sorted pairs become (0,0), (-1,20) and (100,5), (99,25), returned as
  // (0,0), (100,5), (99,25), (-1,20).
  cv::Point2f pts[4];
  rect.points(pts);
  std::vector<cv::Point2f> v(pts, pts + 4);
  std::sort(v.begin(), v.end(), [](auto a, auto b) { return a.x < b.x; });
  if (v[0].y > v[1].y) std::swap(v[0], v[1]);
  if (v[2].y > v[3].y) std::swap(v[2], v[3]);
  return {v[0], v[2], v[3], v[1]};
}

float distance(cv::Point2f a, cv::Point2f b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

}  // namespace

// An override replaces the whole list. Otherwise the configured directory comes before the bundled
// one, and order matters because the first usable file wins.
std::vector<fs::path> identity_model_dirs() {
  {
    std::lock_guard lock(g_dirs_mutex);
    if (g_dirs_override) return *g_dirs_override;
  }
  std::vector<fs::path> dirs;
  fs::path configured = config::get_settings()->ai_models_dir;
  if (configured.is_relative()) configured = config::bundle_dir() / configured;
  dirs.push_back(configured);
  const fs::path bundled = config::bundle_dir() / "models";
  if (bundled != configured) dirs.push_back(bundled);
  return dirs;
}

void set_identity_model_dirs(std::optional<std::vector<fs::path>> dirs) {
  std::lock_guard lock(g_dirs_mutex);
  g_dirs_override = std::move(dirs);
}

std::optional<fs::path> find_identity_model(const std::string& relative) {
  for (const auto& dir : identity_model_dirs()) {
    std::error_code ec;
    const fs::path p = dir / relative;
    // A file of 1000 bytes or less is passed over, and the search goes on to the next directory.
    if (fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 1000) return p;
  }
  return std::nullopt;
}

struct TextBoxOcr::Nets {
  cv::dnn::Net det;
  cv::dnn::Net rec;
};

// Defined after Nets is complete, since destroying an owned Nets needs its full type.
TextBoxOcr::~TextBoxOcr() = default;

// The returned pointer stays owned by g_instance, so callers must not delete it, and it dangles
// after reset_for_tests.
TextBoxOcr* TextBoxOcr::instance() {
  std::lock_guard lock(g_instance_mutex);
  if (g_instance || g_tried) return g_instance.get();
  g_tried = true;
  auto log = logging::get_logger("identity");
  try {
    const auto det = find_identity_model(DET_FILE);
    const auto rec = find_identity_model(REC_FILE);
    const auto keys = find_identity_model(KEYS_FILE);
    if (!det || !rec || !keys)
      throw std::runtime_error("OCR models not in models/ocr (run scripts/fetch-models.sh)");
    // Built in a local and moved to g_instance only once everything has loaded; an exception on
    // the way leaves the shared pointer null.
    std::unique_ptr<TextBoxOcr> engine(new TextBoxOcr());
    engine->nets_ = std::make_unique<Nets>();
    engine->nets_->det = cv::dnn::readNetFromONNX(det->string());
    engine->nets_->rec = cv::dnn::readNetFromONNX(rec->string());
    // Classes: the CTC blank, the keys file line by line, then a space.
    engine->classes_.emplace_back();
    std::ifstream in(*keys);
    std::string line;
    // Line n of the file, counted from 1, must end up as class n. Empty lines are therefore kept,
    // as skipping one would shift every later character.
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      engine->classes_.push_back(line);
    }
    engine->classes_.emplace_back(" ");
    g_instance = std::move(engine);
    log->info("OCR engine loaded  det={} rec={}", det->string(), rec->string());
  } catch (const std::exception& e) {
    log->warning("OCR engine unavailable: {}", e.what());
  }
  return g_instance.get();
}

void TextBoxOcr::reset_for_tests() {
  std::lock_guard lock(g_instance_mutex);
  g_instance.reset();
  g_tried = false;
}

cv::Mat TextBoxOcr::detect_forward(const cv::Mat& bgr) {
  // One factor for both axes keeps the aspect ratio. The picture sits at the top-left of the
  // canvas, so mapping a point back needs a division by this factor and no offset.
  const double scale = std::min(double(DET_WIDTH) / bgr.cols, double(DET_HEIGHT) / bgr.rows);
  cv::Mat canvas(DET_HEIGHT, DET_WIDTH, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::Mat resized;
  const int w = std::max(1, std::min(DET_WIDTH, int(std::lround(bgr.cols * scale))));
  const int h = std::max(1, std::min(DET_HEIGHT, int(std::lround(bgr.rows * scale))));
  cv::resize(bgr, resized, cv::Size(w, h), 0, 0, scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
  resized.copyTo(canvas(cv::Rect(0, 0, w, h)));
  cv::Mat blob = cv::dnn::blobFromImage(canvas, 1.0 / (0.226 * 255.0), cv::Size(),
                                        cv::Scalar(123.7, 116.3, 103.5), false, false);
  nets_->det.setInput(blob);
  cv::Mat out = nets_->det.forward();
  // [1, 1, H, W] → H × W probabilities.
  return cv::Mat(DET_HEIGHT, DET_WIDTH, CV_32F, out.ptr<float>()).clone();
}

std::vector<cv::RotatedRect> TextBoxOcr::detect(const cv::Mat& bgr) {
  // Must stay the same formula as in detect_forward, or the boxes land in the wrong place on the
  // picture.
  const double scale = std::min(double(DET_WIDTH) / bgr.cols, double(DET_HEIGHT) / bgr.rows);
  cv::Mat prob = detect_forward(bgr);
  cv::Mat mask = prob > BINARY_THRESHOLD;
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
  std::vector<cv::RotatedRect> boxes;
  for (const auto& contour : contours) {
    if (contour.size() < 3) continue;
    cv::RotatedRect rect = cv::minAreaRect(contour);
    if (std::min(rect.size.width, rect.size.height) < 3) continue;
    // Box score: mean probability inside the contour.
    const cv::Rect bound = cv::boundingRect(contour) & cv::Rect(0, 0, prob.cols, prob.rows);
    cv::Mat inside = cv::Mat::zeros(bound.size(), CV_8U);
    std::vector<std::vector<cv::Point>> shifted{contour};
    // The mask covers just the bounding rectangle, so the contour is moved to that rectangle's
    // origin before filling.
    for (auto& p : shifted[0]) p -= bound.tl();
    cv::fillPoly(inside, shifted, cv::Scalar(1));
    if (cv::mean(prob(bound), inside)[0] < BOX_THRESHOLD) continue;
    // Unclip: the detector marks a shrunken text core.
    const float area = rect.size.area();
    const float perimeter = 2.0F * (rect.size.width + rect.size.height);
    // A 100 × 20 core has area 2000 and perimeter 240, so it grows by 2000 × 1.6 / 240 ≈ 13.3 on
    // each side, to about 126.7 × 46.7.
    const float grow = area * UNCLIP_RATIO / perimeter;
    rect.size.width += 2 * grow;
    rect.size.height += 2 * grow;
    // Back from network to picture pixels: at scale 0.5, x = 100 becomes 200.
    rect.center.x = float(rect.center.x / scale);
    rect.center.y = float(rect.center.y / scale);
    rect.size.width = float(rect.size.width / scale);
    rect.size.height = float(rect.size.height / scale);
    boxes.push_back(rect);
  }
  return boxes;
}

cv::Mat TextBoxOcr::recognize_forward(const cv::Mat& line_bgr) {
  const double ratio = double(line_bgr.cols) / std::max(1, line_bgr.rows);
  // A line too long for REC_WIDTH is squeezed horizontally, not cut off; a shorter one keeps its
  // proportions and is padded on the right.
  const int w = std::clamp(int(std::ceil(REC_HEIGHT * ratio)), 1, REC_WIDTH);
  cv::Mat resized;
  cv::resize(line_bgr, resized, cv::Size(w, REC_HEIGHT));
  // Padding with mid-grey is zero after normalisation.
  cv::Mat padded(REC_HEIGHT, REC_WIDTH, CV_8UC3, cv::Scalar(128, 128, 128));
  resized.copyTo(padded(cv::Rect(0, 0, w, REC_HEIGHT)));
  cv::Mat blob = cv::dnn::blobFromImage(padded, 1.0 / 127.5, cv::Size(),
                                        cv::Scalar(127.5, 127.5, 127.5), false, false);
  nets_->rec.setInput(blob);
  return nets_->rec.forward().clone();
}

std::pair<std::string, float> TextBoxOcr::recognize(const cv::Mat& line_bgr) {
  cv::Mat out = recognize_forward(line_bgr);
  // [1, T, C]: greedy CTC with the blank at 0.
  const int steps = out.size[1];
  const int classes = out.size[2];
  std::string text;
  int last = 0;
  double score_sum = 0;
  int score_count = 0;
  for (int t = 0; t < steps; ++t) {
    const float* row = out.ptr<float>(0, t);
    const int best = int(std::max_element(row, row + classes) - row);
    // A repeated class counts as one character unless a blank separates it: best classes 5, 5, 0,
    // 5 give character 5 twice. The size check skips classes that have no entry in the keys list.
    if (best != 0 && best != last && best < int(classes_.size())) {
      text += classes_[best];
      score_sum += row[best];
      ++score_count;
    }
    // Updated on blanks too, which is what lets a genuine double letter through.
    last = best;
  }
  // The score averages only the steps that added a character, and is 0 when there were none.
  return {text, score_count ? float(score_sum / score_count) : 0.0F};
}

std::vector<TextBox> TextBoxOcr::read(const cv::Mat& bgr) {
  // Held for the whole read, because setInput and forward work on network state shared by all
  // callers.
  std::lock_guard lock(mutex_);
  std::vector<TextBox> result;
  // Results follow the order of the detected contours, which is not necessarily reading order.
  for (const auto& rect : detect(bgr)) {
    const auto corners = ordered_corners(rect);
    const float width = distance(corners[0], corners[1]);
    const float height = distance(corners[0], corners[3]);
    if (width < 4 || height < 4) continue;
    const std::vector<cv::Point2f> target{{0, 0}, {width, 0}, {width, height}, {0, height}};
    cv::Mat crop;
    // Turns the tilted box into an upright crop. Unclipping can push a box past the picture's
    // edge; replicating the border fills that part with the nearest pixels.
    cv::warpPerspective(bgr, crop, cv::getPerspectiveTransform(corners, target),
                        cv::Size(int(width), int(height)), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    auto [text, score] = recognize(crop);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    while (!text.empty() && text.front() == ' ') text.erase(text.begin());
    if (text.empty()) continue;
    result.push_back(TextBox{corners, text, score});
  }
  return result;
}

// No value means the engine could not start; an empty string means it ran but returned no text.
std::optional<std::string> tesseract_text(const cv::Mat& bgr) {
  // One instance per call: Tesseract is the fallback engine, its set-up is
  // cheap next to reading a page, and nothing is shared between threads or
  // left in its caches at exit.
  tesseract::TessBaseAPI api;
  if (api.Init(nullptr, "eng") != 0) {
    logging::get_logger("identity")->info("Tesseract or its English data is not installed");
    return std::nullopt;
  }
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  api.SetPageSegMode(tesseract::PSM_AUTO);
  // The row stride is passed explicitly, so the image is read correctly even if its rows are
  // padded.
  api.SetImage(rgb.data, rgb.cols, rgb.rows, 3, int(rgb.step));
  // GetUTF8Text hands over an array the caller must free with delete[], hence the array form of
  // unique_ptr.
  std::unique_ptr<char[]> text(api.GetUTF8Text());
  api.End();
  return text ? std::string(text.get()) : std::string();
}

}  // namespace ovira::identity
