/*
 * Turns camera frames into observations about phones, books and a second person by running a
 * YOLO-style model through an inference session. `analyze` sends a frame through `infer`, which
 * letterboxes it, runs the session and decodes the rows back into frame coordinates. Phone
 * candidates then pass shape, container and glare filters, while persons and books are read from
 * that same first pass. When no confident phone is found, some frames get a second pass on a
 * shrunken picture. Sighting histories and the extra-pass index live in the adapter between calls,
 * so the result for one frame depends on the frames before it.
 */
#include "app/ai/adapters/onnx_object.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <system_error>

#include "app/ai/cascades.h"
#include "app/ai/face_tracker.h"
#include "app/ai/frame_quality.h"
#include "app/config/settings.h"
#include "app/core/time_utils.h"
#include "app/logging/log.h"

namespace ovira::ai {

namespace fs = std::filesystem;

// The position in this list is the class id that `parse_detections` looks up, so the order must
// match the model's class columns. The later filters compare these exact spellings.
const std::vector<std::string> COCO_CLASSES = {"person",        "bicycle",      "car",
                                               "motorcycle",    "airplane",     "bus",
                                               "train",         "truck",        "boat",
                                               "traffic light", "fire hydrant", "stop sign",
                                               "parking meter", "bench",        "bird",
                                               "cat",           "dog",          "horse",
                                               "sheep",         "cow",          "elephant",
                                               "bear",          "zebra",        "giraffe",
                                               "backpack",      "umbrella",     "handbag",
                                               "tie",           "suitcase",     "frisbee",
                                               "skis",          "snowboard",    "sports ball",
                                               "kite",          "baseball bat", "baseball glove",
                                               "skateboard",    "surfboard",    "tennis racket",
                                               "bottle",        "wine glass",   "cup",
                                               "fork",          "knife",        "spoon",
                                               "bowl",          "banana",       "apple",
                                               "sandwich",      "orange",       "broccoli",
                                               "carrot",        "hot dog",      "pizza",
                                               "donut",         "cake",         "chair",
                                               "couch",         "potted plant", "bed",
                                               "dining table",  "toilet",       "tv",
                                               "laptop",        "mouse",        "remote",
                                               "keyboard",      "cell phone",   "microwave",
                                               "oven",          "toaster",      "sink",
                                               "refrigerator",  "book",         "clock",
                                               "vase",          "scissors",     "teddy bear",
                                               "hair drier",    "toothbrush"};

namespace {

// Both constants are positions in COCO_CLASSES: 73 is "book", and 39, 40, 41 and 45 are bottle,
// wine glass, cup and bowl. They have to move along with any change to that list.
constexpr int BOOK_CLASS = 73;
constexpr int CONTAINER_CLASSES[] = {39, 40, 41, 45};

std::shared_ptr<logging::Logger> log() {
  return logging::get_logger("ai.onnx");
}

double area(const cv::Rect2d& b) {
  return std::abs(b.width) * std::abs(b.height);
}

// A 3-channel frame comes back as a second header on the same pixels, so callers must not draw
// into the result. Anything with neither 3 nor 4 channels is converted as grey.
cv::Mat as_bgr(const cv::Mat& frame) {
  if (frame.channels() == 3) return frame;
  cv::Mat bgr;
  cv::cvtColor(frame, bgr, frame.channels() == 4 ? cv::COLOR_BGRA2BGR : cv::COLOR_GRAY2BGR);
  return bgr;
}

}  // namespace

std::string coco_label(int index) {
  // An id beyond the table still gets a usable label: 80 becomes "class_80", which none of the
  // phone, person or book checks match.
  if (index >= 0 && index < static_cast<int>(COCO_CLASSES.size())) return COCO_CLASSES[index];
  return "class_" + std::to_string(index);
}

cv::Mat letterbox(const cv::Mat& frame, int size, double& scale) {
  cv::Mat blob;
  letterbox_into(frame, size, scale, blob);
  return blob;
}

void letterbox_into(const cv::Mat& frame, int size, double& scale, cv::Mat& blob) {
  const cv::Mat bgr = as_bgr(frame);
  // The smaller ratio makes both sides fit. A 1280x720 frame with size 640 gives min(0.889, 0.5) =
  // 0.5, so the picture takes 640x360 and the lower 280 rows stay grey.
  scale = std::min(static_cast<double>(size) / bgr.rows, static_cast<double>(size) / bgr.cols);
  // The floor of 1 keeps a very long, thin frame from rounding to a zero side, which cv::resize
  // rejects.
  const int nw = std::max(1, static_cast<int>(bgr.cols * scale));
  const int nh = std::max(1, static_cast<int>(bgr.rows * scale));
  cv::Mat resized = bgr;
  if (nw != bgr.cols || nh != bgr.rows) {
    cv::resize(bgr, resized, cv::Size(nw, nh), 0, 0, cv::INTER_LINEAR);
  }
  // N x C x H x W, RGB, 0-1, written straight from the picture: no canvas,
  // no channel split, and the tensor's memory is reused from the last call
  // (a fresh 5 MB tensor per pass costs its page faults every time).
  const int dims[] = {1, 3, size, size};
  // Continuity matters as much as shape, because the planes below are reached by pointer
  // arithmetic from one base. Old contents need no clearing, since the loop writes every element.
  if (blob.dims != 4 || blob.type() != CV_32F || blob.size[0] != 1 || blob.size[1] != 3 ||
      blob.size[2] != size || blob.size[3] != size || !blob.isContinuous()) {
    blob.create(4, dims, CV_32F);
  }
  // Built once, with one entry per byte value. The pixels are read as bytes, so the frame must
  // have 8 bits per channel; `as_bgr` changes the channel count but not the depth.
  static const std::array<float, 256> unit = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = static_cast<float>(i) * static_cast<float>(1.0 / 255.0);
    return t;
  }();
  const float fill = unit[static_cast<int>(LETTERBOX_FILL)];
  const int w = std::min(nw, size), h = std::min(nh, size);
  const std::size_t plane = static_cast<std::size_t>(size) * size;
  float* base = blob.ptr<float>();
  for (int y = 0; y < size; ++y) {
    // The three planes lie one after another, so the same pixel in the next colour is size * size
    // floats further on, 409600 for size 640.
    float* r = base + static_cast<std::size_t>(y) * size;
    float* g = r + plane;
    float* b = g + plane;
    int x = 0;
    if (y < h) {
      const uchar* p = resized.ptr<uchar>(y);
      for (; x < w; ++x, p += 3) {
        // The picture is stored blue first, so byte 2 goes to the red plane and byte 0 to the blue
        // one.
        r[x] = unit[p[2]];
        g[x] = unit[p[1]];
        b[x] = unit[p[0]];
      }
    }
    // x is w on rows that hold picture and 0 on the rows below, so the same three fills cover both
    // the right margin and the full grey rows.
    std::fill(r + x, r + size, fill);
    std::fill(g + x, g + size, fill);
    std::fill(b + x, b + size, fill);
  }
}

