// The gateway over real TLS on loopback: curl for the HTTP routes and the
// refused upgrades, Qt's WebSocket client for the paired phone.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpSocket>
#include <QWebSocket>
#include <atomic>
#include <chrono>
#include <opencv2/imgcodecs.hpp>
#include <thread>

#include "app/mobile/connection_guard.h"
#include "app/mobile/mobile_gateway.h"
#include "app/security/local_tls.h"
#include "support/photo_video.h"
#include "support/test_support.h"

namespace m = ovira::mobile;
namespace fs = std::filesystem;
using ovira::testing::run_process;
using ovira::testing::TempDir;

namespace {

// Runs the test thread's events until `done` or the time-out.
bool pump_until(const std::function<bool()>& done, double timeout_s = 15.0) {
  // The steady clock keeps the time-out right even if the system time is changed during a test.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < end) {
    // The Qt sockets the tests create belong to this thread, so their handshakes, reads and closes
    // advance only while events are processed here. A wait that merely slept would never see a
    // socket change state.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts. A condition that is always false turns the call into a plain wait of `timeout_s` that
  // keeps events moving.
  return done();
}

// The status stays 0 when no HTTP status line came back, for example on a refused connection, so a
// failed request never passes for a real reply code.
struct HttpReply {
  int status = 0;
  std::string headers;
  std::string body;
};

// Each test calls start() itself, because the token and the first WAITING status come from that
// call. The helper get() blocks this thread inside curl and still gets answers, so the gateway
// works on another thread. That is why the lists its callbacks fill are reached under `mutex`.
class GatewayTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The time the gateway sees. A test moves it forward to expire a token without waiting. It is
  // atomic because the gateway may read it from its own thread while the test thread writes.
  std::atomic<double> wall{1'800'000'000.0};
  std::unique_ptr<m::MobileCameraGateway> gateway;
  std::mutex mutex;
  std::vector<std::string> statuses;
  std::vector<cv::Mat> frames;
  std::vector<double> frame_times;

  void SetUp() override {
    // The certificate exists before the server starts, as after a first run.
    ovira::security::ensure_local_tls(dir / "certs", {"127.0.0.1"},
                                      std::chrono::system_clock::now());
    m::GatewayOptions o;
    o.bind_host = "127.0.0.1";
    o.cert_dir = dir / "certs";
    o.enable_mdns = false;
    // The phone in these tests is this machine itself.
    o.allow_local_phone = true;
    // The lambda holds `this`, so the gateway must not outlive the fixture's members.
    o.wall_clock = [this] { return wall.load(); };
    gateway = std::make_unique<m::MobileCameraGateway>(o);
    // Both callbacks only append under the lock and return, and the tests inspect the lists later
    // from their own thread. Storing the cv::Mat copies its header and shares the pixels.
    gateway->set_callbacks(
        [this](const cv::Mat& f, double t) {
          std::lock_guard lock(mutex);
          frames.push_back(f);
          frame_times.push_back(t);
        },
        [this](const std::string& s) {
          std::lock_guard lock(mutex);
          statuses.push_back(s);
        });
  }

  // The gateway goes first: its stop still reports to the lists below.
  void TearDown() override { gateway.reset(); }

  // Returns a copy made under the lock, so a test can compare the whole list while further
  // statuses arrive.
  std::vector<std::string> seen_statuses() {
    std::lock_guard lock(mutex);
    return statuses;
  }
  std::size_t frame_count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }

  // Only meaningful after start(), since the port is asked from the gateway on each call.
  std::string base() const { return "https://127.0.0.1:" + std::to_string(gateway->port()); }

