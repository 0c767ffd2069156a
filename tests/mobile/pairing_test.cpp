// Pairing rules, addresses, phone picture checks and the QR picture.
#include "app/mobile/pairing.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/wechat_qrcode.hpp>

#include "app/mobile/addresses.h"
#include "app/mobile/connection_guard.h"
#include "app/mobile/mobile_gateway.h"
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
  // Ordering a list that is already in order must change nothing. This holds on any machine, even
  // one without a usable address.
  EXPECT_EQ(m::order_local_addresses(mine), mine);
}

TEST(PhoneAddresses, PublicHostContributesOnlyItsHostFirst) {
  const std::vector<std::string> local = {"192.168.1.20", "10.0.0.5"};
  struct Case {
    std::string setting;
    std::vector<std::string> hosts;
  };
  // Scheme, port and path are cut away and the host moves to the front, without appearing twice if
  // it is a local address too. Names for this computer itself add nothing, because a phone could
  // not reach it by them. Blanks round the setting are ignored.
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
  // The registry reads this variable through the lambda, so assigning to it moves the clock in
  // either direction.
  double now = 1000.0;
  m::PairingRegistry reg(180.0, [&] { return now; });
  EXPECT_EQ(reg.consume("anything", "10.0.0.9"), m::NO_TOKEN_ACTIVE);

  const m::PairingSession first = reg.issue("pending");
  EXPECT_TRUE(m::is_token_shape(first.token));
  // 1000 + 180 = 1180. These whole numbers are exact as doubles, so a plain comparison is fine.
  EXPECT_EQ(first.expires_at, 1180.0);
  EXPECT_FALSE(first.used);
  const m::PairingSession second = reg.issue("attempt-1");
  EXPECT_NE(first.token, second.token);
  // The token from before the last issue no longer works.
  EXPECT_EQ(reg.consume(first.token, "10.0.0.9"), m::INVALID_TOKEN);

  now = 1180.0;  // the moment it expires
  // The expiry time itself is already too late; a token works only strictly before it. The refused
  // try neither spends nor removes the session, so the same token succeeds once the clock is set
  // back to 1179.9. An empty string means success.
  EXPECT_EQ(reg.consume(second.token, "10.0.0.9"), m::TOKEN_EXPIRED);
  now = 1179.9;
  EXPECT_EQ(reg.consume(second.token, "10.0.0.9"), "");
  const auto peeked = reg.peek();
  ASSERT_TRUE(peeked);
  EXPECT_TRUE(peeked->used);
  // Success binds the session to the address that consumed it, and the name given to issue() stays
  // with it.
  EXPECT_EQ(peeked->bound_client, std::optional<std::string>("10.0.0.9"));
  EXPECT_EQ(peeked->attempt_uuid, "attempt-1");
  EXPECT_EQ(reg.consume(second.token, "10.0.0.10"), m::TOKEN_USED);
  // Expiry is checked before use.
  now = 2000.0;
  // The token is now both used and out of date, so the answer shows which check runs first.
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
  // Only a code of exactly 8 characters is accepted: a shorter start of the token fails, and so
  // does the whole token.
  EXPECT_FALSE(reg.token_for_manual_code(code.substr(0, 7)));
  EXPECT_FALSE(reg.token_for_manual_code(s.token));
  reg.invalidate();
  EXPECT_FALSE(reg.token_for_manual_code(code));

  // A token is 32 characters from letters, digits, "-" and "_". The rows go one below and one
  // above that length, and put "/" and "=" in the last place of an otherwise good token.
  for (const std::string& bad : std::vector<std::string>{
           "", "short", std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "/",
           std::string(31, 'a') + "=", "<script>alert(1)</script>aaaaaaaa"}) {
    EXPECT_FALSE(m::is_token_shape(bad)) << bad;
  }
  // Both ends of each character range and both signs, 8 characters repeated 4 times to make 32.
  EXPECT_TRUE(m::is_token_shape("AZaz09-_AZaz09-_AZaz09-_AZaz09-_"));
}

