#pragma once

// A face backend whose faces and fingerprints are written on the frame: the
// tests of the decision rules (thresholds, references, enrolment, counting)
// use it so that each case states exactly which similarity it exercises.
// The real detectors and recognisers are tested on real photos elsewhere.
//
// Frame corner block (see mark_frame): blue = person, green = number of faces, red = face
// width. With `fixed_rows` set, those rows are returned instead and a face's
// fingerprint is the unit vector e[width % 128], so a test can tell which
// face was fingerprinted. Fingerprints: person p has a unit vector whose cosine with
// person 0 is PERSON_COSINE[p].

#include <cmath>
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

#include "app/identity/face_model.h"

namespace ovira::identity::testing {

inline constexpr double PERSON_COSINE[] = {1.0, 0.31, 0.29, 0.15, 0.95, 0.0};

// A unit vector of `length` whose cosine with e0 is `c`.
inline std::vector<double> vector_with_cosine(double c, std::size_t length = 128) {
  std::vector<double> v(length, 0.0);
  v[0] = c;
  v[1] = std::sqrt(std::max(0.0, 1.0 - c * c));
  return v;
}

// Writes the script into an 8×8 block at the corner, so that it survives the
// picture being enlarged (pixel (0, 0) of a pyrUp of a flat block keeps its value).
inline void mark_frame(cv::Mat& m, int person, int faces = 1, int width = 200) {
  m(cv::Rect(0, 0, 8, 8)).setTo(cv::Scalar(person, faces, width));
}

inline cv::Mat scripted_frame(int person, int faces = 1, int width = 200) {
  cv::Mat m(480, 640, CV_8UC3, cv::Scalar(30, 30, 30));
  mark_frame(m, person, faces, width);
  return m;
}

class ScriptedFaceBackend : public FaceBackend {
 public:
  explicit ScriptedFaceBackend(std::string model = SFACE_MODEL_NAME) : model_(std::move(model)) {}
  std::string model_name() const override { return model_; }

  std::vector<FaceRow> detect(const cv::Mat& bgr) override {
    if (fixed_rows) return *fixed_rows;
    const cv::Vec3b px = bgr.at<cv::Vec3b>(0, 0);
    std::vector<FaceRow> rows;
    for (int i = 0; i < px[1]; ++i) {
      FaceRow r;
      r.box = cv::Rect2f(20.0F + 220.0F * float(i), 100.0F, float(px[2]), float(px[2]));
      r.score = 0.9F;
      rows.push_back(r);
    }
    return rows;
  }

  std::optional<std::vector<double>> fingerprint(const cv::Mat& bgr, const FaceRow& face) override {
    if (fail) return std::nullopt;
    if (fixed_rows) {
      std::vector<double> v(128, 0.0);
      v[size_t(face.box.width) % 128] = 1.0;
      return v;
    }
    const int person = bgr.at<cv::Vec3b>(0, 0)[0];
    return vector_with_cosine(PERSON_COSINE[person]);
  }

  bool fail = false;
  std::optional<std::vector<FaceRow>> fixed_rows;

 private:
  std::string model_;
};

}  // namespace ovira::identity::testing