  // Runs curl as a child process and blocks until it ends, without processing this thread's
  // events. `-i` puts the headers in front of the body in the output, and `--http1.1` keeps the
  // status line in the form parsed below. `--cacert` makes curl verify the gateway against its own
  // certificate, so a wrong certificate shows up as status 0.
  HttpReply get(const std::string& path, bool upgrade = false, const std::string& source = "") {
    std::vector<std::string> args = {"-sS",
                                     "-i",
                                     "--http1.1",
                                     "--max-time",
                                     "10",
                                     "--cacert",
                                     (dir / "certs" / "mobile.crt").string()};
    // These headers make the request a complete WebSocket upgrade as far as the gateway can tell.
    // curl does not speak WebSocket here, so this suits upgrades that are expected to be refused
    // with an ordinary HTTP reply.
    if (upgrade) {
      for (const char* h :
           {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}) {
        args.push_back("-H");
        args.push_back(h);
      }
    }
    if (!source.empty()) {
      args.push_back("--interface");
      args.push_back(source);
    }
    args.push_back(base() + path);
    const auto r = run_process("/usr/bin/curl", args, {}, 20);
    HttpReply reply;
    const auto split = r.out.find("\r\n\r\n");
    reply.headers = r.out.substr(0, split);
    // Without a blank line the whole output counts as headers and the body is empty. The check is
    // needed because npos + 4 wraps round to 3, which would return most of the output as a body.
    reply.body = split == std::string::npos ? "" : r.out.substr(split + 4);
    // The prefix is 9 characters long, so for "HTTP/1.1 403 Forbidden" the three characters from
    // position 9 are "403". Testing the prefix first keeps std::stoi away from empty or foreign
    // text, on which it would throw.
    if (reply.headers.rfind("HTTP/1.1 ", 0) == 0)
      reply.status = std::stoi(reply.headers.substr(9, 3));
    return reply;
  }

  // A TLS connection to the gateway from `source` (a loopback address; each
  // is another peer to the gateway), trusting anything.
  std::unique_ptr<QSslSocket> tls_client(const std::string& source = "") {
    auto s = std::make_unique<QSslSocket>();
    s->setPeerVerifyMode(QSslSocket::VerifyNone);
    // The source address has to be bound before connecting, because the connection takes its local
    // address at that moment.
    if (!source.empty()) s->bind(QHostAddress(QString::fromStdString(source)));
    // This only starts the connection. The caller must pump events until the socket is encrypted
    // or unconnected before relying on it.
    s->connectToHostEncrypted("127.0.0.1", static_cast<quint16>(gateway->port()));
    return s;
  }

  // Sends raw bytes over TLS and reads until the gateway closes.
  struct RawReply {
    int status = 0;
    std::string text;
    bool closed = false;
  };
  // Takes the request as raw bytes so that tests can send malformed heads that curl would not
  // produce. `closed` is false if the gateway leaves the connection open until pump_until gives
  // up, which lets a test tell a reply from a reply followed by a close.
  RawReply exchange(const std::string& bytes) {
    auto s = tls_client();
    std::string got;
    QObject::connect(s.get(), &QIODevice::readyRead, s.get(),
                     [&] { got += s->readAll().toStdString(); });
    // Waiting for either outcome keeps a refused handshake from costing the full time-out.
    pump_until([&] { return s->isEncrypted() || s->state() == QAbstractSocket::UnconnectedState; });
    s->write(bytes.data(), static_cast<qint64>(bytes.size()));
    RawReply r;
    r.closed = pump_until([&] { return s->state() == QAbstractSocket::UnconnectedState; });
    // Picks up bytes still buffered when the close was noticed, so the end of a reply is not lost.
    got += s->readAll().toStdString();
    r.text = got;
    if (got.rfind("HTTP/1.1 ", 0) == 0) r.status = std::stoi(got.substr(9, 3));
    return r;
  }

  // A WebSocket client trusting only the gateway's certificate.
  std::unique_ptr<QWebSocket> open_phone(const std::string& token) {
    auto ws = std::make_unique<QWebSocket>();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(
        QSslCertificate::fromPath(QString::fromStdString((dir / "certs" / "mobile.crt").string())));
    ws->setSslConfiguration(tls);
    ws->open(QUrl(QString::fromStdString("wss://127.0.0.1:" + std::to_string(gateway->port()) +
                                         "/ws/" + token)));
    return ws;
  }
};