ParsedDetections parse_detections(const cv::Mat& output, double scale) {
  ParsedDetections parsed;
  if (output.empty()) return parsed;
  // View as rows x cols, dropping a leading batch dimension.
  std::vector<int> dims(output.size.p, output.size.p + output.dims);
  // [1, 84, 8400] becomes [84, 8400]. A batch larger than one keeps three dimensions and yields an
  // empty result.
  if (dims.size() == 3 && dims[0] == 1) dims.erase(dims.begin());
  if (dims.size() != 2) return parsed;
  cv::Mat flat;
  // `at` indexes the whole matrix from one float pointer, so other depths are converted and gaps
  // between rows are removed first.
  if (output.depth() == CV_32F && output.isContinuous()) {
    flat = output;
  } else {
    output.convertTo(flat, CV_32F);
    if (!flat.isContinuous()) flat = flat.clone();
  }
  const float* data = flat.ptr<float>();
  // Candidates are rows; YOLOv8 exports them as columns ([84, N]), which is
  // read in place rather than transposed.
  const bool channels_first = (dims[0] == 84 || dims[0] == 85) && dims[0] < dims[1];
  // From here on a row means a candidate and a column means one of its values, whichever way the
  // memory is laid out.
  const int n_rows = channels_first ? dims[1] : dims[0];
  const int n_cols = channels_first ? dims[0] : dims[1];
  if (n_cols < 6) return parsed;
  // For 84 x 8400 input, at(2, 4) reads element 4 * 8400 + 2 = 33602; in the row layout it reads 2
  // * n_cols + 4.
  auto at = [&](int r, int c) -> float {
    return channels_first ? data[static_cast<std::size_t>(c) * n_rows + r]
                          : data[static_cast<std::size_t>(r) * n_cols + c];
  };
  // The column count alone decides the layout: 84 is 4 box values plus 80 classes, while 85 has an
  // objectness value in column 4 that pushes the classes to column 5.
  const bool has_objectness = n_cols >= 85;
  const int first_class = has_objectness ? 5 : 4;
  const int n_classes = n_cols - first_class;
  // Keeps the divisions that map boxes back to the frame from dividing by zero.
  scale = std::max(scale, 0.000001);

  // Best class per candidate (first on ties); class-major in the
  // channels-first layout so that every pass reads memory in order.
  std::vector<float> best_score(n_rows, -1.0f), objectness(n_rows, 1.0f);
  std::vector<int> best_class(n_rows, 0);
  if (has_objectness) {
    // Without an objectness column the factors stay 1.0, so the products below equal the plain
    // class scores.
    for (int r = 0; r < n_rows; ++r) objectness[r] = at(r, 4);
  }
  for (int c = 0; c < n_classes; ++c) {
    for (int r = 0; r < n_rows; ++r) {
      const float s = at(r, first_class + c) * objectness[r];
      if (s > best_score[r]) {
        best_score[r] = s;
        best_class[r] = c;
      }
    }
  }
  // Reads the book column of every row before the threshold and the cap, even where another class
  // wins. A row with laptop 0.6 and book 0.4 is labelled "laptop" but still raises book_score to
  // 0.4.
  if (n_classes > BOOK_CLASS) {
    for (int r = 0; r < n_rows; ++r) {
      parsed.book_score = std::max(
          parsed.book_score, static_cast<double>(at(r, first_class + BOOK_CLASS) * objectness[r]));
    }
  }
  std::vector<int> kept;
  for (int r = 0; r < n_rows; ++r) {
    if (best_score[r] >= KEEP_THRESHOLD) kept.push_back(r);
  }
  // Sorting comes before the cap so that the cap drops the weakest rows, and `analyze` relies on
  // this order when it suppresses overlapping persons. Overlapping boxes are not merged here.
  std::stable_sort(kept.begin(), kept.end(),
                   [&](int a, int b) { return best_score[a] > best_score[b]; });
  if (kept.size() > static_cast<std::size_t>(MAX_DETECTIONS)) kept.resize(MAX_DETECTIONS);
  for (int r : kept) {
    Detection d;
    d.label = coco_label(best_class[r]);
    d.score = best_score[r];
    // The model gives centre and size in input pixels. With scale 0.5, cx 320 and w 100 become x =
    // (320 - 50) / 0.5 = 540 and width 200. No offset is subtracted because the letterbox puts the
    // picture in the top-left corner.
    const double cx = at(r, 0), cy = at(r, 1), w = at(r, 2), h = at(r, 3);
    d.box = cv::Rect2d((cx - w / 2) / scale, (cy - h / 2) / scale, w / scale, h / scale);
    for (int c : CONTAINER_CLASSES) {
      // A model with fewer classes has no such column, and reading it would run past the
      // candidate's values.
      if (c < n_classes) {
        d.container_score = std::max(d.container_score,
                                     static_cast<double>(at(r, first_class + c) * objectness[r]));
      }
    }
    parsed.detections.push_back(std::move(d));
  }
  return parsed;
}

