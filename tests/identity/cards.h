#pragma once

// ID cards drawn for the tests: a face photo, issuer words, name, roll number
// and date on a card, optionally placed rotated on a 1280×720 scene.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

namespace ovira::identity::testing {

inline const char* ASTRONAUT = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
inline const char* GRACE_HOPPER = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";
inline const char* COFFEE = "/usr/lib/python3/dist-packages/skimage/data/coffee.png";
inline const char* CHELSEA = "/usr/lib/python3/dist-packages/skimage/data/chelsea.png";

struct CardText {
  std::string name = "ASHA VERMA";
  std::string roll = "VK12345678";
};

// A 640×400 card; `photo` (a face picture) is printed at its left when given.
inline cv::Mat draw_card(const CardText& text, const cv::Mat& photo = {}) {
  cv::Mat card(400, 640, CV_8UC3, cv::Scalar(250, 250, 245));
  cv::rectangle(card, {0, 0}, {639, 399}, {90, 60, 30}, 4);
  cv::putText(card, "QUORVANE INSTITUTE", {30, 50}, cv::FONT_HERSHEY_SIMPLEX, 1.1, {90, 40, 20}, 3);
  int x = 30;
  if (!photo.empty()) {
    cv::Mat face;
    cv::resize(photo, face, {150, 190}, 0, 0, cv::INTER_AREA);
    face.copyTo(card(cv::Rect(30, 90, 150, 190)));
    x = 200;
  }
  cv::putText(card, "Name: " + text.name, {x, 130}, cv::FONT_HERSHEY_SIMPLEX, 0.9, {20, 20, 20}, 2);
  cv::putText(card, "Roll No: " + text.roll, {x, 190}, cv::FONT_HERSHEY_SIMPLEX, 0.9, {20, 20, 20},
              2);
  cv::putText(card, "DOB 14-03-2008", {x, 250}, cv::FONT_HERSHEY_SIMPLEX, 0.9, {20, 20, 20}, 2);
  return card;
}

// The card rotated by `degrees` and pasted on a plain 1280×720 scene, with an
// optional live face picture beside it (the student holding the card).
inline cv::Mat place_on_scene(const cv::Mat& card, double degrees, const cv::Mat& live_face = {},
                              cv::Rect* card_region = nullptr) {
  cv::Mat scene(720, 1280, CV_8UC3, cv::Scalar(70, 90, 110));
  if (!live_face.empty()) {
    cv::Mat face;
    cv::resize(live_face, face, {420, 420}, 0, 0, cv::INTER_AREA);
    face.copyTo(scene(cv::Rect(40, 150, 420, 420)));
  }
  const cv::Point2f centre(card.cols / 2.0F, card.rows / 2.0F);
  cv::Mat m = cv::getRotationMatrix2D(centre, degrees, 1.0);
  const cv::Rect2f bound =
      cv::RotatedRect(cv::Point2f(), card.size(), float(degrees)).boundingRect2f();
  m.at<double>(0, 2) += bound.width / 2.0 - centre.x;
  m.at<double>(1, 2) += bound.height / 2.0 - centre.y;
  cv::Mat rotated, mask;
  cv::warpAffine(card, rotated, m, bound.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, {0, 0, 0});
  cv::warpAffine(cv::Mat(card.size(), CV_8U, cv::Scalar(255)), mask, m, bound.size());
  const cv::Rect at(live_face.empty() ? (1280 - rotated.cols) / 2 : 1280 - rotated.cols - 30,
                    (720 - rotated.rows) / 2, rotated.cols, rotated.rows);
  rotated.copyTo(scene(at), mask);
  if (card_region) *card_region = at;
  return scene;
}

}  // namespace ovira::identity::testing