TEST(PairingRegistry, WrongTriesRetireTheSession) {
  // It has the right shape, so it is refused for its content and counts as a guess.
  const std::string wrong_token(32, 'x');
  struct Case {
    std::string name;
    int wrong_tokens, wrong_codes;
    bool reissue_between;  // a new session after the first half of the tries
    bool right_one_works;
  };
  // The third row adds two halves of the limit, which reach it only while MAX_FAILED_TRIES is
  // even. In the last row the tries together pass the limit, but each session sees one fewer than
  // it allows, so the newer token still works.
  const std::vector<Case> cases = {
      {"one short of the limit", m::MAX_FAILED_TRIES - 1, 0, false, true},
      {"at the limit", m::MAX_FAILED_TRIES, 0, false, false},
      {"codes count too", m::MAX_FAILED_TRIES / 2, m::MAX_FAILED_TRIES / 2, false, false},
      {"a new session starts afresh", m::MAX_FAILED_TRIES - 1, m::MAX_FAILED_TRIES - 1, true, true},
  };
  for (const auto& c : cases) {
    // The clock stands still, so a refusal here can never come from expiry.
    m::PairingRegistry reg(180.0, [] { return 1000.0; });
    m::PairingSession s = reg.issue("pending");
    for (int i = 0; i < c.wrong_tokens; ++i) {
      const auto result = reg.consume(wrong_token, "10.0.0.9");
      // Once the limit is reached the session is gone and further tries get the other answer, so
      // both are accepted in this loop. The check after the loops decides the case.
      EXPECT_TRUE(result == m::INVALID_TOKEN || result == m::NO_TOKEN_ACTIVE) << c.name;
    }
    if (c.reissue_between) s = reg.issue("pending");
    for (int i = 0; i < c.wrong_codes; ++i) {
      // A code of the wrong length counts as a wrong try just like one of the right length.
      EXPECT_FALSE(reg.token_for_manual_code(i % 2 ? "ZZZZZZZZ" : "short")) << c.name;
    }
    EXPECT_EQ(reg.consume(s.token, "10.0.0.9"), c.right_one_works ? "" : m::NO_TOKEN_ACTIVE)
        << c.name;
  }
}