bool is_phone_label(const std::string& label) {
  return label == "mobile phone" || label == "phone" || label == "cell phone";
}

bool is_container_label(const std::string& label) {
  return label == "cup" || label == "bowl" || label == "bottle" || label == "wine glass";
}

bool looks_like_phone(const Detection& d) {
  const double w = std::abs(d.box.width), h = std::abs(d.box.height);
  // Boxes under one pixel are turned away first, which also keeps the ratio below from dividing by
  // zero.
  if (w < 1.0 || h < 1.0) return false;
  // The limits apply to frame pixels: 30x30 just reaches the minimum area, while 100x30 has a
  // ratio of 3.33 and is rejected as too long.
  if (std::max(w, h) / std::min(w, h) > PHONE_MAX_ASPECT) return false;
  return w * h >= PHONE_MIN_AREA;
}

bool is_container_like(const Detection& phone, const std::vector<Detection>& all,
                       std::size_t self_index) {
  // Compares scores within the same row: a phone at 0.6 whose best container score is 0.35 is
  // rejected, because the limit is 0.3.
  if (phone.container_score >= CONTAINER_RATIO * phone.score) return true;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i == self_index) continue;
    const Detection& other = all[i];
    if (!is_container_label(other.label) || other.score < CONTAINER_OVERLAP_SCORE) continue;
    const cv::Rect2d inter = phone.box & other.box;
    // Divides by the smaller box instead of the union, so a box lying inside a bigger one counts
    // in full. A 50x100 phone inside a 200x200 cup gives 5000 / 5000 = 1.0, where intersection
    // over union would give only 0.125.
    const double smaller = std::max(std::min(area(phone.box), area(other.box)), 0.000001);
    if (inter.area() / smaller >= CONTAINER_OVERLAP) return true;
  }
  const double w = std::abs(phone.box.width), h = std::abs(phone.box.height);
  const double aspect = std::max(w, h) / std::max(std::min(w, h), 0.000001);
  // A weak container score is enough only when the box is nearly square and the phone score is not
  // confident. 100x90 has an aspect of 1.11 and qualifies; 100x70 does not.
  return aspect < NEAR_SQUARE_ASPECT && phone.score < CONFIDENT_PHONE_RAW &&
         phone.container_score >= NEAR_SQUARE_CONTAINER;
}

