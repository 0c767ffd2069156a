// Qt camera frames of each common layout become BGR pictures no larger than
// 1280 x 720.
#include "app/camera/qt_frame.h"

#include <gtest/gtest.h>

#include "camera_test_support.h"

namespace ovira::camera {
namespace {

using PF = QVideoFrameFormat::PixelFormat;
using fixtures::uniform_frame;

// The scale is the smaller of 1280 / width and 720 / height and never above 1, so the picture
// keeps its shape and a small one is not enlarged.
TEST(VideoFrameToBgr, EveryLayoutGivesTheSameColourScaledDownToTheLimit) {
  struct Layout {
    PF format;
    bool yuv;
  };
  const std::vector<Layout> layouts = {
      {PF::Format_NV12, true},      {PF::Format_NV21, true},      {PF::Format_YUV420P, true},
      {PF::Format_YV12, true},      {PF::Format_YUYV, true},      {PF::Format_UYVY, true},
      {PF::Format_BGRA8888, false}, {PF::Format_BGRX8888, false}, {PF::Format_RGBA8888, false},
      {PF::Format_RGBX8888, false}, {PF::Format_ARGB8888, false}, {PF::Format_XRGB8888, false},
      {PF::Format_ABGR8888, false}, {PF::Format_XBGR8888, false},
  };
  struct Size {
    int w, h, out_w, out_h;
  };
  // 1920 x 1080 shrinks by 2/3 on both sides. 1280 x 1024 already fits the width, but its height
  // needs 720 / 1024 = 0.703, which takes the width down to 900. 640 x 480 stays as it is.
  const std::vector<Size> sizes = {
      {1920, 1080, 1280, 720}, {640, 480, 640, 480}, {1280, 1024, 900, 720}};
  // An orange-ish colour so that a swapped channel shows.
  const int Y = 150, U = 90, V = 180;
  const cv::Vec3b yuv_colour = fixtures::yuv_to_bgr(Y, U, V);
  const cv::Vec3b rgb_colour(40, 120, 220);  // blue, green, red
  for (const auto& layout : layouts) {
    for (const auto& s : sizes) {
      const QVideoFrame frame = layout.yuv ? uniform_frame(layout.format, s.w, s.h, Y, U, V)
                                           : uniform_frame(layout.format, s.w, s.h, rgb_colour[0],
                                                           rgb_colour[1], rgb_colour[2]);
      const std::string what = QVideoFrameFormat::pixelFormatToString(layout.format).toStdString() +
                               " " + std::to_string(s.w) + "x" + std::to_string(s.h);
      const cv::Mat out = video_frame_to_bgr(frame);
      // Stops here on a wrong type, since the three channel means below assume 8-bit BGR.
      ASSERT_EQ(out.type(), CV_8UC3) << what;
      EXPECT_EQ(out.cols, s.out_w) << what;
      EXPECT_EQ(out.rows, s.out_h) << what;
      const cv::Scalar mean = cv::mean(out);
      const cv::Vec3b want = layout.yuv ? yuv_colour : rgb_colour;
      // The margin of 3 leaves room for rounding in the colour conversion and the scaling, yet is
      // far smaller than the gaps between the RGB channels, 40, 120 and 220.
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(mean[c], want[c], 3.0) << what << " channel " << c;
    }
  }
}

TEST(VideoFrameToBgr, GreyAndOtherLayoutsConvertToo) {
  const cv::Mat grey = video_frame_to_bgr(uniform_frame(PF::Format_Y8, 1920, 1080, 77, 0, 0));
  EXPECT_EQ(grey.size(), cv::Size(1280, 720));
  EXPECT_NEAR(cv::mean(grey)[2], 77, 1);

  // A layout without its own path goes through QImage.
  QVideoFrame ayuv(QVideoFrameFormat(QSize(64, 48), PF::Format_AYUV));
  // The plane can be written only between map and unmap. mappedBytes counts any padding at the row
  // ends too, so the whole buffer is filled.
  ayuv.map(QVideoFrame::WriteOnly);
  std::memset(ayuv.bits(0), 128, static_cast<size_t>(ayuv.mappedBytes(0)));
  ayuv.unmap();
  const cv::Mat other = video_frame_to_bgr(ayuv);
  EXPECT_EQ(other.size(), cv::Size(64, 48));

  EXPECT_THROW(video_frame_to_bgr(QVideoFrame()), std::runtime_error);
}

}  // namespace
}  // namespace ovira::camera
