// dlib's face recogniser: HOG face detector, 5-point shape predictor and the
// ResNet network that maps an aligned 150×150 face chip to 128 numbers. Kept
// in its own file: dlib's network templates are slow to compile.

#include <dlib/dnn.h>
#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv/cv_image.h>

#include <opencv2/imgproc.hpp>

#include "app/identity/face_model.h"

namespace ovira::identity {

namespace {

// The recogniser's network as dlib publishes it with the model file: a
// ResNet of 29 convolution layers ending in a 128-value metric layer.
template <template <int, template <typename> class, int, typename> class block, int N,
          template <typename> class BN, typename SUBNET>
using residual = dlib::add_prev1<block<N, BN, 1, dlib::tag1<SUBNET>>>;

template <template <int, template <typename> class, int, typename> class block, int N,
          template <typename> class BN, typename SUBNET>
using residual_down = dlib::add_prev2<
    dlib::avg_pool<2, 2, 2, 2, dlib::skip1<dlib::tag2<block<N, BN, 2, dlib::tag1<SUBNET>>>>>>;

template <int N, template <typename> class BN, int stride, typename SUBNET>
using block =
    BN<dlib::con<N, 3, 3, 1, 1, dlib::relu<BN<dlib::con<N, 3, 3, stride, stride, SUBNET>>>>>;

template <int N, typename SUBNET>
using ares = dlib::relu<residual<block, N, dlib::affine, SUBNET>>;
template <int N, typename SUBNET>
using ares_down = dlib::relu<residual_down<block, N, dlib::affine, SUBNET>>;

template <typename SUBNET>
using alevel0 = ares_down<256, SUBNET>;
template <typename SUBNET>
using alevel1 = ares<256, ares<256, ares_down<256, SUBNET>>>;
template <typename SUBNET>
using alevel2 = ares<128, ares<128, ares_down<128, SUBNET>>>;
template <typename SUBNET>
using alevel3 = ares<64, ares<64, ares<64, ares_down<64, SUBNET>>>>;
template <typename SUBNET>
using alevel4 = ares<32, ares<32, ares<32, SUBNET>>>;

using RecogniserNet = dlib::loss_metric<dlib::fc_no_bias<
    128, dlib::avg_pool_everything<alevel0<alevel1<alevel2<alevel3<alevel4<dlib::max_pool<
             3, 3, 2, 2,
             dlib::relu<dlib::affine<
                 dlib::con<32, 7, 7, 2, 2, dlib::input_rgb_image_sized<150>>>>>>>>>>>>>;

class DlibBackend : public FaceBackend {
 public:
  DlibBackend(const std::string& shape_path, const std::string& recogniser_path)
      : detector_(dlib::get_frontal_face_detector()) {
    try {
      dlib::deserialize(shape_path) >> shape_;
      dlib::deserialize(recogniser_path) >> net_;
    } catch (const dlib::error& e) {
      throw std::runtime_error(std::string("dlib face model did not load: ") + e.what());
    }
  }

  std::string model_name() const override { return DLIB_MODEL_NAME; }

  std::vector<FaceRow> detect(const cv::Mat& bgr) override {
    std::vector<FaceRow> rows = detect_at(bgr, 1.0F);
    // The HOG detector's window is 80 pixels: a smaller face is found only on
    // the picture enlarged twice, which also lets a face that is too small be
    // reported as such instead of as no face at all.
    if (rows.empty() && std::max(bgr.cols, bgr.rows) <= UPSAMPLE_MAX_SIDE) {
      cv::Mat larger;
      cv::pyrUp(bgr, larger);
      rows = detect_at(larger, 0.5F);
    }
    return rows;
  }

  std::optional<std::vector<double>> fingerprint(const cv::Mat& bgr, const FaceRow& face) override {
    dlib::cv_image<dlib::bgr_pixel> image(bgr);
    const dlib::rectangle r(long(std::lround(face.box.x)), long(std::lround(face.box.y)),
                            long(std::lround(face.box.x + face.box.width)) - 1,
                            long(std::lround(face.box.y + face.box.height)) - 1);
    const dlib::full_object_detection shape = shape_(image, r);
    dlib::matrix<dlib::rgb_pixel> chip;
    dlib::extract_image_chip(image, dlib::get_face_chip_details(shape, 150, 0.25), chip);
    const dlib::matrix<float, 0, 1> descriptor = net_(chip);
    std::vector<double> out(descriptor.size());
    for (long i = 0; i < descriptor.size(); ++i) out[size_t(i)] = descriptor(i);
    return out;
  }

 private:
  static constexpr int UPSAMPLE_MAX_SIDE = 1600;
  // A second face must score at least this: weaker HOG detections beside a
  // clear face are mostly patterns that are not faces (measured: a false
  // 0.17 beside a real 1.2 on a rotated photo; real faces 0.5-1.7), and a
  // false second face would tell the student that someone else is there.
  static constexpr double MIN_SECOND_FACE_SCORE = 0.3;

  // Faces on `bgr`, boxes and landmarks multiplied by `scale`.
  std::vector<FaceRow> detect_at(const cv::Mat& bgr, float scale) {
    dlib::cv_image<dlib::bgr_pixel> image(bgr);
    std::vector<dlib::rect_detection> found;
    detector_(image, found, 0.0);
    if (found.size() > 1) {
      const double best =
          std::max_element(found.begin(), found.end(), [](const auto& a, const auto& b) {
            return a.detection_confidence < b.detection_confidence;
          })->detection_confidence;
      found.erase(std::remove_if(found.begin(), found.end(),
                                 [&](const dlib::rect_detection& d) {
                                   return d.detection_confidence < MIN_SECOND_FACE_SCORE &&
                                          d.detection_confidence < best;
                                 }),
                  found.end());
    }
    std::vector<FaceRow> rows;
    for (const auto& d : found) {
      const dlib::rectangle& r = d.rect;
      FaceRow row;
      row.box = cv::Rect2f(float(r.left()) * scale, float(r.top()) * scale,
                           float(r.width()) * scale, float(r.height()) * scale);
      row.score = float(d.detection_confidence);
      const dlib::full_object_detection shape = shape_(image, r);
      if (shape.num_parts() == 5) {
        const auto centre = [&](unsigned a, unsigned b) {
          return cv::Point2f(float(shape.part(a).x() + shape.part(b).x()) / 2.0F * scale,
                             float(shape.part(a).y() + shape.part(b).y()) / 2.0F * scale);
        };
        cv::Point2f e1 = centre(0, 1), e2 = centre(2, 3);
        if (e1.x > e2.x) std::swap(e1, e2);
        const cv::Point2f nose(float(shape.part(4).x()) * scale, float(shape.part(4).y()) * scale);
        // The 5-point model has no mouth: its corners are placed below the
        // nose at the usual proportions of a face (used by nobody here but
        // kept so a row always has its 15 numbers).
        const cv::Point2f across = (e2 - e1) * 0.4F;
        const cv::Point2f down(-(e2.y - e1.y) * 0.5F, (e2.x - e1.x) * 0.5F);
        row.landmarks = {e1, e2, nose, nose + down - across, nose + down + across};
      }
      rows.push_back(row);
    }
    return rows;
  }

  dlib::frontal_face_detector detector_;
  dlib::shape_predictor shape_;
  RecogniserNet net_;
};

}  // namespace

std::unique_ptr<FaceBackend> make_dlib_backend(const std::string& shape_predictor_path,
                                               const std::string& recogniser_path) {
  return std::make_unique<DlibBackend>(shape_predictor_path, recogniser_path);
}

}  // namespace ovira::identity
