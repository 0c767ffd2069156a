// A stranger floods the real gateway over loopback TLS while a student's
// phone (headless Chromium with a fake camera) waits to pair: the gateway's
// memory and file handles stay bounded, /health keeps answering, and the
// phone pairs and streams all the same.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/mobile/connection_guard.h"
#include "app/mobile/mobile_gateway.h"
#include "app/security/local_tls.h"
#include "support/test_support.h"

namespace m = ovira::mobile;
namespace fs = std::filesystem;
using ovira::testing::ChildProcess;
using ovira::testing::read_lines;
using ovira::testing::TempDir;
using ovira::testing::wait_until;

namespace {

const std::string STRANGER = std::string(OVIRA_TEST_SOURCE_DIR) + "/tests/mobile/flood/stranger.py";
const std::string CHROMIUM = "/usr/lib/chromium/chromium";
// A common desktop default; the unguarded server ran out of it at ~1,100
// half-sent requests.
constexpr rlim_t FILE_LIMIT = 1024;

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return static_cast<double>(pages_resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

int open_files() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::vector<nlohmann::json> json_lines(const fs::path& file) {
  std::vector<nlohmann::json> out;
  for (const auto& line : read_lines(file)) {
    try {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    } catch (const std::exception&) {
      // a line still being written
    }
  }
  return out;
}

std::optional<nlohmann::json> phase(const fs::path& file, const std::string& name) {
  for (const auto& l : json_lines(file))
    if (l.value("phase", "") == name) return l;
  return std::nullopt;
}

// Lowers the soft limit on open files for the test's span.
class FileLimit {
 public:
  explicit FileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~FileLimit() { restore(); }
  void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  rlim_t current() const {
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur;
  }

 private:
  rlimit saved_{};
};

}  // namespace

TEST(GatewayUnderFlood, StrangerCannotTakeItDownAndThePhoneStillPairs) {
  ASSERT_TRUE(fs::exists(CHROMIUM)) << "chromium is missing: run scripts/install-deps.sh";
  TempDir dir;
  ovira::security::ensure_local_tls(dir / "certs", {"127.0.0.1"}, std::chrono::system_clock::now());
  m::GatewayOptions o;
  o.bind_host = "127.0.0.1";
  o.cert_dir = dir / "certs";
  o.enable_mdns = false;
  o.allow_local_phone = true;  // the phone's browser runs on this machine
  m::MobileCameraGateway gateway(o);
  std::atomic<int> frames{0};
  gateway.set_callbacks([&](const cv::Mat&, double) { ++frames; }, {});
  const m::PairingSession session = gateway.start("pending");
  ASSERT_GT(gateway.port(), 0);
  const std::string port = std::to_string(gateway.port());

  // /health over a fresh TLS connection from this process, timed from the
  // connection attempt to the whole answer.
  const auto health = [&]() -> std::pair<bool, double> {
    const auto t0 = std::chrono::steady_clock::now();
    QSslSocket client;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(
        QSslCertificate::fromPath(QString::fromStdString((dir / "certs" / "mobile.crt").string())));
    client.setSslConfiguration(tls);
    client.connectToHostEncrypted("127.0.0.1", static_cast<quint16>(gateway.port()));
    std::string reply;
    QObject::connect(&client, &QSslSocket::encrypted, &client,
                     [&] { client.write("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); });
    QObject::connect(&client, &QIODevice::readyRead, &client,
                     [&] { reply += client.readAll().toStdString(); });
    QEventLoop wait;
    QObject::connect(&client, &QAbstractSocket::disconnected, &wait, &QEventLoop::quit);
    QObject::connect(&client, &QAbstractSocket::errorOccurred, &wait, &QEventLoop::quit);
    QTimer::singleShot(5000, &wait, &QEventLoop::quit);
    if (client.state() != QAbstractSocket::UnconnectedState) wait.exec();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const bool ok = reply.rfind("HTTP/1.1 200", 0) == 0 &&
                    reply.find(R"({"ok":true,"status":"WAITING"})") != std::string::npos;
    return {ok, s};
  };
  ASSERT_TRUE(health().first);  // warm: certificate loaded, first handshake done

  FileLimit limit(FILE_LIMIT);
  const double rss_before = resident_mb();
  const int files_before = open_files();
  double rss_peak = rss_before;
  int files_peak = files_before;
  double health_worst = 0.0;
  int health_failures = 0;
  const auto sample = [&] {
    rss_peak = std::max(rss_peak, resident_mb());
    files_peak = std::max(files_peak, open_files());
  };

  // The stranger comes from two other loopback addresses: this host's
  // /health requests and the phone's browser are other peers.
  ChildProcess stranger("/usr/bin/python3",
                        {STRANGER, "127.0.0.1", port, "127.0.0.2", "127.0.0.3", "1100", "300"}, {},
                        dir / "stranger.out", dir / "stranger.err");
  const auto flood_until = [&](const std::function<bool()>& done, double timeout_s) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    int round = 0;
    while (!done() && std::chrono::steady_clock::now() < end) {
      sample();
      if (++round % 5 == 0) {
        const auto [ok, seconds] = health();
        health_failures += ok ? 0 : 1;
        health_worst = std::max(health_worst, seconds);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  };
  ASSERT_TRUE(flood_until(
      [&] { return phase(dir / "stranger.out", "header") && phase(dir / "stranger.out", "held"); },
      180))
      << ovira::testing::read_text(dir / "stranger.err");
  // Pressing on with half-sent requests for a few deadlines more.
  flood_until([] { return false; }, 12);
  sample();

  const auto held = *phase(dir / "stranger.out", "held");
  const auto header = *phase(dir / "stranger.out", "header");
  const double rss_growth = rss_peak - rss_before;
  std::printf(
      "flood: %d half-sent TLS requests (%d got past the accept), a %lld-byte header %s; "
      "resident memory %.1f -> %.1f MB (+%.1f MB); open files %d -> peak %d (limit %llu); "
      "/health worst %.3f s, %d failed\n",
      held["attempted"].get<int>(), held["established"].get<int>(), header["sent"].get<long long>(),
      header["outcome"].get<std::string>().c_str(), rss_before, rss_peak, rss_growth, files_before,
      files_peak, static_cast<unsigned long long>(limit.current()), health_worst, health_failures);

  EXPECT_LE(held["established"].get<int>(), m::MAX_CONNECTIONS_PER_PEER);
  // The endless head is cut off far short of its 300 MB (what is in flight
  // in the kernel's buffers is all it got out).
  EXPECT_EQ(header["outcome"], "cut_off");
  EXPECT_LT(header["sent"].get<long long>(), 64LL * 1024 * 1024);
  EXPECT_LT(rss_growth, 50.0);
  EXPECT_LT(files_peak, static_cast<int>(FILE_LIMIT));
  EXPECT_LE(files_peak - files_before, m::MAX_CONNECTIONS + 8);
  EXPECT_EQ(health_failures, 0);
  EXPECT_LT(health_worst, 1.0);

  // The student's phone pairs while the stranger keeps pressing.
  limit.restore();
  fs::create_directories(dir / "profile");
  const std::string url = gateway.pairing_urls().at(0);
  ASSERT_EQ(url.rfind("https://127.0.0.1:" + port + "/pair/" + session.token, 0), 0u);
  const auto launched = std::chrono::steady_clock::now();
  ChildProcess phone(
      CHROMIUM,
      {"--headless=new", "--no-sandbox", "--disable-gpu", "--use-fake-device-for-media-stream",
       "--use-fake-ui-for-media-stream",
       "--ignore-certificate-errors-spki-list=" + gateway.certificate_key_pin(),
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--no-first-run", "--log-level=3", "--user-data-dir=" + (dir / "profile").string(), url},
      {}, dir / "chromium.out", dir / "chromium.err");
  ASSERT_TRUE(wait_until([&] { return gateway.connected(); }, 90))
      << ovira::testing::read_text(dir / "chromium.err");
  const double paired_after =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - launched).count();
  ASSERT_TRUE(wait_until([&] { return frames >= 5; }, 60));
  const double streaming_after =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - launched).count();
  std::printf("flood: the phone paired %.1f s after its browser started, 5 pictures after %.1f s\n",
              paired_after, streaming_after);
  EXPECT_EQ(gateway.status(), "CONNECTED");
  EXPECT_GE(gateway.last_frame().cols, 640);
  stranger.send_signal(SIGKILL);
  phone.send_signal(SIGKILL);
  ASSERT_TRUE(phone.wait(20));
  gateway.stop();
}
