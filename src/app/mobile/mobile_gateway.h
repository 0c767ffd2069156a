#pragma once

// The phone as a second camera. The client serves a small HTTPS page on the
// local network; the student scans a QR code, the phone's browser opens the
// page, asks for the camera and streams JPEG pictures back over a secure
// WebSocket. Nothing goes through the internet, and nothing on the network
// gets in without the current single-use pairing token. Strangers on the
// network are kept from harm by the front door in connection_guard.h: few
// connections, short request heads, quick deadlines, before anything else.
//
// Threads: start() runs on the window thread; stop() may run on any thread
// (a proctoring session is stopped on a worker so the window stays live),
// and the two never overlap. The server, the
// WebSocket and both callbacks run on the gateway's own thread
// "mobile-gateway"; callbacks must be thread-safe and quick (note the
// arrival, hand the picture to a non-blocking queue). The read-only accessors
// may be called from any thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/mobile/pairing.h"

namespace ovira::mobile {

class MdnsAnnouncer;

inline constexpr const char* STATUS_WAITING = "WAITING";
inline constexpr const char* STATUS_CONNECTED = "CONNECTED";
inline constexpr const char* STATUS_DISCONNECTED = "DISCONNECTED";

inline constexpr const char* PAIR_PAGE_NAME = "pair.html";
inline constexpr const char* MANUAL_CODE_INVALID = "Invalid pairing code";
// How long start() waits for the server's port, and stop() for its shutdown.
inline constexpr int PORT_WAIT_CHECKS = 50;
inline constexpr double PORT_WAIT_STEP_S = 0.05;
inline constexpr double STOP_WAIT_S = 2.0;

// A picture from the phone: decoded 8-bit blue-green-red, shared and never
// changed after it is handed out (copy it before drawing on it).
// `received_at` is monotonic seconds (core::monotonic_seconds) at arrival.
using FrameCallback = std::function<void(const cv::Mat& frame, double received_at)>;
// "WAITING", "CONNECTED" or "DISCONNECTED".
using StatusCallback = std::function<void(const std::string& status)>;

struct GatewayOptions {
  std::string bind_host = "0.0.0.0";
  int port = 0;  // 0: the system picks a free port
  std::string public_host;
  double token_ttl_seconds = 180.0;
  bool enable_mdns = true;
  // Whether this computer's own addresses may connect. Off for students: a
  // program on the exam computer is not a phone. Tests that run the phone's
  // browser on the same machine turn it on (environment variable
  // MOBILE_ALLOW_LOCAL_PHONE=1 for from_settings()).
  bool allow_local_phone = false;
  // Certificate folder; none: "certs" under the user data folder.
  std::optional<std::filesystem::path> cert_dir;
  // Folder holding pair.html; none: the installed or source copy.
  std::optional<std::filesystem::path> static_dir;
  // Wall clock for token lifetimes (seconds since the epoch); none: the system's.
  PairingRegistry::WallClock wall_clock;

  // From the settings mobile_bind_host, mobile_port, mobile_public_host,
  // pairing_token_ttl_seconds and enable_mdns; defaults when they cannot be read.
  static GatewayOptions from_settings();
};

// Where the gateway listens and which hosts its pairing links name. A
// specific or loopback bind host is used as it is; the wildcard ("0.0.0.0",
// "::" or empty) means the first IP address among the pairing hosts (a
// public host name set before it stays first in the links), 127.0.0.1 when
// there is none.
struct GatewayEndpoint {
  std::string listen_host;
  std::vector<std::string> link_hosts;
};
GatewayEndpoint gateway_endpoint(const GatewayOptions& options,
                                 const std::vector<std::string>& local_addresses);

// Folder of the phone page: <install>/app/mobile/static in an installed
// program, src/app/mobile/static in a development run.
std::filesystem::path default_static_dir();

class MobileCameraGateway {
 public:
  explicit MobileCameraGateway(GatewayOptions options = GatewayOptions::from_settings());
  ~MobileCameraGateway();  // stop()
  MobileCameraGateway(const MobileCameraGateway&) = delete;
  MobileCameraGateway& operator=(const MobileCameraGateway&) = delete;

  // Either may be empty. Safe to call at any time.
  void set_callbacks(FrameCallback on_frame, StatusCallback on_status);

  // Issues a fresh token for the attempt ("pending" before it exists; the
  // previous token stops working), starts the server on first use, builds
  // the pairing addresses, reports "WAITING" and announces over mDNS. Throws
  // std::runtime_error when the gateway was stopped or its server could not
  // start (no certificate, port taken): the phone camera is unavailable.
  PairingSession start(const std::string& attempt_uuid);
  // Invalidates the token, withdraws the announcement, closes the phone's
  // connection ("DISCONNECTED" when one was open) and shuts the server down,
  // waiting at most 2 s. A stopped gateway is not restarted.
  void stop();

  std::string status() const;
  bool connected() const;
  // Newest decoded picture (empty before the first), kept after a disconnect.
  cv::Mat last_frame() const;
  // Monotonic seconds of the newest picture; none before the first.
  std::optional<double> last_frame_at() const;
  // Pictures decoded and handed on since the gateway was made.
  std::uint64_t frames_received() const;
  // Messages dropped unread: not a JPEG, too large, too many scans, or sent
  // too fast.
  std::uint64_t frames_dropped() const;
  // Pairing addresses, best first (empty before start()).
  std::vector<std::string> pairing_urls() const;
  std::string manual_code() const;
  int port() const;  // 0 until the server listens
  // SHA-256 fingerprint of the page's certificate, as certificate viewers
  // show it (the student compares it with the certificate details in the
  // phone's browser); empty before start().
  std::string certificate_fingerprint() const;
  // Base64 SHA-256 of the certificate's public key (for pinning in tools).
  std::string certificate_key_pin() const;
  PairingRegistry& registry();

  // QR picture of the first pairing address (or https://127.0.0.1/pair/invalid).
  cv::Mat make_qr_image() const;

  class Server;  // the server thread's side (internal)

 private:
  void set_status(const std::string& status);
  void deliver_frame(const cv::Mat& frame, double received_at);
  void build_urls();
  void server_listening();
  void announce();
  void withdraw_announcement();

  GatewayOptions options_;
  PairingRegistry registry_;
  std::unique_ptr<MdnsAnnouncer> announcer_;
  std::unique_ptr<Server> server_;
  std::mutex lifecycle_mutex_;  // one start() or stop() at a time: server_
  // Guards announcer_: announced on start(), withdrawn by the server thread
  // when the phone connects.
  std::mutex announce_mutex_;
  mutable std::mutex mutex_;  // guards the fields below and the callbacks
  FrameCallback on_frame_;
  StatusCallback on_status_;
  std::string status_ = STATUS_WAITING;
  cv::Mat last_frame_;
  std::optional<double> last_frame_at_;
  std::vector<std::string> pairing_urls_;
  std::vector<std::string> link_hosts_;  // fixed when the server starts
  std::string token_;
  std::string mdns_url_host_;  // set while the mDNS announcement stands
  std::string manual_code_;
  std::string fingerprint_;
  std::string key_pin_;
  std::atomic<bool> connected_{false};
  std::atomic<int> port_{0};
  std::atomic<std::uint64_t> frames_received_{0};
  std::atomic<std::uint64_t> frames_dropped_{0};
  bool stopped_ = false;
  std::mutex callback_mutex_;  // one callback at a time, in order
};

}  // namespace ovira::mobile
