#pragma once

// Webcam scenes made from the Debian photos: ordinary pictures of a student
// who does nothing wrong (looking down at paper, a tilted head, a dim room,
// glasses with glare, a poster behind, leaning back) and pictures of real
// events (nobody there, two people, a covered lens). Each scene is a 640 x 480
// frame; `sample` adds fresh sensor noise, as consecutive webcam frames have.

#include <algorithm>
#include <cmath>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "ai/ai_test_support.h"

namespace ovira::ai::scenes {

inline constexpr int WIDTH = 640;
inline constexpr int HEIGHT = 480;

// A student photo framed as a webcam at a desk shows it, and where the face
// is in that frame (found once by hand on these photos; pixels of the 640 x
// 480 frame).
struct Student {
  std::string name;
  cv::Mat frame;
  cv::Rect face;
};

inline cv::Mat fit_frame(const cv::Mat& img, const cv::Rect& crop) {
  cv::Mat out;
  cv::resize(img(crop), out, cv::Size(WIDTH, HEIGHT), 0, 0, cv::INTER_AREA);
  return out;
}

// The two portraits, cropped to 4:3 (head and shoulders). Empty when the
// photos are not installed.
inline std::vector<Student> students() {
  std::vector<Student> out;
  const cv::Mat a = fixtures::load_photo(fixtures::ASTRONAUT);
  if (!a.empty()) {
    // 512 x 384 from the top: the face is about 100 px wide at (175..275, 75..190).
    const double f = WIDTH / 512.0;
    out.push_back(
        {"astronaut", fit_frame(a, cv::Rect(0, 0, 512, 384)),
         cv::Rect(cvRound(172 * f), cvRound(72 * f), cvRound(108 * f), cvRound(122 * f))});
  }
  const cv::Mat g = fixtures::load_photo(fixtures::GRACE_HOPPER);
  if (!g.empty()) {
    // 512 x 384 from row 60 of the 512 x 600 photo.
    const double f = WIDTH / 512.0;
    out.push_back(
        {"grace_hopper", fit_frame(g, cv::Rect(0, 60, 512, 384)),
         cv::Rect(cvRound(150 * f), cvRound(70 * f), cvRound(210 * f), cvRound(230 * f))});
  }
  return out;
}

// Looking down at paper: everything above the chin is squashed towards it,
// so the face keeps `height_factor` of its height (a pitched head).
inline cv::Mat looking_down(const Student& s, double height_factor) {
  const int chin = s.face.y + s.face.height;
  cv::Mat map_x(HEIGHT, WIDTH, CV_32F), map_y(HEIGHT, WIDTH, CV_32F);
  for (int y = 0; y < HEIGHT; ++y) {
    const float src_y = y >= chin
                            ? static_cast<float>(y)
                            : static_cast<float>(std::max(0.0, chin - (chin - y) / height_factor));
    for (int x = 0; x < WIDTH; ++x) {
      map_x.at<float>(y, x) = static_cast<float>(x);
      map_y.at<float>(y, x) = src_y;
    }
  }
  cv::Mat out;
  cv::remap(s.frame, out, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return out;
}

// The head (and the whole picture) turned by `degrees` about the face centre.
inline cv::Mat tilted(const Student& s, double degrees) {
  const cv::Point2f c(s.face.x + s.face.width / 2.0f, s.face.y + s.face.height / 2.0f);
  const cv::Mat m = cv::getRotationMatrix2D(c, degrees, 1.0);
  cv::Mat out;
  cv::warpAffine(s.frame, out, m, s.frame.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
  return out;
}

// A dim room: `level` of the light (0.1 = 10 %).
inline cv::Mat dimmed(const Student& s, double level) {
  cv::Mat out;
  s.frame.convertTo(out, -1, level, 0.0);
  return out;
}

// Glasses: dark rims round both eyes and a bright blurred glare patch on
// each lens, as a window or a screen reflects in them.
inline cv::Mat with_glasses(const Student& s) {
  cv::Mat out = s.frame.clone();
  const cv::Rect& f = s.face;
  const int eye_y = f.y + static_cast<int>(f.height * 0.40);
  const int lens_w = static_cast<int>(f.width * 0.30), lens_h = static_cast<int>(f.height * 0.16);
  cv::Mat glare = cv::Mat::zeros(out.size(), CV_8UC3);
  for (double fx : {0.30, 0.70}) {
    const cv::Point centre(f.x + static_cast<int>(f.width * fx), eye_y);
    cv::ellipse(out, centre, cv::Size(lens_w / 2, lens_h / 2), 0, 0, 360, cv::Scalar(20, 20, 20),
                std::max(2, f.width / 40));
    cv::ellipse(glare, centre + cv::Point(lens_w / 8, -lens_h / 8),
                cv::Size(lens_w / 3, lens_h / 3), -20, 0, 360, cv::Scalar::all(255), cv::FILLED);
  }
  cv::line(out, cv::Point(f.x + static_cast<int>(f.width * 0.45), eye_y),
           cv::Point(f.x + static_cast<int>(f.width * 0.55), eye_y), cv::Scalar(20, 20, 20),
           std::max(2, f.width / 40));
  cv::GaussianBlur(glare, glare, cv::Size(0, 0), std::max(2.0, f.width / 40.0));
  cv::Mat glare_f, out_f;
  out.convertTo(out_f, CV_32F);
  glare.convertTo(glare_f, CV_32F, 1.0 / 255.0);
  // Screen blend: bright where the glare is, the picture elsewhere. (The
  // constants are per-channel scalars: a bare number would be taken as a
  // scalar of the first channel only and blank out green and red.)
  const cv::Scalar white = cv::Scalar::all(255.0), one = cv::Scalar::all(1.0);
  out_f = white - (white - out_f).mul(one - glare_f);
  out_f.convertTo(out, CV_8U);
  return out;
}

// A printed portrait on the wall behind the student, its face `area_ratio`
// of the student's face area, with a white paper margin and the flat
// contrast of print.
inline cv::Mat with_poster(const Student& s, const cv::Mat& poster_face, double area_ratio,
                           double contrast = 0.75) {
  cv::Mat out = s.frame.clone();
  const double side = std::sqrt(area_ratio * s.face.area());
  const int w = cvRound(side), h = cvRound(side * poster_face.rows / poster_face.cols);
  cv::Mat face;
  cv::resize(poster_face, face, cv::Size(w, h), 0, 0, cv::INTER_AREA);
  face.convertTo(face, -1, contrast, 180.0 * (1.0 - contrast));  // printed: flatter, lighter
  const int margin = std::max(4, w / 8);
  // The far side of the frame from the student's face, near the top.
  const bool face_left = s.face.x + s.face.width / 2 < WIDTH / 2;
  const int x = face_left ? WIDTH - w - margin - 24 : 24;
  const int y = 24;
  cv::rectangle(out, cv::Rect(x - margin, y - margin, w + 2 * margin, h + 2 * margin),
                cv::Scalar(235, 235, 235), cv::FILLED);
  face.copyTo(out(cv::Rect(x, y, w, h)));
  return out;
}

// Leaning back: the student further from the camera, more of the room around.
inline cv::Mat leaning_back(const Student& s, double scale) {
  cv::Mat small;
  cv::resize(s.frame, small, cv::Size(), scale, scale, cv::INTER_AREA);
  const int left = (WIDTH - small.cols) / 2, top = HEIGHT - small.rows;
  cv::Mat out;
  cv::copyMakeBorder(small, out, top, 0, left, WIDTH - small.cols - left, cv::BORDER_REFLECT_101);
  return out;
}

// Nobody at the desk: a photo of a room or a table without people.
inline cv::Mat nobody(const char* path) {
  const cv::Mat img = fixtures::load_photo(path);
  if (img.empty()) return {};
  cv::Mat out;
  cv::resize(img, out, cv::Size(WIDTH, HEIGHT), 0, 0, cv::INTER_AREA);
  return out;
}

// Two people of similar size side by side.
inline cv::Mat two_people() {
  const cv::Mat pair = fixtures::two_portraits();
  if (pair.empty()) return {};
  cv::Mat wide;
  cv::resize(pair, wide, cv::Size(WIDTH, WIDTH / 2), 0, 0, cv::INTER_LINEAR);
  cv::Mat out;
  const int top = (HEIGHT - wide.rows) / 2;
  cv::copyMakeBorder(wide, out, top, HEIGHT - wide.rows - top, 0, 0, cv::BORDER_REFLECT_101);
  return out;
}

// A covered lens: a closed shutter (black) or a fingertip (dark, warm,
// featureless), before the camera adds its noise.
inline cv::Mat covered(bool finger) {
  cv::Mat out(HEIGHT, WIDTH, CV_8UC3, finger ? cv::Scalar(38, 52, 92) : cv::Scalar(4, 4, 4));
  if (finger) {
    // A soft light fall-off across the fingertip.
    cv::Mat ramp(HEIGHT, WIDTH, CV_32F);
    for (int y = 0; y < HEIGHT; ++y)
      for (int x = 0; x < WIDTH; ++x) ramp.at<float>(y, x) = 0.85f + 0.3f * x / WIDTH;
    cv::Mat f;
    out.convertTo(f, CV_32FC3);
    std::vector<cv::Mat> ch;
    cv::split(f, ch);
    for (auto& c : ch) c = c.mul(ramp);
    cv::merge(ch, f);
    f.convertTo(out, CV_8UC3);
  }
  return out;
}

// ---- Recordings: scenes whose content changes over time -------------------

// Every motion of a recording repeats after this long, so that a recording's
// frames repeat too (see `sample`).
inline constexpr double MOTION_PERIOD_S = 8.0;

// How far (pixels of the 640 x 480 frame) someone sitting at a desk drifts at
// time `t`: a slow sway and a quicker small nod, never quite still, repeating
// every MOTION_PERIOD_S. `face_width` is what the motion is relative to
// (about a ninth of it each way); `phase` keeps two people out of step.
inline cv::Point2d natural_motion(double t, double face_width, double phase = 0.0) {
  const double a = face_width / 9.0;
  constexpr double W = 6.283185307179586 / MOTION_PERIOD_S;
  return {a * std::sin(W * t + phase) + 0.4 * a * std::sin(3 * W * t + 2 * phase),
          0.4 * a * std::sin(2 * W * t + phase)};
}

// The picture moved by `shift` (the student moving in the chair), edges
// repeated.
inline cv::Mat shifted(const cv::Mat& frame, cv::Point2d shift) {
  const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, shift.x, 0, 1, shift.y);
  cv::Mat out;
  cv::warpAffine(frame, out, m, frame.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return out;
}

// The student's head lowered, and turned towards their left shoulder (a
// man looking down at notes beside the keyboard): the face region squashed
// from above as in looking_down, then turned about a vertical axis by a
// perspective warp that pulls the far side of the head in, as a 3/4 to
// profile view does.
inline cv::Mat turned_down(const Student& s, double height_factor, double turn) {
  const cv::Mat down = looking_down(s, height_factor);
  const cv::Rect& f = s.face;
  const float x0 = static_cast<float>(f.x - f.width * 0.35), x1 = static_cast<float>(f.x + f.width * 1.35);
  const float y0 = static_cast<float>(f.y - f.height * 0.5), y1 = static_cast<float>(f.y + f.height * 1.2);
  const float w = x1 - x0, h = y1 - y0;
  const cv::Point2f src[4] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  // The right side of the picture turns away: narrower and shorter.
  const float pull = static_cast<float>(turn) * w;
  const float shrink = static_cast<float>(turn) * 0.25f * h;
  const cv::Point2f dst[4] = {
      {x0 + pull * 0.3f, y0}, {x1 - pull, y0 + shrink}, {x1 - pull, y1 - shrink}, {x0 + pull * 0.3f, y1}};
  const cv::Mat m = cv::getPerspectiveTransform(src, dst);
  cv::Mat warped;
  cv::warpPerspective(down, warped, m, down.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  // Only the head region turns; the rest of the room stays as it was.
  cv::Mat mask = cv::Mat::zeros(down.size(), CV_8U);
  cv::rectangle(mask, cv::Rect(cv::Point(cvRound(x0), std::max(0, cvRound(y0))),
                               cv::Point(cvRound(x1), cvRound(y1))),
                cv::Scalar(255), cv::FILLED);
  cv::Mat out = down.clone();
  // Behind the turned head: the room, taken from the picture beside it.
  cv::Mat behind;
  cv::GaussianBlur(down, behind, cv::Size(0, 0), w / 6.0);
  behind.copyTo(out, mask);
  cv::Mat head_mask;
  cv::warpPerspective(mask, head_mask, m, mask.size(), cv::INTER_NEAREST);
  warped.copyTo(out, head_mask);
  return out;
}

// A darker complexion in the same room light: the skin of the face and neck
// (a soft ellipse round the face box) at `level` of its brightness, the rest
// of the picture unchanged.
inline cv::Mat darker_face(const cv::Mat& frame, const cv::Rect& face, double level) {
  cv::Mat mask = cv::Mat::zeros(frame.size(), CV_32F);
  const cv::Point centre(face.x + face.width / 2, face.y + face.height / 2 + face.height / 10);
  cv::ellipse(mask, centre, cv::Size(face.width * 6 / 10, face.height * 7 / 10), 0, 0, 360,
              cv::Scalar(1.0), cv::FILLED);
  cv::GaussianBlur(mask, mask, cv::Size(0, 0), face.width / 12.0);
  cv::Mat gain = 1.0 - (1.0 - level) * mask;
  cv::Mat f;
  frame.convertTo(f, CV_32FC3);
  std::vector<cv::Mat> ch;
  cv::split(f, ch);
  for (auto& c : ch) c = c.mul(gain);
  cv::merge(ch, f);
  cv::Mat out;
  f.convertTo(out, CV_8UC3);
  return out;
}

// One webcam frame of the scene: fresh Gaussian sensor noise per sample.
inline cv::Mat sample(const cv::Mat& scene, int index, double noise_sigma = 3.0) {
  cv::RNG rng(0x5EED + static_cast<std::uint64_t>(index) * 7919u);
  cv::Mat noise(scene.size(), CV_16SC3);
  rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(noise_sigma));
  cv::Mat wide;
  scene.convertTo(wide, CV_16SC3);
  wide += noise;
  cv::Mat out;
  wide.convertTo(out, CV_8UC3);
  return out;
}

}  // namespace ovira::ai::scenes
