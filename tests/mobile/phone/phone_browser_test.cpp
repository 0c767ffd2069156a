// A real browser as the phone: headless Chromium with a fake camera showing
// a chosen picture opens the pairing address of `ovira-devices gateway`,
// trusting nothing but the gateway's key, and streams its camera over wss.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/wechat_qrcode.hpp>

#include "support/photo_video.h"
#include "support/test_support.h"

namespace ovira::testing {
namespace {

using Json = nlohmann::ordered_json;
const std::string BINARY = OVIRA_DEVICES_BIN;
const std::string CHROMIUM = "/usr/lib/chromium/chromium";

// A y4m video (what Chromium's fake camera reads) of one still picture.
void write_y4m(const fs::path& path, const cv::Mat& bgr, int frames) {
  cv::Mat yuv;
  cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV_I420);
  std::ofstream out(path, std::ios::binary);
  out << "YUV4MPEG2 W" << bgr.cols << " H" << bgr.rows << " F10:1 Ip A1:1 C420jpeg\n";
  for (int i = 0; i < frames; ++i) {
    out << "FRAME\n";
    out.write(reinterpret_cast<const char*>(yuv.data),
              static_cast<std::streamsize>(yuv.total() * yuv.elemSize()));
  }
}

std::vector<Json> json_lines(const fs::path& file) {
  std::vector<Json> out;
  for (const auto& line : read_lines(file)) {
    if (line.empty()) continue;
    try {
      out.push_back(Json::parse(line));
    } catch (const std::exception&) {
      // a line still being written
    }
  }
  return out;
}

int count_status(const std::vector<Json>& lines, const std::string& status) {
  int n = 0;
  for (const auto& l : lines) n += (l.contains("status") && l["status"] == status) ? 1 : 0;
  return n;
}

std::vector<Json> frame_lines(const std::vector<Json>& lines) {
  std::vector<Json> out;
  for (const auto& l : lines)
    if (l.contains("frame")) out.push_back(l);
  return out;
}

TEST(PhoneBrowser, ChromiumStreamsItsCameraUntilThePageCloses) {
  ASSERT_TRUE(fs::exists(CHROMIUM)) << "chromium is missing: run scripts/install-deps.sh";
  TempDir dir;
  const cv::Mat photo = photo_frame(1, {640, 480});
  write_y4m(dir / "camera.y4m", photo, 10);

  // The tool's standard input stays open while the test holds the FIFO.
  const fs::path fifo = dir / "stdin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int hold = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(hold, 0);
  const std::string tool_cmd = "exec '" + BINARY + "' gateway --bind 127.0.0.1 --data '" +
                               (dir / "data").string() + "' --frames-out '" +
                               (dir / "frames").string() + "' < '" + fifo.string() + "'";
  // The phone's browser runs on this machine: the gateway must let this
  // computer's own address in, which it refuses by default.
  ChildProcess tool("/bin/sh", {"-c", tool_cmd}, {{"MOBILE_ALLOW_LOCAL_PHONE", "1"}},
                    dir / "tool.out", dir / "tool.err");

  ASSERT_TRUE(wait_until([&] { return !json_lines(dir / "tool.out").empty(); }, 60))
      << read_text(dir / "tool.err");
  const Json pairing = json_lines(dir / "tool.out")[0];
  ASSERT_TRUE(pairing.contains("urls")) << pairing.dump();
  const std::string url = pairing["urls"][0];
  EXPECT_EQ(
      url.rfind("https://127.0.0.1:" + std::to_string(pairing["port"].get<int>()) + "/pair/", 0),
      0u)
      << url;
  EXPECT_EQ(pairing["status"], "WAITING");
  EXPECT_EQ(pairing["manual_code"].get<std::string>().size(), 8u);

  // The QR picture holds the first pairing address.
  const cv::Mat qr = cv::imread(pairing["qr"].get<std::string>());
  ASSERT_FALSE(qr.empty());
  cv::wechat_qrcode::WeChatQRCode reader;
  const auto decoded = reader.detectAndDecode(qr);
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0], url);

  {
    fs::create_directories(dir / "profile");
    ChildProcess phone(
        CHROMIUM,
        {"--headless=new", "--no-sandbox", "--disable-gpu", "--use-fake-device-for-media-stream",
         "--use-fake-ui-for-media-stream",
         "--use-file-for-fake-video-capture=" + (dir / "camera.y4m").string(),
         "--ignore-certificate-errors-spki-list=" + pairing["key_pin"].get<std::string>(),
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--no-first-run", "--log-level=3", "--user-data-dir=" + (dir / "profile").string(), url},
        {}, dir / "chromium.out", dir / "chromium.err");
    const bool streaming = wait_until(
        [&] {
          const auto lines = json_lines(dir / "tool.out");
          return count_status(lines, "CONNECTED") == 1 && frame_lines(lines).size() >= 5;
        },
        90);
    ASSERT_TRUE(streaming) << read_text(dir / "tool.out") << read_text(dir / "tool.err");

    // The pictures are the camera's: the chosen photo, at its size.
    const auto frames = frame_lines(json_lines(dir / "tool.out"));
    const Json& last = frames.back();
    EXPECT_EQ(last["width"], 640);
    EXPECT_EQ(last["height"], 480);
    const cv::Mat saved = cv::imread(last["file"].get<std::string>());
    ASSERT_EQ(saved.size(), photo.size());
    EXPECT_LT(cv::norm(saved, photo, cv::NORM_L1) / (640.0 * 480 * 3), 12.0);
    struct stat st {};
    ASSERT_EQ(::stat(last["file"].get<std::string>().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Within the page's pace (about 8 a second; the gateway allows 12).
    if (frames.size() >= 6) {
      const double span = frames.back()["t"].get<double>() - frames.front()["t"].get<double>();
      EXPECT_LE((frames.size() - 1) / span, 13.0);
    }

    phone.send_signal(SIGKILL);  // the page is gone at once, as when a phone drops
    ASSERT_TRUE(phone.wait(20));
  }
  ASSERT_TRUE(wait_until(
      [&] { return count_status(json_lines(dir / "tool.out"), "DISCONNECTED") >= 1; }, 30))
      << read_text(dir / "tool.err");

  ::close(hold);  // end of input: the tool stops
  const auto result = tool.wait(30);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_status, 0) << read_text(dir / "tool.err");
  const auto lines = json_lines(dir / "tool.out");
  EXPECT_EQ(count_status(lines, "CONNECTED"), 1);
  EXPECT_EQ(count_status(lines, "DISCONNECTED"), 1);
  // The token lets a phone in: the log has neither it nor its manual code.
  const std::string log = read_text(dir / "tool.err");
  const std::string token = url.substr(url.rfind('/') + 1);
  EXPECT_NE(log.find("Mobile pairing ready on https://127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(log.find(token.substr(0, 8)), std::string::npos) << log;
}

}  // namespace
}  // namespace ovira::testing