// Matches the name without regard to case but cuts the value from the original text, because
// tokens in a Location header are case sensitive. Lowering byte by byte keeps every position the
// same, so an index found in the lowered copy is valid in `headers`. A missing header and an empty
// one both give "".
std::string header_value(const std::string& headers, const std::string& name) {
  std::string lower_headers = headers, lower_name = name + ":";
  for (auto* s : {&lower_headers, &lower_name})
    for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower_headers.find(lower_name);
  if (at == std::string::npos) return {};
  // The last header has no line end, since get() cuts the block before the blank line. `end` is
  // then npos and the length stays huge, so substr() runs to the end of the text. For
  // "Cache-Control: no-store" the name and colon take 14 characters, which leaves " no-store"
  // before the blanks are stripped.
  const auto end = headers.find("\r\n", at);
  std::string v = headers.substr(at + lower_name.size(), end - at - lower_name.size());
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

// The QByteArray copies the buffer, so the vector may go out of scope. JPEG loses detail, which is
// why received pictures are compared within a tolerance.
QByteArray jpeg_bytes(const cv::Mat& img) {
  std::vector<uchar> buf;
  cv::imencode(".jpg", img, buf);
  return QByteArray(reinterpret_cast<const char*>(buf.data()), static_cast<qsizetype>(buf.size()));
}

}  // namespace

// Walks the HTTP routes with one token and checks that none of them spends it. Only a real socket
// upgrade may do that.
TEST_F(GatewayTest, RoutesServeThePageAndGuardTheToken) {
  const m::PairingSession session = gateway->start("pending");
  ASSERT_GT(gateway->port(), 0);
  EXPECT_EQ(seen_statuses(), (std::vector<std::string>{"WAITING"}));
  // Bound to loopback: the one address that reaches it.
  EXPECT_EQ(gateway->pairing_urls(), (std::vector<std::string>{base() + "/pair/" + session.token}));
  // ... and the only one it listens on: another loopback address is refused.
  {
    // The listening socket must be bound to the one address, not to all of them. A gateway
    // listening on every interface would accept this connection and fail the check.
    QTcpSocket elsewhere;
    elsewhere.connectToHost("127.0.0.2", static_cast<quint16>(gateway->port()));
    pump_until([&] { return elsewhere.state() == QAbstractSocket::UnconnectedState; }, 5);
    EXPECT_EQ(elsewhere.error(), QAbstractSocket::ConnectionRefusedError);
  }
  EXPECT_EQ(gateway->manual_code(), m::manual_code_of(session.token));
  EXPECT_EQ(gateway->certificate_fingerprint(),
            ovira::security::certificate_sha256_fingerprint(dir / "certs" / "mobile.crt"));

  const HttpReply health = get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true,"status":"WAITING"})");

  const HttpReply page = get("/pair/" + session.token);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(header_value(page.headers, "Content-Type").find("text/html"), std::string::npos);
  EXPECT_EQ(header_value(page.headers, "Cache-Control"), "no-store");
  EXPECT_NE(page.body.find("var TOKEN = \"" + session.token + "\""), std::string::npos);
  // The page makes no fingerprint claim: whoever serves it controls it, so
  // only the browser's own certificate details can be compared.
  EXPECT_EQ(page.body.find(gateway->certificate_fingerprint()), std::string::npos);
  // A leftover "{{" would mean that a placeholder in the page template was not filled in.
  EXPECT_EQ(page.body.find("{{"), std::string::npos);
  // Only tokens of the generated shape reach the page.
  for (const std::string& bad : std::vector<std::string>{"%3Cscript%3Ealert(1)%3C%2Fscript%3E",
                                                         "abc", std::string(31, 'a') + "%22"}) {
    EXPECT_EQ(get("/pair/" + bad).status, 404) << bad;
  }
  // The page route does not check the token (it may be stale); the socket does.
  EXPECT_EQ(get("/pair/" + std::string(32, 'A')).status, 200);

  // A person types this code on the phone, so either case must be accepted. The redirect then
  // leads to the page with the full token.
  std::string lower = gateway->manual_code();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const HttpReply manual = get("/manual/" + lower);
  EXPECT_EQ(manual.status, 302);
  EXPECT_EQ(header_value(manual.headers, "Location"), "/pair/" + session.token);
  const HttpReply wrong = get("/manual/ZZZZZZZZ");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.body, "Invalid pairing code");

  // A plain GET of the socket path answers at once and leaves the token unused.
  const HttpReply plain = get("/ws/" + session.token);
  EXPECT_EQ(plain.status, 426);
  // peek() looks at the session without consuming it. It is asserted first because the next line
  // dereferences it.
  ASSERT_TRUE(gateway->registry().peek());
  EXPECT_FALSE(gateway->registry().peek()->used);

  // The same code that was redirected above must fail once the session is gone, while the reported
  // status stays WAITING.
  gateway->registry().invalidate();
  EXPECT_EQ(get("/manual/" + lower).status, 403);
  EXPECT_EQ(get("/health").body, R"({"ok":true,"status":"WAITING"})");
}

