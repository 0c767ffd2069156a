// Pairing rules, addresses, phone picture checks and the QR picture.
#include "app/mobile/pairing.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/wechat_qrcode.hpp>

#include "app/mobile/addresses.h"
#include "app/mobile/phone_frames.h"
#include "app/mobile/qr_image.h"
#include "support/photo_video.h"

namespace m = ovira::mobile;

TEST(PhoneAddresses, KeepsUsableIpv4InPreferredOrder) {
  struct Case {
    std::vector<std::string> in, out;
  };
  const std::vector<Case> cases = {
      {{"10.0.0.5", "192.168.1.20", "172.16.0.3", "169.254.1.1"},
       {"192.168.1.20", "10.0.0.5", "172.16.0.3"}},
      {{"127.0.0.1", "0.0.0.0", "224.0.0.251", "::1", "fe80::1", "not an address", ""}, {}},
      {{"192.168.1.9", "10.0.0.5", "192.168.1.9", "192.168.1.10", "10.0.0.5"},
       {"192.168.1.10", "192.168.1.9", "10.0.0.5"}},
      {{"8.8.4.4", "172.20.0.2"}, {"172.20.0.2", "8.8.4.4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(m::order_local_addresses(c.in), c.out);
  // This computer's own list obeys the same rules.
  const auto mine = m::local_ip_addresses();
  EXPECT_EQ(m::order_local_addresses(mine), mine);
}

TEST(PhoneAddresses, PublicHostContributesOnlyItsHostFirst) {
  const std::vector<std::string> local = {"192.168.1.20", "10.0.0.5"};
  struct Case {
    std::string setting;
    std::vector<std::string> hosts;
  };
  const std::vector<Case> cases = {
      {"", local},
      {"https://exam-pc.lan:8443/pair/x", {"exam-pc.lan", "192.168.1.20", "10.0.0.5"}},
      {"HTTP://10.0.0.5:80", {"10.0.0.5", "192.168.1.20"}},
      {"localhost", local},
      {"https://LocalHost:9000/", local},
      {"127.0.0.1", local},
      {" 192.168.1.20 ", local},
  };
  for (const auto& c : cases) EXPECT_EQ(m::pairing_hosts(c.setting, local), c.hosts) << c.setting;
}

TEST(PairingRegistry, TokenFailuresInOrderAndSingleUse) {
  double now = 1000.0;
  m::PairingRegistry reg(180.0, [&] { return now; });
  EXPECT_EQ(reg.consume("anything", "10.0.0.9"), m::NO_TOKEN_ACTIVE);

  const m::PairingSession first = reg.issue("pending");
  EXPECT_TRUE(m::is_token_shape(first.token));
  EXPECT_EQ(first.expires_at, 1180.0);
  EXPECT_FALSE(first.used);
  const m::PairingSession second = reg.issue("attempt-1");
  EXPECT_NE(first.token, second.token);
  // The token from before the last issue no longer works.
  EXPECT_EQ(reg.consume(first.token, "10.0.0.9"), m::INVALID_TOKEN);

  now = 1180.0;  // the moment it expires
  EXPECT_EQ(reg.consume(second.token, "10.0.0.9"), m::TOKEN_EXPIRED);
  now = 1179.9;
  EXPECT_EQ(reg.consume(second.token, "10.0.0.9"), "");
  const auto peeked = reg.peek();
  ASSERT_TRUE(peeked);
  EXPECT_TRUE(peeked->used);
  EXPECT_EQ(peeked->bound_client, std::optional<std::string>("10.0.0.9"));
  EXPECT_EQ(peeked->attempt_uuid, "attempt-1");
  EXPECT_EQ(reg.consume(second.token, "10.0.0.10"), m::TOKEN_USED);
  // Expiry is checked before use.
  now = 2000.0;
  EXPECT_EQ(reg.consume(second.token, "10.0.0.10"), m::TOKEN_EXPIRED);

  reg.invalidate();
  EXPECT_FALSE(reg.peek());
  EXPECT_EQ(reg.consume(second.token, "10.0.0.9"), m::NO_TOKEN_ACTIVE);
}

TEST(PairingRegistry, ManualCodeIsTheTokensStartIgnoringCase) {
  m::PairingRegistry reg;
  EXPECT_FALSE(reg.token_for_manual_code("ABCDEFGH"));
  const auto s = reg.issue("pending");
  const std::string code = m::manual_code_of(s.token);
  ASSERT_EQ(code.size(), 8u);
  std::string lower = code;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(reg.token_for_manual_code(code), s.token);
  EXPECT_EQ(reg.token_for_manual_code(lower), s.token);
  EXPECT_FALSE(reg.token_for_manual_code(code.substr(0, 7)));
  EXPECT_FALSE(reg.token_for_manual_code(s.token));
  reg.invalidate();
  EXPECT_FALSE(reg.token_for_manual_code(code));

  for (const std::string& bad : std::vector<std::string>{
           "", "short", std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "/",
           std::string(31, 'a') + "=", "<script>alert(1)</script>aaaaaaaa"}) {
    EXPECT_FALSE(m::is_token_shape(bad)) << bad;
  }
  EXPECT_TRUE(m::is_token_shape("AZaz09-_AZaz09-_AZaz09-_AZaz09-_"));
}

namespace {

std::string jpeg_of(const cv::Mat& img, bool progressive = false) {
  std::vector<uchar> buf;
  cv::imencode(".jpg", img, buf, {cv::IMWRITE_JPEG_PROGRESSIVE, progressive ? 1 : 0});
  return std::string(buf.begin(), buf.end());
}

// A real JPEG whose frame header claims another size.
std::string with_claimed_size(std::string jpeg, int width, int height) {
  for (std::size_t i = 2; i + 9 < jpeg.size();) {
    const int marker = static_cast<unsigned char>(jpeg[i + 1]);
    const std::size_t len =
        (static_cast<unsigned char>(jpeg[i + 2]) << 8) | static_cast<unsigned char>(jpeg[i + 3]);
    if (marker == 0xC0 || marker == 0xC2) {
      jpeg[i + 5] = static_cast<char>(height >> 8);
      jpeg[i + 6] = static_cast<char>(height & 0xFF);
      jpeg[i + 7] = static_cast<char>(width >> 8);
      jpeg[i + 8] = static_cast<char>(width & 0xFF);
      return jpeg;
    }
    i += 2 + len;
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

}  // namespace

TEST(PhoneFrames, SizeIsReadFromTheHeaderBeforeDecoding) {
  const cv::Mat photo = ovira::testing::photo_frame(1, {640, 480});
  const std::string baseline = jpeg_of(photo);
  const std::string progressive = jpeg_of(photo, true);
  for (const auto* jpeg : {&baseline, &progressive}) {
    const auto size = m::jpeg_size(*jpeg);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 640);
    EXPECT_EQ(size->height, 480);
  }
  std::vector<uchar> png;
  cv::imencode(".png", photo, png);
  EXPECT_FALSE(m::jpeg_size(std::string(png.begin(), png.end())));
  EXPECT_FALSE(m::jpeg_size(baseline.substr(0, 3)));
  EXPECT_FALSE(m::jpeg_size("\xFF\xD8\xFF\xD9"));

  struct Case {
    std::string name, bytes;
    m::FrameVerdict verdict;
    bool decoded;
  };
  const std::vector<Case> cases = {
      {"photo", baseline, m::FrameVerdict::OK, true},
      {"progressive", progressive, m::FrameVerdict::OK, true},
      {"30000x30000 claim", with_claimed_size(baseline, 30000, 30000), m::FrameVerdict::TOO_LARGE,
       false},
      {"1921 wide", with_claimed_size(baseline, 1921, 480), m::FrameVerdict::TOO_LARGE, false},
      {"zero high", with_claimed_size(baseline, 640, 0), m::FrameVerdict::TOO_LARGE, false},
      {"png", std::string(png.begin(), png.end()), m::FrameVerdict::NOT_JPEG, false},
      {"text", "hello phone", m::FrameVerdict::NOT_JPEG, false},
      // A frame header and nothing to decode: checked, then dropped by the decoder.
      {"header only",
       std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x01\xE0\x02\x80\x03\x01\x22\x00\x02"
                   "\x11\x01\x03\x11\x01\xFF\xD9",
                   23),
       m::FrameVerdict::OK, false},
  };
  double t = 0.0;
  for (const auto& c : cases) {
    m::FrameRateGate gate;
    m::FrameVerdict verdict{};
    const cv::Mat frame = m::decode_phone_frame(c.bytes, t += 1.0, gate, &verdict);
    EXPECT_EQ(verdict, c.verdict) << c.name;
    EXPECT_EQ(!frame.empty(), c.decoded) << c.name;
    if (c.decoded) {
      EXPECT_EQ(frame.type(), CV_8UC3);
      EXPECT_EQ(frame.size(), cv::Size(640, 480));
      EXPECT_LT(cv::norm(frame, photo, cv::NORM_L1) / (640.0 * 480 * 3), 6.0) << c.name;
    }
  }
}

TEST(PhoneFrames, FloodsAreCutToTheSteadyRate) {
  const auto admitted = [](double per_second, double seconds) {
    m::FrameRateGate gate;
    int n = 0;
    const int arrivals = static_cast<int>(per_second * seconds);
    for (int i = 0; i < arrivals; ++i) n += gate.admit(100.0 + i / per_second) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(admitted(8, 10), 80);  // the page's pace passes whole
  EXPECT_EQ(admitted(12, 10), 120);
  const int flood = admitted(1000, 10);
  EXPECT_GE(flood, 118);
  EXPECT_LE(flood, 125);  // 12 a second plus the burst
  // Burst after a pause: four at once, then the fifth waits.
  m::FrameRateGate gate;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(gate.admit(5.0));
  EXPECT_FALSE(gate.admit(5.0));
  EXPECT_TRUE(gate.admit(5.0 + 1.0 / 12.0 + 1e-9));
}

TEST(PhoneQr, DecodesBackToTheAddress) {
  const std::string url = "https://192.168.1.20:43211/pair/AZaz09-_AZaz09-_AZaz09-_AZaz09-_";
  const cv::Mat qr = m::make_qr_picture(url);
  ASSERT_EQ(qr.type(), CV_8UC3);
  ASSERT_EQ(qr.rows, qr.cols);
  // Modules of 6 pixels with a 2-module border; 64 bytes at level M need
  // version 5 (37 modules): version 4 holds 62.
  EXPECT_EQ(qr.cols, (37 + 4) * 6);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < qr.cols; ++x) ASSERT_EQ(qr.at<cv::Vec3b>(y, x), cv::Vec3b(255, 255, 255));
  cv::Mat gray;
  cv::cvtColor(qr, gray, cv::COLOR_BGR2GRAY);
  EXPECT_EQ(cv::countNonZero((gray > 0) & (gray < 255)), 0) << "black on white only";
  cv::wechat_qrcode::WeChatQRCode reader;
  const auto texts = reader.detectAndDecode(qr);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], url);
}
