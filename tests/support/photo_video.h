#pragma once

// Pictures and short videos made from photos that Debian packages ship, for
// tests of cameras and evidence files.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace ovira::testing {

inline const std::vector<std::string>& debian_photos() {
  static const std::vector<std::string> photos = {
      "/usr/lib/python3/dist-packages/skimage/data/astronaut.png",
      "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg",
      "/usr/lib/python3/dist-packages/skimage/data/chelsea.png",
      "/usr/lib/python3/dist-packages/skimage/data/coffee.png",
  };
  return photos;
}

// Photo `index` (cycling through the list) scaled to `size`.
inline cv::Mat photo_frame(std::size_t index, cv::Size size) {
  const auto& photos = debian_photos();
  cv::Mat img = cv::imread(photos[index % photos.size()], cv::IMREAD_COLOR);
  if (img.empty()) throw std::runtime_error("missing photo " + photos[index % photos.size()]);
  cv::Mat out;
  cv::resize(img, out, size, 0, 0, cv::INTER_AREA);
  return out;
}

// A video of `frames` frames cycling through the photos, each shown for
// `hold` frames as a webcam picture changes slowly (MJPG AVI unless another
// four-character code is given).
inline void write_photo_video(const std::filesystem::path& path, int frames, double fps,
                              cv::Size size, int hold = 5, const std::string& fourcc = "MJPG") {
  cv::VideoWriter w(path.string(),
                    cv::VideoWriter::fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]), fps, size,
                    true);
  if (!w.isOpened()) throw std::runtime_error("cannot write " + path.string());
  std::vector<cv::Mat> cache;
  for (std::size_t i = 0; i < debian_photos().size(); ++i) cache.push_back(photo_frame(i, size));
  for (int i = 0; i < frames; ++i) {
    w.write(cache[static_cast<std::size_t>(i / std::max(1, hold)) % cache.size()]);
  }
}

// Head-and-shoulders crops of the two portraits (photos 0 and 1) side by
// side on a grey `size` picture: two people in front of one webcam.
inline cv::Mat two_portraits_frame(cv::Size size) {
  const auto& photos = debian_photos();
  const cv::Mat a = cv::imread(photos[0], cv::IMREAD_COLOR);
  const cv::Mat b = cv::imread(photos[1], cv::IMREAD_COLOR);
  if (a.empty() || b.empty()) throw std::runtime_error("missing portrait photos");
  const int side = std::min(size.width / 2, size.height);
  cv::Mat out(size, CV_8UC3, cv::Scalar(110, 110, 110));
  const int top = (size.height - side) / 2;
  const int left = (size.width - 2 * side) / 2;
  cv::resize(a(cv::Rect(119, 25, 210, 210)), out(cv::Rect(left, top, side, side)),
             cv::Size(side, side), 0, 0, cv::INTER_AREA);
  cv::resize(b(cv::Rect(21, 0, 490, 490)), out(cv::Rect(left + side, top, side, side)),
             cv::Size(side, side), 0, 0, cv::INTER_AREA);
  return out;
}

// One stretch of a recording: the same picture for `seconds`.
struct VideoStretch {
  cv::Mat picture;
  double seconds = 0.0;
};

// Two people in view who move as people do: the two-portrait picture shifted
// a little to one side and back every second, for `seconds`. A picture on
// the wall keeps still; a person beside the student does not.
inline std::vector<VideoStretch> two_people_moving(cv::Size size, double seconds) {
  const cv::Mat two = two_portraits_frame(size);
  std::vector<VideoStretch> out;
  for (int i = 0; i < static_cast<int>(std::ceil(seconds - 1e-9)); ++i) {
    const double dx = i % 2 == 0 ? -24.0 : 24.0;
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1.0, 0.0, dx, 0.0, 1.0, 0.0);
    cv::Mat moved;
    cv::warpAffine(two, moved, shift, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar(110, 110, 110));
    out.push_back({moved, std::min(1.0, seconds - i)});
  }
  return out;
}

// A video made of `stretches` in order at `fps` (MJPG AVI); all pictures
// have the same size.
inline void write_stretch_video(const std::filesystem::path& path,
                                const std::vector<VideoStretch>& stretches, double fps) {
  if (stretches.empty()) throw std::runtime_error("no stretches");
  cv::VideoWriter w(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps,
                    stretches.front().picture.size(), true);
  if (!w.isOpened()) throw std::runtime_error("cannot write " + path.string());
  for (const auto& s : stretches) {
    const int frames = static_cast<int>(std::lround(s.seconds * fps));
    for (int i = 0; i < frames; ++i) w.write(s.picture);
  }
}

// Frames and size of a video as read back.
struct VideoFacts {
  int frames = 0;
  cv::Size size;
  double fps = 0.0;
  std::string fourcc;
  std::vector<double> means;  // mean brightness of each frame
};

inline VideoFacts read_video(const std::filesystem::path& path) {
  VideoFacts v;
  cv::VideoCapture cap(path.string());
  if (!cap.isOpened()) return v;
  v.fps = cap.get(cv::CAP_PROP_FPS);
  const int cc = static_cast<int>(cap.get(cv::CAP_PROP_FOURCC));
  for (int i = 0; i < 4; ++i) v.fourcc += static_cast<char>((cc >> (8 * i)) & 0xff);
  cv::Mat f;
  while (cap.read(f)) {
    ++v.frames;
    v.size = f.size();
    v.means.push_back(cv::mean(f)[0]);
  }
  return v;
}

}  // namespace ovira::testing