// Needs the complete detection list, not just the phones, because the container test looks for
// cups, bottles and the like among the neighbours.
std::vector<Detection> phone_candidates(const std::vector<Detection>& all) {
  std::vector<Detection> out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Detection& d = all[i];
    if (is_phone_label(d.label) && looks_like_phone(d) && !is_container_like(d, all, i)) {
      out.push_back(d);
    }
  }
  return out;
}

OnnxObjectAdapter::OnnxObjectAdapter() : clock_(core::monotonic_seconds) {
  fs::path dir;
  try {
    dir = config::get_settings()->ai_models_dir;
  } catch (const std::exception& e) {
    log()->warning("ONNX object adapter unavailable: {}", e.what());
    // Leaves the adapter built but without a session, so `available` is false and `analyze`
    // returns nothing.
    return;
  }
  load(dir);
}

OnnxObjectAdapter::OnnxObjectAdapter(const fs::path& models_dir) : clock_(core::monotonic_seconds) {
  load(models_dir);
}

OnnxObjectAdapter::OnnxObjectAdapter(std::unique_ptr<InferenceSession> session)
    : clock_(core::monotonic_seconds) {
  adopt(std::move(session));
}

OnnxObjectAdapter::~OnnxObjectAdapter() = default;

std::optional<fs::path> OnnxObjectAdapter::find_model(const fs::path& dir) {
  std::error_code ec;
  const fs::path preferred = dir / PREFERRED_MODEL;
  if (fs::is_regular_file(preferred, ec)) return preferred;
  std::vector<fs::path> found;
  // The error_code overloads turn a missing or unreadable folder into an empty search instead of
  // an exception. If iteration fails midway, the models found so far still count.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (p.extension() != ".onnx") continue;
    if (p.filename().string().rfind("face_", 0) == 0) continue;  // face models
    if (!it->is_regular_file(ec)) continue;
    found.push_back(p);
  }
  if (found.empty()) return std::nullopt;
  // Directory iteration has no defined order, so sorting makes the choice repeatable.
  std::sort(found.begin(), found.end());
  return found.front();
}