TEST(PairingRegistry, SecretsCompareWhole) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // The unequal pairs differ in the last character, in the first and in length, so a comparison
  // that skipped either end or stopped at the shorter string would fail. Two empty strings count
  // as the same.
  const std::vector<Case> cases = {
      {"AZaz09-_", "AZaz09-_", true},
      {"AZaz09-_", "AZaz09-a", false},
      {"AZaz09-_", "BZaz09-_", false},
      {"AZaz09-_", "AZaz09-", false},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m::same_secret(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(GatewayEndpoint, ListensWhereThePairingLinkPoints) {
  const std::vector<std::string> local = {"192.168.1.20", "10.0.0.5"};
  struct Case {
    std::string bind, public_host;
    std::vector<std::string> local;
    std::string listen;
    std::vector<std::string> links;
  };
  // A wildcard or empty bind address is replaced by the first local address, so the gateway never
  // listens on all interfaces. A public host that is itself a local address becomes the listening
  // address, while any other name only adds a link in front. Without a local address everything
  // falls back to loopback, and the public name is left out because it could not lead there.
  const std::vector<Case> cases = {
      {"127.0.0.1", "", local, "127.0.0.1", {"127.0.0.1"}},
      {"localhost", "", local, "127.0.0.1", {"127.0.0.1"}},
      {"10.0.0.5", "", local, "10.0.0.5", {"10.0.0.5"}},
      {"0.0.0.0", "", local, "192.168.1.20", {"192.168.1.20"}},
      {"", "", local, "192.168.1.20", {"192.168.1.20"}},
      {"::", "", local, "192.168.1.20", {"192.168.1.20"}},
      {"0.0.0.0",
       "https://exam-pc.lan:8443/",
       local,
       "192.168.1.20",
       {"exam-pc.lan", "192.168.1.20"}},
      {"0.0.0.0", "10.0.0.5", local, "10.0.0.5", {"10.0.0.5"}},
      {"0.0.0.0", "", {}, "127.0.0.1", {"127.0.0.1"}},
      {"0.0.0.0", "exam-pc.lan", {}, "127.0.0.1", {"127.0.0.1"}},
  };
  for (const auto& c : cases) {
    m::GatewayOptions o;
    o.bind_host = c.bind;
    o.public_host = c.public_host;
    // The local addresses are passed in, so the result does not depend on the network of the
    // machine running the test.
    const m::GatewayEndpoint e = m::gateway_endpoint(o, c.local);
    EXPECT_EQ(e.listen_host, c.listen) << c.bind << " " << c.public_host;
    EXPECT_EQ(e.link_hosts, c.links) << c.bind << " " << c.public_host;
  }
}

TEST(RequestHead, EndIsFoundWithinTheLimitOnly) {
  struct Case {
    std::string name, bytes;
    m::HeadScan scan;
    std::size_t length;
  };
  // 16 bytes with its line end. "Host: a" and two line ends add 11, so the complete row expects
  // 27, while an empty line straight after the request line gives 18. The row with bare line feeds
  // counts 15 + 8 + 1 = 24.
  const std::string line = "GET / HTTP/1.1\r\n";
  // A head of exactly the limit is accepted: 16 for the line, 3 for "X: ", the filler of the limit
  // less 23, and 4 for the closing line ends. The two rows after it exceed the limit, one with an
  // end that comes too late and one with no end at all.
  const std::vector<Case> cases = {
      {"empty", "", m::HeadScan::INCOMPLETE, 0},
      {"request line only", line, m::HeadScan::INCOMPLETE, 0},
      {"complete", line + "Host: a\r\n\r\n", m::HeadScan::COMPLETE, line.size() + 11},
      {"body after", line + "\r\nBODY", m::HeadScan::COMPLETE, line.size() + 2},
      {"bare line feeds", "GET / HTTP/1.1\nHost: a\n\n", m::HeadScan::COMPLETE, 24},
      {"just under the limit",
       line + "X: " + std::string(m::MAX_REQUEST_HEAD_BYTES - line.size() - 7, 'a') + "\r\n\r\n",
       m::HeadScan::COMPLETE, m::MAX_REQUEST_HEAD_BYTES},
      {"end past the limit",
       line + "X: " + std::string(m::MAX_REQUEST_HEAD_BYTES, 'a') + "\r\n\r\n",
       m::HeadScan::TOO_LARGE, 0},
      {"endless", line + std::string(m::MAX_REQUEST_HEAD_BYTES, 'a'), m::HeadScan::TOO_LARGE, 0},
  };
  for (const auto& c : cases) {
    std::size_t length = 0;
    EXPECT_EQ(m::scan_request_head(c.bytes, &length), c.scan) << c.name;
    // The length has a meaning only for a complete head; the 0 in the other rows is not compared.
    if (c.scan == m::HeadScan::COMPLETE) {
      EXPECT_EQ(length, c.length) << c.name;
    }
  }
}

TEST(RequestHead, ParsesTheRequestLineAndHeaders) {
  // Header names match in any case, blanks round a value are trimmed, and the first of two headers
  // with the same name wins. The query stays in `target` and is cut off only by path().
  const auto head = m::parse_request_head(
      "GET /ws/abc?x=1 HTTP/1.1\r\nHost: 10.0.0.5:8443\r\nUPGRADE:  websocket \r\n"
      "upgrade: second\r\nX-Empty:\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "GET");
  EXPECT_EQ(head->target, "/ws/abc?x=1");
  EXPECT_EQ(head->path(), "/ws/abc");
  EXPECT_EQ(head->version, "HTTP/1.1");
  EXPECT_EQ(head->header("upgrade"), std::optional<std::string>("websocket"));
  EXPECT_EQ(head->header("host"), std::optional<std::string>("10.0.0.5:8443"));
  // A header that is present but empty gives an empty string, and an absent one gives no value.
  // Callers can tell the two apart.
  EXPECT_EQ(head->header("x-empty"), std::optional<std::string>(""));
  EXPECT_FALSE(head->header("content-length"));

  // Each row breaks one rule: a missing part, a doubled space, a target without a leading slash, a
  // foreign protocol, or a character not allowed in a method or header name. In the last one the
  // hex escape takes in the "b" as well, so the target holds the control byte 0x1B.
  for (const std::string bad :
       {"", "GET\r\n\r\n", "GET /x\r\n\r\n", "GET  /x HTTP/1.1\r\n\r\n", "GET x HTTP/1.1\r\n\r\n",
        "GET /x FTP/1.0\r\n\r\n", "G(T /x HTTP/1.1\r\n\r\n", "GET /x HTTP/1.1\r\nno colon\r\n\r\n",
        "GET /x HTTP/1.1\r\n: empty name\r\n\r\n", "GET /x HTTP/1.1\r\nBad Name: v\r\n\r\n",
        "GET /a\x01b HTTP/1.1\r\n\r\n"}) {
    EXPECT_FALSE(m::parse_request_head(bad)) << bad;
  }
}

namespace {

// The progressive form has another frame marker and several scans, so the tests need both kinds.
std::string jpeg_of(const cv::Mat& img, bool progressive = false) {
  std::vector<uchar> buf;
  cv::imencode(".jpg", img, buf, {cv::IMWRITE_JPEG_PROGRESSIVE, progressive ? 1 : 0});
  return std::string(buf.begin(), buf.end());
}

// A real JPEG whose frame header claims another size.
std::string with_claimed_size(std::string jpeg, int width, int height) {
  // Steps from segment to segment, starting after the two-byte start marker. The bound keeps the
  // last byte touched, `i + 8`, inside the string.
  for (std::size_t i = 2; i + 9 < jpeg.size();) {
    const int marker = static_cast<unsigned char>(jpeg[i + 1]);
    const std::size_t len =
        (static_cast<unsigned char>(jpeg[i + 2]) << 8) | static_cast<unsigned char>(jpeg[i + 3]);
    // 0xC0 marks a baseline frame and 0xC2 a progressive one. Height comes before width, each with
    // the high byte first: a width of 1921 is 0x0781 and is written as 0x07, 0x81. Nothing else
    // changes, so the coded picture keeps its real size.
    if (marker == 0xC0 || marker == 0xC2) {
      jpeg[i + 5] = static_cast<char>(height >> 8);
      jpeg[i + 6] = static_cast<char>(height & 0xFF);
      jpeg[i + 7] = static_cast<char>(width >> 8);
      jpeg[i + 8] = static_cast<char>(width & 0xFF);
      return jpeg;
    }
    // The length counts its own two bytes but not the marker's two, hence the extra 2.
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
  // No size is given for another format, for a file cut off after 3 bytes, or for a JPEG that ends
  // before any frame header.
  EXPECT_FALSE(m::jpeg_size(std::string(png.begin(), png.end())));
  EXPECT_FALSE(m::jpeg_size(baseline.substr(0, 3)));
  EXPECT_FALSE(m::jpeg_size("\xFF\xD8\xFF\xD9"));

  struct Case {
    std::string name, bytes;
    m::FrameVerdict verdict;
    bool decoded;
  };
  // The verdict tells the result of the checks, not of the decoding: the last row passes them and
  // still yields no picture. Callers therefore have to test the frame for being empty as well. A
  // height of zero is reported as TOO_LARGE too. The last row gives its length explicitly because
  // the literal contains zero bytes, at which a plain string would end.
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
    // Each case gets its own gate, so no picture here is refused for coming too fast.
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

namespace {

// [start, end) of a JPEG's first scan: its SOS segment and coded data.
std::pair<std::size_t, std::size_t> first_scan(const std::string& jpeg) {
  // The bytes are read as unsigned, since a plain char may be negative and would then spoil both
  // the comparisons and the lengths.
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(jpeg[i]); };
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && at(i + 1) != 0xDA) i += 2 + ((at(i + 2) << 8) | at(i + 3));
  // `i` now stands on the 0xDA marker that opens the scan. Its header has a length like any other
  // segment, but the coded data after it has none and must be searched for its end.
  const std::size_t start = i;
  i += 2 + ((at(i + 2) << 8) | at(i + 3));
  // Inside coded data, 0xFF followed by 0x00 is an ordinary data byte and 0xD0 to 0xD7 are restart
  // markers. The scan ends at the first 0xFF followed by anything else.
  while (i + 1 < jpeg.size() &&
         !(at(i) == 0xFF && at(i + 1) != 0x00 && !(at(i + 1) >= 0xD0 && at(i + 1) <= 0xD7)))
    ++i;
  return {start, i};
}

// The JPEG with its first scan repeated until it has `scans` scans, just
// before its end marker.
std::string with_scans(const std::string& jpeg, std::size_t scans) {
  const auto [start, end] = first_scan(jpeg);
  const std::string scan = jpeg.substr(start, end - start);
  // Drops the two-byte end marker, which is put back after the copies.
  std::string out = jpeg.substr(0, jpeg.size() - 2);
  // The count gets a very high limit so that it does not stop early. A JPEG with 10 scans asked
  // for 200 receives 190 copies, and one that already has enough receives none.
  for (std::size_t n = m::jpeg_scan_count(jpeg, 100000); n < scans; ++n) out += scan;
  return out + "\xFF\xD9";
}

}  // namespace

TEST(PhoneFrames, ProgressiveScansAreCountedBeforeDecoding) {
  const cv::Mat photo = ovira::testing::photo_frame(1, {640, 480});
  const std::string baseline = jpeg_of(photo);
  const std::string progressive = jpeg_of(photo, true);
  EXPECT_EQ(m::jpeg_scan_count(baseline), 1u);
  const std::size_t encoder_scans = m::jpeg_scan_count(progressive);
  EXPECT_GT(encoder_scans, 1u);
  // The limit must leave room for what an ordinary encoder writes, or normal progressive pictures
  // would be lost.
  EXPECT_LE(encoder_scans, m::MAX_JPEG_SCANS);
  // Bytes that look like a scan marker inside a comment are not a scan.
  std::string commented = baseline;
  // Inserted right after the start marker. The segment length of 6 covers its own two bytes and
  // the four that imitate markers, so a counter that follows lengths steps over them.
  commented.insert(2, std::string("\xFF\xFE\x00\x06\xFF\xDA\xFF\xDA", 8));
  EXPECT_EQ(m::jpeg_scan_count(commented), 1u);

  struct Case {
    std::string name, bytes;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"the encoder's", progressive, false},
      {"at the limit", with_scans(progressive, m::MAX_JPEG_SCANS), false},
      {"one over", with_scans(progressive, m::MAX_JPEG_SCANS + 1), true},
      {"hundreds", with_scans(progressive, 200), true},
  };
  for (const auto& c : cases) {
    m::FrameRateGate gate;
    m::FrameVerdict verdict{};
    const cv::Mat frame = m::decode_phone_frame(c.bytes, 1.0, gate, &verdict);
    // Only the scan verdict is compared. Whether the decoder makes a picture of the repeated scans
    // is left open for the rows that are not dropped.
    EXPECT_EQ(verdict == m::FrameVerdict::TOO_MANY_SCANS, c.dropped) << c.name;
    if (c.dropped) {
      EXPECT_TRUE(frame.empty()) << c.name;
    }
  }
  // For 200 scans the answer is one more than the limit, which is enough to refuse the picture
  // without walking through the rest.
  EXPECT_EQ(m::jpeg_scan_count(with_scans(progressive, 200)), m::MAX_JPEG_SCANS + 1)
      << "counting stops past the limit";
}

TEST(PhoneFrames, FloodsAreCutToTheSteadyRate) {
  // Feeds evenly spaced arrival times to a new gate and counts those let in. The times are
  // computed, so ten seconds of traffic need no waiting.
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
  // 10,000 arrivals in ten seconds. The steady rate allows about 120 and the burst a few more, so
  // the bounds hold the result near that without fixing the exact rounding.
  EXPECT_GE(flood, 118);
  EXPECT_LE(flood, 125);  // 12 a second plus the burst
  // Burst after a pause: four at once, then the fifth waits.
  m::FrameRateGate gate;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(gate.admit(5.0));
  EXPECT_FALSE(gate.admit(5.0));
  // One place comes back after a twelfth of a second. The tiny addition keeps rounding in the
  // division from landing just short of it.
  EXPECT_TRUE(gate.admit(5.0 + 1.0 / 12.0 + 1e-9));
}

TEST(PhoneQr, DecodesBackToTheAddress) {
  // 8 for the scheme, 12 for the address, 6 for the port, 6 for "/pair/" and 32 for the token make
  // 64 bytes. A longer address could need a larger code and so change the size expected below.
  const std::string url = "https://192.168.1.20:43211/pair/AZaz09-_AZaz09-_AZaz09-_AZaz09-_";
  const cv::Mat qr = m::make_qr_picture(url);
  ASSERT_EQ(qr.type(), CV_8UC3);
  ASSERT_EQ(qr.rows, qr.cols);
  // Modules of 6 pixels with a 2-module border; 64 bytes at level M need
  // version 5 (37 modules): version 4 holds 62.
  EXPECT_EQ(qr.cols, (37 + 4) * 6);
  // 12 rows are the two border modules of 6 pixels each. Readers need this white margin to find
  // the code.
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < qr.cols; ++x) ASSERT_EQ(qr.at<cv::Vec3b>(y, x), cv::Vec3b(255, 255, 255));
  cv::Mat gray;
  cv::cvtColor(qr, gray, cv::COLOR_BGR2GRAY);
  // Counts the pixels that are neither black nor white, so smoothed edges from scaling the modules
  // would be noticed.
  EXPECT_EQ(cv::countNonZero((gray > 0) & (gray < 255)), 0) << "black on white only";
  cv::wechat_qrcode::WeChatQRCode reader;
  // Reading the picture back with a separate decoder checks the whole chain, which the size and
  // colour checks alone cannot do.
  const auto texts = reader.detectAndDecode(qr);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], url);
}