TEST_F(GatewayTest, OneTokenOpensOnePhoneWhosePicturesArrive) {
  const m::PairingSession session = gateway->start("pending");

  // Refused upgrades get their reason and never reach the status.
  const HttpReply bad = get("/ws/" + std::string(32, 'x'), true);
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(bad.body, "Invalid pairing token");
  // A token of the right shape with the wrong content, sent by a real WebSocket client, so the
  // refusal is checked beyond curl's view of it. The status list must still hold only the first
  // WAITING.
  auto intruder = open_phone(std::string(32, 'y'));
  pump_until([&] { return intruder->state() == QAbstractSocket::UnconnectedState; }, 10);
  EXPECT_EQ(seen_statuses(), (std::vector<std::string>{"WAITING"}));
  EXPECT_FALSE(gateway->connected());

  auto phone = open_phone(session.token);
  // The two ends learn of the connection separately: the gateway on its side, the phone once this
  // thread has processed the handshake reply. Checking just one of them could continue too early.
  ASSERT_TRUE(pump_until([&] { return gateway->connected() && phone->isValid(); }))
      << "phone never connected";
  EXPECT_EQ(gateway->status(), "CONNECTED");
  EXPECT_TRUE(phone->isValid());
  EXPECT_EQ(gateway->registry().peek()->bound_client, std::optional<std::string>("127.0.0.1"));

  // The token is spent: a second socket is refused, the first stays.
  const HttpReply again = get("/ws/" + session.token, true);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, "Pairing token already used");

  const cv::Mat photo = ovira::testing::photo_frame(0, {640, 480});
  phone->sendBinaryMessage(jpeg_bytes(photo));
  ASSERT_TRUE(pump_until([&] { return frame_count() == 1; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(frames[0].size(), cv::Size(640, 480));
    // The L1 norm sums the differences over all pixels and channels. Divided by 640 × 480 × 3 =
    // 921,600 values it is the mean error per value, and 6 of 255 leaves room for JPEG loss but
    // not for another picture.
    EXPECT_LT(cv::norm(frames[0], photo, cv::NORM_L1) / (640.0 * 480 * 3), 6.0);
  }
  // Not pictures: ignored, the phone stays connected.
  phone->sendBinaryMessage("definitely not a jpeg");
  phone->sendTextMessage("hello");
  {
    std::string bytes = jpeg_bytes(photo).toStdString();
    // Same picture, header claiming 30000×30000 pixels.
    for (std::size_t i = 2; i + 9 < bytes.size();) {
      const int marker = static_cast<unsigned char>(bytes[i + 1]);
      // 0xC0 is the baseline frame header. Its height sits at offsets 5 and 6 and its width at 7
      // and 8, high byte first. 30000 is 0x7530, so both become 0x75 0x30. The data stays that of
      // a 640×480 picture, so only the claim is false.
      if (marker == 0xC0) {
        bytes[i + 5] = bytes[i + 7] = static_cast<char>(30000 >> 8);
        bytes[i + 6] = bytes[i + 8] = static_cast<char>(30000 & 0xFF);
        break;
      }
      i += 2 + ((static_cast<unsigned char>(bytes[i + 2]) << 8) |
                static_cast<unsigned char>(bytes[i + 3]));
    }
    phone->sendBinaryMessage(QByteArray::fromStdString(bytes));
  }
  // The two drops are the junk bytes and the picture with the false size, both sent as binary
  // messages.
  ASSERT_TRUE(pump_until([&] { return gateway->frames_dropped() == 2; }));
  const cv::Mat second = ovira::testing::photo_frame(2, {640, 480});
  phone->sendBinaryMessage(jpeg_bytes(second));
  ASSERT_TRUE(pump_until([&] { return frame_count() == 2; }));
  EXPECT_TRUE(gateway->connected());
  EXPECT_EQ(gateway->frames_received(), 2u);
  ASSERT_TRUE(gateway->last_frame_at());
  {
    std::lock_guard lock(mutex);
    // The time the gateway remembers must be exactly the one it handed to the frame callback, so
    // the doubles are compared without a tolerance.
    EXPECT_EQ(*gateway->last_frame_at(), frame_times.back());
  }
  EXPECT_LT(cv::norm(gateway->last_frame(), second, cv::NORM_L1) / (640.0 * 480 * 3), 6.0);

  // Closing the page: exactly one DISCONNECTED; the last picture stays.
  phone->close();
  ASSERT_TRUE(pump_until([&] { return !gateway->connected(); }));
  // Keeps events moving a little longer, so that a second DISCONNECTED arriving late would appear
  // in the list checked next.
  pump_until([] { return false; }, 0.3);
  EXPECT_EQ(seen_statuses(), (std::vector<std::string>{"WAITING", "CONNECTED", "DISCONNECTED"}));
  EXPECT_FALSE(gateway->last_frame().empty());

  // The next start issues a fresh token; the old one is no longer valid.
  const m::PairingSession next = gateway->start("attempt-1");
  EXPECT_EQ(get("/ws/" + session.token, true).body, "Invalid pairing token");
  EXPECT_EQ(get("/health").body, R"({"ok":true,"status":"WAITING"})");
  // Moves the gateway's clock 180 seconds on, which is enough for the token just issued to have
  // expired.
  wall = wall + 180.0;
  EXPECT_EQ(get("/ws/" + next.token, true).body, "Pairing token expired");

  gateway->stop();
  EXPECT_NE(get("/health").status, 200) << "nothing listens after stop";
  // stop() is final: the same object cannot be started again. As no phone was connected, the stop
  // adds no DISCONNECTED, and the last status is still the WAITING of the second start.
  EXPECT_THROW(gateway->start("again"), std::runtime_error);
  EXPECT_EQ(seen_statuses().back(), "WAITING");
}

// A second phone paired with a newer token replaces the first: the first
// one's end is reported (a device swap is not hidden), then the new arrival.
TEST_F(GatewayTest, ANewerPhoneEndsTheOldConnectionWithADisconnect) {
  const m::PairingSession first = gateway->start("pending");
  auto old_phone = open_phone(first.token);
  ASSERT_TRUE(pump_until([&] { return gateway->connected() && old_phone->isValid(); }));
  // Issuing a new token leaves the first phone connected. Its connection ends only when the second
  // phone arrives with the new token.
  const m::PairingSession second = gateway->start("attempt-1");
  auto new_phone = open_phone(second.token);
  ASSERT_TRUE(pump_until([&] { return new_phone->isValid(); }));
  ASSERT_TRUE(pump_until(
      [&] { return old_phone->state() == QAbstractSocket::UnconnectedState; }, 10));
  EXPECT_TRUE(gateway->connected());
  // The second WAITING comes from the second start(). The order of the last two matters: a
  // listener that saw CONNECTED before DISCONNECTED would end up believing that no phone is there.
  EXPECT_EQ(seen_statuses(), (std::vector<std::string>{"WAITING", "CONNECTED", "WAITING",
                                                       "DISCONNECTED", "CONNECTED"}));
  const cv::Mat photo = ovira::testing::photo_frame(0, {640, 480});
  new_phone->sendBinaryMessage(jpeg_bytes(photo));
  ASSERT_TRUE(pump_until([&] { return frame_count() == 1; }));
}

TEST_F(GatewayTest, StopEndsTheConnectionOnceAndOversizedMessagesAreRefused) {
  const m::PairingSession session = gateway->start("pending");
  auto phone = open_phone(session.token);
  ASSERT_TRUE(pump_until([&] { return gateway->connected() && phone->isValid(); }));
  // A message over 2,000,000 bytes ends that connection, not the gateway.
  phone->sendBinaryMessage(QByteArray(2'100'000, 'x'));
  ASSERT_TRUE(pump_until([&] { return !gateway->connected(); }));
  // The oversized message must not be counted as a received picture.
  EXPECT_EQ(gateway->frames_received(), 0u);

  const m::PairingSession next = gateway->start("pending");
  auto phone2 = open_phone(next.token);
  ASSERT_TRUE(pump_until([&] { return gateway->connected() && phone2->isValid(); }));
  gateway->stop();
  // Checked without pumping, so stop() must have ended the connection by the time it returns. The
  // phone's own socket notices only when this thread processes events, hence the wait below.
  EXPECT_FALSE(gateway->connected());
  pump_until([&] { return phone2->state() == QAbstractSocket::UnconnectedState; }, 5);
  // Each connection gives exactly one DISCONNECTED, whether an oversized message or stop() ended
  // it.
  EXPECT_EQ(seen_statuses(), (std::vector<std::string>{"WAITING", "CONNECTED", "DISCONNECTED",
                                                       "WAITING", "CONNECTED", "DISCONNECTED"}));
  EXPECT_FALSE(gateway->registry().peek());
}

TEST_F(GatewayTest, FrontDoorAnswersOneRequestAndRefusesWhatItWillNotRead) {
  gateway->start("pending");
  const std::string health = R"({"ok":true,"status":"WAITING"})";
  struct Case {
    std::string name, request;
    int status;
    std::string body;  // empty: not checked
  };
  // A body is refused by its announcement, while a Content-Length of 0 passes as no body. The POST
  // row also carries a body yet expects 405, so the method is judged before the body. The 9,000
  // filler bytes exceed the 8,192 of 8 KiB.
  const std::vector<Case> cases = {
      {"plain", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 200, health},
      {"bare line feeds", "GET /health HTTP/1.1\nHost: x\n\n", 200, health},
      {"HTTP/1.0", "GET /health HTTP/1.0\r\n\r\n", 200, health},
      {"empty body announced", "GET /health HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 200, health},
      {"query", "GET /health?x=1 HTTP/1.1\r\n\r\n", 200, health},
      {"body", "GET /health HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 413, ""},
      {"chunked body", "GET /health HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 413,
       ""},
      {"post", "POST /health HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 405, ""},
      {"no version", "GET /health\r\n\r\n", 400, ""},
      {"header without colon", "GET /health HTTP/1.1\r\nnonsense\r\n\r\n", 400, ""},
      {"other version", "GET /health HTTP/2.0\r\n\r\n", 505, ""},
      {"unknown path", "GET /admin HTTP/1.1\r\n\r\n", 404, ""},
      {"nested argument", "GET /pair/a/b HTTP/1.1\r\n\r\n", 404, ""},
      {"head over 8 KiB", "GET /health HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       400, "Request head too large"},
  };
  for (const auto& c : cases) {
    const RawReply r = exchange(c.request);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.text;
    EXPECT_TRUE(r.closed) << c.name << ": one request per connection";
    if (!c.body.empty()) {
      EXPECT_EQ(r.text.substr(r.text.find("\r\n\r\n") + 4), c.body) << c.name;
    }
  }
  // A second request on the same connection is never read.
  const RawReply pipelined = exchange("GET /health HTTP/1.1\r\n\r\nGET /health HTTP/1.1\r\n\r\n");
  EXPECT_EQ(pipelined.status, 200);
  // The search starts at position 1 to skip the first status line at 0, so a hit would be a second
  // reply.
  EXPECT_EQ(pipelined.text.find("HTTP/1.1", 1), std::string::npos) << pipelined.text;
  // A head just under the limit is read.
  const std::string filler(m::MAX_REQUEST_HEAD_BYTES - 200, 'a');
  EXPECT_EQ(exchange("GET /health HTTP/1.1\r\nX-Big: " + filler + "\r\n\r\n").status, 200);
}

// The front door's connection caps, on its own with a long head deadline so
// that idle connections stay while the caps are probed.
TEST(GuardedHttpsServer, ConnectionsAreCappedPerPeerAndInAll) {
  TempDir dir;
  const auto tls_files = ovira::security::ensure_local_tls(dir / "certs", {"127.0.0.1"},
                                                           std::chrono::system_clock::now());
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setLocalCertificate(
      QSslCertificate::fromPath(QString::fromStdString(tls_files.cert.string())).at(0));
  QFile key_file(QString::fromStdString(tls_files.key.string()));
  ASSERT_TRUE(key_file.open(QIODevice::ReadOnly));
  tls.setPrivateKey(QSslKey(key_file.readAll(), QSsl::Rsa));
  tls.setPeerVerifyMode(QSslSocket::VerifyNone);
  // The total is larger than one peer's share, so each cap can be reached without the other: 3
  // connections from one address, 7 from several.
  m::GuardLimits limits;
  limits.per_peer = 3;
  limits.total = 7;
  limits.head_deadline_s = 120;
  // The handler needs the server to send its reply, but the server does not exist until the
  // handler has been passed in. The pointer is captured by reference and set before listen(), so
  // no request can find it null.
  m::GuardedHttpsServer* server = nullptr;
  m::GuardedHttpsServer front(
      tls,
      [&](const m::RequestHead&, QSslSocket* socket) {
        server->reply(socket, m::http_reply(200, "text/plain", "ok"));
      },
      {}, limits);
  server = &front;
  ASSERT_TRUE(front.listen(QHostAddress::LocalHost));

  const auto connect_from = [&](const std::string& source) {
    auto s = std::make_unique<QSslSocket>();
    s->setPeerVerifyMode(QSslSocket::VerifyNone);
    s->bind(QHostAddress(QString::fromStdString(source)));
    s->connectToHostEncrypted("127.0.0.1", front.serverPort());
    // Server and clients both live on this thread, so this wait drives both ends of the handshake.
    // A refused client ends up unconnected instead of encrypted.
    pump_until([&] { return s->isEncrypted() || s->state() == QAbstractSocket::UnconnectedState; });
    return s;
  };
  // True only if the peer got through TLS and received a 200. The socket is destroyed on return,
  // so a served peer does not keep its place.
  const auto served = [&](const std::string& source) {
    auto s = connect_from(source);
    if (!s->isEncrypted()) return false;
    std::string got;
    QObject::connect(s.get(), &QIODevice::readyRead, s.get(),
                     [&] { got += s->readAll().toStdString(); });
    s->write("GET / HTTP/1.1\r\n\r\n");
    pump_until([&] { return s->state() == QAbstractSocket::UnconnectedState; });
    return got.rfind("HTTP/1.1 200", 0) == 0;
  };

  // One peer holds its share of idle connections; the next is closed at once.
  std::vector<std::unique_ptr<QSslSocket>> held;
  for (int i = 0; i < limits.per_peer; ++i) {
    held.push_back(connect_from("127.0.0.1"));
    ASSERT_TRUE(held.back()->isEncrypted()) << i;
  }
  EXPECT_FALSE(connect_from("127.0.0.1")->isEncrypted());
  EXPECT_FALSE(served("127.0.0.1"));
  EXPECT_TRUE(served("127.0.0.2")) << "another peer is served meanwhile";
  // A place given back is free again.
  held.back()->abort();
  held.pop_back();
  // The server learns of the abort only through later events, so the attempt is repeated until the
  // freed place can be used.
  EXPECT_TRUE(pump_until([&] { return served("127.0.0.1"); }, 10));

  // Many peers fill it up to the total; then nobody new gets in.
  for (int i = static_cast<int>(held.size()); i < limits.total; ++i) {
    held.push_back(connect_from("127.0.1." + std::to_string(i + 1)));
    ASSERT_TRUE(held.back()->isEncrypted()) << i;
  }
  pump_until([&] { return front.open_connections() == limits.total; }, 5);
  EXPECT_EQ(front.open_connections(), limits.total);
  EXPECT_FALSE(served("127.0.2.1"));
  // This address holds no connection, so only the total cap can turn it away, and one refused
  // connection must add exactly one to the counter.
  const auto refused_before = front.refused_connections();
  EXPECT_FALSE(served("127.0.2.2"));
  EXPECT_EQ(front.refused_connections(), refused_before + 1);
  for (auto& s : held) s->abort();
  EXPECT_TRUE(pump_until([&] { return front.open_connections() == 0; }, 10));
  EXPECT_TRUE(served("127.0.2.2"));
}

TEST_F(GatewayTest, SlowAndSilentConnectionsAreClosedAtTheDeadline) {
  gateway->start("pending");
  auto silent = tls_client("127.0.0.4");
  auto slow = tls_client("127.0.0.5");
  // The deadline must also cover a peer that connects and sends nothing at all, not even the start
  // of TLS.
  QTcpSocket no_tls;  // never starts its handshake
  no_tls.connectToHost("127.0.0.1", static_cast<quint16>(gateway->port()));
  ASSERT_TRUE(pump_until([&] { return silent->isEncrypted() && slow->isEncrypted(); }));
  const auto opened_at = std::chrono::steady_clock::now();
  slow->write("GET /health HTTP/1.1\r\nX-Slow: ");
  // A byte a second keeps no connection alive past the deadline.
  bool slow_closed = false;
  // Up to 12 rounds of at most a second, each sending one more byte of a header that never ends. A
  // deadline raised beyond about 12 seconds would need more rounds here.
  for (int i = 0; i < 12 && !slow_closed; ++i) {
    slow->write("a");
    slow_closed = pump_until([&] { return slow->state() == QAbstractSocket::UnconnectedState; }, 1);
  }
  EXPECT_TRUE(slow_closed);
  EXPECT_TRUE(pump_until(
      [&] {
        return silent->state() == QAbstractSocket::UnconnectedState &&
               no_tls.state() == QAbstractSocket::UnconnectedState;
      },
      5));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - opened_at).count();
  // The measurement starts after the handshakes while the gateway may count from earlier, so the
  // lower bound allows 2 seconds. It still shows that the connections were not all dropped at
  // once.
  EXPECT_GT(took, m::REQUEST_HEAD_DEADLINE_S - 2.0);
  EXPECT_LT(took, m::REQUEST_HEAD_DEADLINE_S + 5.0);
  EXPECT_EQ(get("/health").status, 200);
}

TEST(GatewayPeers, ThisComputerIsNotAPhoneUnlessAllowed) {
  TempDir dir;
  ovira::security::ensure_local_tls(dir / "certs", {"127.0.0.1"}, std::chrono::system_clock::now());
  m::GatewayOptions o;
  o.bind_host = "127.0.0.1";
  o.cert_dir = dir / "certs";
  o.enable_mdns = false;
  EXPECT_FALSE(o.allow_local_phone) << "refusing is the default";
  m::MobileCameraGateway gateway(o);
  const m::PairingSession session = gateway.start("pending");
  const std::string base = "https://127.0.0.1:" + std::to_string(gateway.port());
  for (const std::string& path : {std::string("/health"), "/pair/" + session.token}) {
    const auto r = run_process("/usr/bin/curl",
                               {"-sS", "-i", "--http1.1", "--max-time", "5", "--cacert",
                                (dir / "certs" / "mobile.crt").string(), base + path},
                               {}, 10);
    // The connection must end without any HTTP reply, not even an error status, so there is no
    // status line in the output.
    EXPECT_EQ(r.out.find("HTTP/1.1"), std::string::npos) << path << ": " << r.out;
  }
  QWebSocket ws;
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  // With verification off, a failure to connect cannot come from the certificate and must be the
  // refusal under test.
  tls.setPeerVerifyMode(QSslSocket::VerifyNone);
  ws.setSslConfiguration(tls);
  ws.open(QUrl(QString::fromStdString("wss://127.0.0.1:" + std::to_string(gateway.port()) + "/ws/" +
                                      session.token)));
  pump_until([&] { return ws.state() == QAbstractSocket::UnconnectedState; }, 10);
  EXPECT_FALSE(gateway.connected());
  ASSERT_TRUE(gateway.registry().peek());
  // The token itself was valid, so finding it unused shows that the peer was turned away before
  // the token was consumed.
  EXPECT_FALSE(gateway.registry().peek()->used);
}

TEST_F(GatewayTest, GuessingTokensRetiresThePairing) {
  const m::PairingSession session = gateway->start("pending");
  // Makes one try fewer than the limit, with wrong tokens on even rounds and wrong manual codes on
  // odd ones, because both count against the same session. The upgrade headers matter for /ws/,
  // where a plain GET would get 426 and not a refusal of the token.
  for (int i = 0; i + 1 < m::MAX_FAILED_TRIES; ++i) {
    const std::string guess = i % 2 ? "/manual/ZZZZZZZZ" : "/ws/" + std::string(32, 'x');
    EXPECT_EQ(get(guess, true).status, 403) << i;
  }
  // Still one try left: the right code still works.
  EXPECT_EQ(get("/manual/" + m::manual_code_of(session.token)).status, 302);
  // The right code just before did not reset the count, so this wrong one is the last allowed. It
  // still gets the usual answer, and the effect shows on the next request, where even the right
  // token fails.
  EXPECT_EQ(get("/manual/ZZZZZZZZ").body, "Invalid pairing code");
  EXPECT_EQ(get("/ws/" + session.token, true).body, "No pairing token is active");
  EXPECT_FALSE(gateway->registry().peek());
}