void OnnxObjectAdapter::load(const fs::path& models_dir) {
  const auto model = find_model(models_dir);
  if (!model) {
    log()->info("No ONNX model in {} \u2014 object detector idle", models_dir.string());
    return;
  }
  try {
    auto session = open_inference_session(*model);
    // Set only after the session has opened, so a model that fails to open does not leave its path
    // behind.
    model_path_ = *model;
    adopt(std::move(session));
    log()->info("Loaded ONNX model {} providers=['CPUExecutionProvider']",
                model->filename().string());
  } catch (const std::exception& e) {
    // The failure may come after `adopt` has stored the session; the reset makes sure a failed
    // load ends up unavailable.
    session_.reset();
    log()->warning("ONNX object adapter unavailable: {}", e.what());
  }
}

void OnnxObjectAdapter::adopt(std::unique_ptr<InferenceSession> session) {
  session_ = std::move(session);
  input_size_ = DEFAULT_INPUT_SIZE;
  if (!session_) return;
  const auto& dims = session_->input().dims;
  // Dimension 2 is the height of an N x C x H x W input and is used for both sides, so the model
  // is taken to have a square input. A zero or negative dimension keeps the default of 640.
  if (dims.size() >= 3 && dims[2] > 0) input_size_ = static_cast<int>(dims[2]);
}

void OnnxObjectAdapter::close() {
  // The histories and the model path remain; only inference stops, since `analyze` checks for the
  // session first.
  session_.reset();
}

// Dereferences the session without a check, so callers must have made sure that it exists, as
// `analyze` does.
ParsedDetections OnnxObjectAdapter::infer(const cv::Mat& bgr) {
  double scale = 1.0;
  // One tensor per thread that runs inference, reused pass after pass.
  thread_local cv::Mat blob;
  // The tensor is shared by all adapters running on this thread; the shape check inside handles
  // differing input sizes.
  letterbox_into(bgr, input_size_, scale, blob);
  const auto started = std::chrono::steady_clock::now();
  const std::vector<cv::Mat> outputs = session_->run(blob);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Covers the session run alone, not the letterboxing or decoding, and a slow pass is logged but
  // its result is still used.
  if (took > SLOW_INFERENCE_S) log()->warning("Slow object inference: {:.3f}s", took);
  if (outputs.empty()) return {};
  return parse_detections(outputs.front(), scale);
}

// Runs the model on the frame shrunk by `factor` and centred on a grey canvas of the original
// size, so that an object filling much of the view appears smaller. The factor must lie above 0
// and not exceed 1, or the paste area would leave the canvas.
std::vector<Detection> OnnxObjectAdapter::zoom_out_candidates(const cv::Mat& bgr, double factor) {
  const int sw = std::max(1, static_cast<int>(bgr.cols * factor));
  const int sh = std::max(1, static_cast<int>(bgr.rows * factor));
  cv::Mat shrunk;
  cv::resize(bgr, shrunk, cv::Size(sw, sh), 0, 0, cv::INTER_AREA);
  cv::Mat canvas(bgr.rows, bgr.cols, CV_8UC3, cv::Scalar::all(LETTERBOX_FILL));
  const int x0 = (bgr.cols - sw) / 2, y0 = (bgr.rows - sh) / 2;
  // The target region is CV_8UC3, and the picture must have that type too: on a mismatch copyTo
  // would allocate new memory and leave the canvas grey.
  shrunk.copyTo(canvas(cv::Rect(x0, y0, sw, sh)));
  // The phone filters see canvas coordinates, so at factor 0.5 the 900-pixel minimum area equals
  // 3600 pixels in the frame.
  std::vector<Detection> out = phone_candidates(infer(canvas).detections);
  for (Detection& d : out) {
    // Undoes the centring, then the shrinking. For 1280x720 at 0.5, x0 is 320, so a canvas x of
    // 420 maps to (420 - 320) / 0.5 = 200.
    d.box = cv::Rect2d((d.box.x - x0) / factor, (d.box.y - y0) / factor, d.box.width / factor,
                       d.box.height / factor);
  }
  return out;
}

std::vector<Detection> OnnxObjectAdapter::drop_glare(const cv::Mat& bgr,
                                                     std::vector<Detection> candidates) {
  if (candidates.empty()) return candidates;
  // The cascade is loaded at the first frame that has a candidate, and only once; after a failed
  // load the candidates pass through unfiltered from then on.
  if (!face_cascade_tried_) {
    face_cascade_tried_ = true;
    face_cascade_ = load_cascade(CASCADE_NAME);
  }
  if (!face_cascade_) return candidates;
  std::vector<cv::Rect> faces;
  face_cascade_->detectMultiScale(to_gray(bgr), faces, 1.1, 5, 0, cv::Size(40, 40));
  if (faces.empty()) return candidates;
  std::vector<Detection> kept;
  for (Detection& d : candidates) {
    const double cx = d.box.x + d.box.width / 2, cy = d.box.y + d.box.height / 2;
    bool glare = false;
    for (const cv::Rect& f : faces) {
      const bool in_x = cx >= f.x && cx <= f.x + f.width;
      const bool in_band =
          cy >= f.y + EYE_BAND_TOP * f.height && cy <= f.y + EYE_BAND_BOTTOM * f.height;
      // All three conditions must hold. For a 200x200 face at y = 100 the band runs from 130 to
      // 230, and the box may cover at most 0.35 * 40000 = 14000 pixels, so a larger phone held
      // before the eyes is kept.
      if (in_x && in_band && area(d.box) <= GLARE_MAX_FACE_FRACTION * f.area()) {
        glare = true;
        break;
      }
    }
    if (!glare) kept.push_back(std::move(d));
  }
  return kept;
}

// Records a clear sighting and tells whether there are enough of them, spread over enough time.
// Sightings at 0, 2 and 4 s confirm at 4 s; at 0, 1 and 2 s the count is met but the span is only
// 2 s. Frames without a clear phone are not recorded, so sightings expire by age alone.
bool OnnxObjectAdapter::confirm_clear_phone(double now) {
  phone_history_.push_back(now);
  while (phone_history_.size() > static_cast<std::size_t>(PHONE_HISTORY))
    phone_history_.pop_front();
  int recent = 0;
  double oldest = now;
  for (double t : phone_history_) {
    if (now - t <= PHONE_CONFIRM_WINDOW_S) {
      ++recent;
      oldest = std::min(oldest, t);
    }
  }
  return recent >= CONFIRM_FRAMES && now - oldest >= PHONE_CONFIRM_SPAN_S;
}

Observations OnnxObjectAdapter::analyze(const cv::Mat& frame) {
  Observations out;
  if (!session_ || frame.empty()) return out;
  const cv::Mat bgr = as_bgr(frame);
  const ParsedDetections parsed = infer(bgr);
  const auto& dets = parsed.detections;

  // Phones.
  std::vector<Detection> candidates = phone_candidates(dets);
  double best_normal = 0.0;
  for (const auto& c : candidates) best_normal = std::max(best_normal, c.score);
  std::optional<double> zoom;
  if (best_normal < CONFIDENT_PHONE_RAW) {
    // The index starts at -1, so the cycle begins with "no pass" and every second frame that gets
    // here pays for another inference. The 4 must equal the length of EXTRA_PASSES.
    extra_pass_index_ = (extra_pass_index_ + 1) % 4;
    const double factor = EXTRA_PASSES[extra_pass_index_];
    if (factor > 0.0) {
      std::vector<Detection> zoomed = zoom_out_candidates(bgr, factor);
      double best_zoom = 0.0;
      for (const auto& c : zoomed) best_zoom = std::max(best_zoom, c.score);
      // The zoomed set replaces the normal one as a whole and only when its best score is higher;
      // the two are never mixed, so `zoom` describes every remaining candidate.
      if (!zoomed.empty() && best_zoom >= ZOOM_MIN_RAW && best_zoom > best_normal) {
        candidates = std::move(zoomed);
        zoom = factor;
      }
    }
  }
  candidates = drop_glare(bgr, std::move(candidates));
  const Detection* best = nullptr;
  for (const auto& c : candidates) {
    if (!best || c.score > best->score) best = &c;
  }
  // The zoom limit is tested again because `drop_glare` may have removed the candidate that met it
  // above.
  if (best && best->score >= (zoom ? ZOOM_MIN_RAW : PHONE_REPORT_THRESHOLD)) {
    const bool clear = best->score >= CONFIDENT_PHONE_RAW;
    // The short circuit keeps weaker sightings out of the phone history.
    const bool confirmed = clear && confirm_clear_phone(clock_());
    double confidence = best->score;
    // Raw scores are lifted in steps: 0.6 is reported as 0.82 and 0.75 as 0.93, or as 0.99 once
    // confirmed. Below 0.55 the raw score is passed on.
    if (confirmed)
      confidence = 0.99;
    else if (best->score >= CONFIDENT_PHONE_RAW)
      confidence = 0.93;
    else if (best->score >= 0.55)
      confidence = 0.82;
    Json meta = Json::object();
    meta["label"] = best->label;
    meta["box"] = {events::round_to(best->box.x, 1), events::round_to(best->box.y, 1),
                   events::round_to(best->box.width, 1), events::round_to(best->box.height, 1)};
    meta["raw_confidence"] = events::round_to(best->score, 4);
    meta["zoom_out"] = zoom ? Json(*zoom) : Json(nullptr);
    meta["confirmed"] = confirmed;
    out.push_back(make_observation(SOURCE_PRIMARY_CAMERA, "PHONE_DETECTED", confidence, meta));
  }

  // Persons, with overlap suppression (detections are already best first).
  std::vector<const Detection*> persons;
  for (const auto& d : dets) {
    if (d.label != "person") continue;
    bool distinct = true;
    for (const Detection* k : persons) {
      // Since the list is sorted by score, the box that survives an overlap is the stronger one.
      // The kept pointers refer into `parsed`, which must outlive them.
      if (box_iou(d.box, k->box) >= PERSON_NMS_IOU) {
        distinct = false;
        break;
      }
    }
    if (distinct) persons.push_back(&d);
  }

  // Books.
  double best_book = 0.0;
  for (const auto& d : dets) {
    if (d.label == "book") best_book = std::max(best_book, d.score);
  }
  if (parsed.book_score >= BOOK_THRESHOLD || best_book >= BOOK_THRESHOLD) {
    out.push_back(make_observation(SOURCE_PRIMARY_CAMERA, "BOOK_DETECTED",
                                   std::max(parsed.book_score, best_book), {{"label", "book"}}));
  }

  // A second person.
  bool clear_pair = false;
  double second = 0.0, size_ratio = 0.0;
  if (persons.size() >= 2) {
    second = persons[1]->score;
    // The order is by score, not size, so the ratio can exceed 1. The floor of 1.0 guards against
    // an empty first box.
    size_ratio = area(persons[1]->box) / std::max(area(persons[0]->box), 1.0);
    clear_pair = second >= CLEAR_PERSON_RAW && size_ratio >= MIN_SECOND_PERSON_SIZE;
  }
  // Every analysed frame is recorded, including those without a pair, so the window spans the last
  // five frames: true, false, true, false, true gives three hits and confirms.
  person_history_.push_back(clear_pair);
  while (person_history_.size() > static_cast<std::size_t>(CONFIRM_WINDOW))
    person_history_.pop_front();
  if (persons.size() >= 2) {
    const auto hits = std::count(person_history_.begin(), person_history_.end(), true);
    const bool confirmed = clear_pair && hits >= CONFIRM_FRAMES;
    double confidence = second;
    if (confirmed)
      confidence = 0.99;
    else if (second >= 0.7)
      confidence = 0.93;
    else if (second >= 0.55)
      confidence = 0.78;
    Json meta = Json::object();
    meta["count"] = persons.size();
    meta["note"] = "extra_person";
    meta["detector"] = "yolo";
    meta["second_person_raw"] = events::round_to(second, 3);
    meta["size_ratio"] = events::round_to(size_ratio, 3);
    // Only the confirmed branch can reach 0.99 here, because raw scores from 0.7 upwards are
    // mapped to 0.93.
    meta["confirmed"] = confidence >= 0.99;
    out.push_back(make_observation(SOURCE_PRIMARY_CAMERA, "MULTIPLE_FACES", confidence, meta));
  }
  return out;
}

}  // namespace ovira::ai
