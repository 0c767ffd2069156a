#include "app/mobile/mobile_gateway.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/config/paths.h"
#include "app/config/settings.h"
#include "app/core/time_utils.h"
#include "app/logging/log.h"
#include "app/mobile/addresses.h"
#include "app/mobile/mdns.h"
#include "app/mobile/phone_frames.h"
#include "app/mobile/qr_image.h"
#include "app/security/local_tls.h"

namespace ovira::mobile {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<logging::Logger> log() {
  return logging::get_logger("mobile.gateway");
}

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

std::string html_escape(const std::string& s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void replace_all(std::string& text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

bool is_wildcard(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::";
}

bool is_loopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// Hosts a phone can reach the listening socket by. A gateway bound to one
// address is reachable only there, so its addresses name only that host.
std::vector<std::string> reachable_hosts(const GatewayOptions& o) {
  if (is_loopback(o.bind_host)) return {"127.0.0.1"};
  if (!is_wildcard(o.bind_host)) return {o.bind_host};
  std::vector<std::string> hosts = pairing_hosts(o.public_host, local_ip_addresses());
  if (hosts.empty()) hosts = local_ip_addresses();
  if (hosts.empty()) hosts = {"127.0.0.1"};
  return hosts;
}

}  // namespace

GatewayOptions GatewayOptions::from_settings() {
  GatewayOptions o;
  try {
    const auto s = config::get_settings();
    o.bind_host = s->mobile_bind_host;
    o.port = static_cast<int>(s->mobile_port);
    o.public_host = s->mobile_public_host;
    o.token_ttl_seconds = static_cast<double>(s->pairing_token_ttl_seconds);
    o.enable_mdns = s->enable_mdns;
  } catch (const std::exception& e) {
    log()->warning("Phone camera settings unreadable, using defaults: {}", e.what());
  }
  return o;
}

fs::path default_static_dir() {
  const fs::path installed = config::bundle_dir() / "app" / "mobile" / "static";
  std::error_code ec;
  if (config::is_packaged() || fs::is_regular_file(installed / PAIR_PAGE_NAME, ec))
    return installed;
  return config::install_dir() / "src" / "app" / "mobile" / "static";
}

// ---------------------------------------------------------------------------
// The server thread: HTTPS routes, the WebSocket of the paired phone.

class MobileCameraGateway::Server {
 public:
  Server(MobileCameraGateway& gateway, std::vector<std::string> tls_names)
      : gateway_(gateway), tls_names_(std::move(tls_names)) {}

  ~Server() { shutdown(); }

  // Starts the thread and waits (at most 2.5 s) until it listens or fails.
  void launch() {
    thread_.reset(QThread::create([this] { run(); }));
    thread_->setObjectName("mobile-gateway");
    thread_->start();
    for (int i = 0; i < PORT_WAIT_CHECKS; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (listening_ || !failure_.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(PORT_WAIT_STEP_S));
    }
  }

  std::string failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

  // Closes the phone's connection and the server on their thread, then ends
  // the thread; waits at most STOP_WAIT_S for a clean end.
  void shutdown() {
    if (!thread_) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (context_) {
        QMetaObject::invokeMethod(
            context_, [this] { end_on_thread(); }, Qt::QueuedConnection);
      }
    }
    const auto wait_ms = static_cast<unsigned long>(STOP_WAIT_S * 1000);
    if (!thread_->wait(QDeadlineTimer(wait_ms))) {
      log()->warning("Mobile gateway did not stop within {} s; stopping its loop", STOP_WAIT_S);
      thread_->quit();
      thread_->wait();
    }
    thread_.reset();
  }

 private:
  struct Expected {
    QHostAddress address;
    quint16 port = 0;
    QString path;
  };

  void run() {
    QHttpServer http;
    QObject context;
    if (!set_up(http)) return;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      context_ = &context;
    }
    QEventLoop loop;
    loop.exec();
    {
      std::lock_guard lock(mutex_);
      context_ = nullptr;
    }
    close_phone();
  }

  bool set_up(QHttpServer& http) {
    try {
      const security::LocalTls tls =
          gateway_.options_.cert_dir
              ? security::ensure_local_tls(*gateway_.options_.cert_dir, tls_names_,
                                           std::chrono::system_clock::now())
              : security::ensure_local_tls(tls_names_);
      const auto read = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return QByteArray::fromStdString(std::string(std::istreambuf_iterator<char>(in), {}));
      };
      const QSslCertificate cert(read(tls.cert), QSsl::Pem);
      const QSslKey key(read(tls.key), QSsl::Rsa, QSsl::Pem);
      if (cert.isNull() || key.isNull()) throw std::runtime_error("cannot load the certificate");
      {
        std::lock_guard lock(gateway_.mutex_);
        gateway_.fingerprint_ = security::certificate_sha256_fingerprint(tls.cert);
        gateway_.key_pin_ = security::certificate_spki_sha256_base64(tls.cert);
      }
      http.sslSetup(cert, key);
      add_routes(http);
      const std::string bind =
          gateway_.options_.bind_host.empty() ? "0.0.0.0" : gateway_.options_.bind_host;
      const QHostAddress address(qs(bind == "localhost" ? "127.0.0.1" : bind));
      if (address.isNull()) throw std::runtime_error("not an address to listen on: " + bind);
      const quint16 port = http.listen(address, static_cast<quint16>(gateway_.options_.port));
      if (port == 0) {
        throw std::runtime_error("cannot listen on " + bind + ":" +
                                 std::to_string(gateway_.options_.port));
      }
      gateway_.port_ = port;
      log()->info("Mobile gateway listening on https://{}:{}", bind, port);
      gateway_.server_listening();
      std::lock_guard lock(mutex_);
      listening_ = true;
      return true;
    } catch (const std::exception& e) {
      log()->error("Mobile gateway could not start: {}", e.what());
      std::lock_guard lock(mutex_);
      failure_ = e.what();
      return false;
    }
  }

  void add_routes(QHttpServer& http) {
    using Method = QHttpServerRequest::Method;
    using Status = QHttpServerResponder::StatusCode;
    http.route("/health", Method::Get, [this] {
      QJsonObject body;
      body["ok"] = true;
      body["status"] = qs(gateway_.status());
      return QHttpServerResponse(body);
    });
    http.route("/pair/<arg>", Method::Get, [this](const QString& token) {
      // Only a token of the generated shape goes into the page.
      if (!is_token_shape(token.toStdString())) return QHttpServerResponse(Status::NotFound);
      return page_for(token.toStdString());
    });
    http.route("/manual/<arg>", Method::Get, [this](const QString& code) {
      const auto token = gateway_.registry_.token_for_manual_code(code.toStdString());
      if (!token) {
        return QHttpServerResponse("text/plain", MANUAL_CODE_INVALID, Status::Forbidden);
      }
      QHttpServerResponse redirect(Status::Found);
      redirect.setHeader("Location", QByteArray::fromStdString("/pair/" + *token));
      redirect.setHeader("Cache-Control", "no-store");
      return redirect;
    });
    http.route("/ws/<arg>", Method::Get,
               [this](const QString& token, const QHttpServerRequest& request,
                      QHttpServerResponder&& responder) {
                 ws_request(token, request, std::move(responder));
               });
    QObject::connect(&http, &QAbstractHttpServer::newWebSocketConnection, &http,
                     [this, &http] { take_sockets(http); });
  }

  QHttpServerResponse page_for(const std::string& token) {
    const fs::path file =
        (gateway_.options_.static_dir ? *gateway_.options_.static_dir : default_static_dir()) /
        PAIR_PAGE_NAME;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      log()->error("Phone page missing: {}", file.string());
      return QHttpServerResponse(QHttpServerResponder::StatusCode::InternalServerError);
    }
    std::string html(std::istreambuf_iterator<char>(in), {});
    replace_all(html, "{{TOKEN}}", html_escape(token));
    replace_all(html, "{{FINGERPRINT}}", html_escape(gateway_.certificate_fingerprint()));
    QHttpServerResponse response("text/html; charset=utf-8", QByteArray::fromStdString(html));
    // The page carries the token: never keep it in a cache.
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("Referrer-Policy", "no-referrer");
    return response;
  }

  // A token opens a WebSocket only on a real upgrade request; answering
  // nothing lets the server complete the upgrade.
  void ws_request(const QString& token, const QHttpServerRequest& request,
                  QHttpServerResponder&& responder) {
    using Status = QHttpServerResponder::StatusCode;
    const bool upgrade = request.value("Upgrade").compare("websocket", Qt::CaseInsensitive) == 0;
    if (!upgrade) {
      responder.write("WebSocket upgrade required", "text/plain", Status::UpgradeRequired);
      return;
    }
    QTcpSocket* socket = responder.socket();
    const std::string client = socket ? socket->peerAddress().toString().toStdString() : "";
    const std::string failure = gateway_.registry_.consume(token.toStdString(), client);
    if (!failure.empty()) {
      responder.write(QByteArray::fromStdString(failure), "text/plain", Status::Forbidden);
      return;
    }
    expected_ = Expected{socket->peerAddress(), socket->peerPort(), "/ws/" + token};
  }

  // Qt hands over every upgraded socket, also those whose request was
  // refused above: only the one the token was just consumed for is kept.
  void take_sockets(QHttpServer& http) {
    while (http.hasPendingWebSocketConnections()) {
      std::unique_ptr<QWebSocket> ws = http.nextPendingWebSocketConnection();
      if (!ws) continue;
      const bool ours = expected_ && ws->peerAddress() == expected_->address &&
                        ws->peerPort() == expected_->port &&
                        ws->requestUrl().path() == expected_->path;
      if (!ours) {
        // Closed, not aborted: the refusal written before must still reach
        // the client. Nothing it sends is ever read.
        QWebSocket* refused = ws.release();
        QObject::connect(refused, &QWebSocket::disconnected, refused, &QObject::deleteLater);
        refused->close(QWebSocketProtocol::CloseCodePolicyViolated);
        QTimer::singleShot(2000, refused, [refused] { refused->abort(); });
        continue;
      }
      expected_.reset();
      adopt(std::move(ws));
    }
  }

  void adopt(std::unique_ptr<QWebSocket> ws) {
    if (phone_) {
      // A newer pairing replaces the old phone; its end is not news.
      QWebSocket* old = phone_;
      phone_ = nullptr;
      old->disconnect();
      old->abort();
      old->deleteLater();
    }
    QWebSocket* socket = ws.release();
    phone_ = socket;
    gate_ = FrameRateGate{};
    socket->setMaxAllowedIncomingMessageSize(MAX_MESSAGE_BYTES);
    socket->setMaxAllowedIncomingFrameSize(MAX_MESSAGE_BYTES);
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket,
                     [this](const QByteArray& message) { on_message(message); });
    QObject::connect(socket, &QWebSocket::disconnected, socket, [this, socket] {
      if (phone_ != socket) return;
      close_phone();
    });
    gateway_.connected_ = true;
    gateway_.set_status(STATUS_CONNECTED);
    log()->info("Secondary camera connected");
  }

  void on_message(const QByteArray& message) {
    const double now = core::monotonic_seconds();
    FrameVerdict verdict = FrameVerdict::OK;
    const cv::Mat frame = decode_phone_frame(
        std::string_view(message.constData(), static_cast<std::size_t>(message.size())), now, gate_,
        &verdict);
    if (frame.empty()) {
      ++gateway_.frames_dropped_;
      return;
    }
    gateway_.deliver_frame(frame, now);
  }

  // Ends the phone's connection once: status DISCONNECTED.
  void close_phone() {
    QWebSocket* socket = phone_;
    if (!socket) return;
    phone_ = nullptr;
    socket->disconnect();
    socket->abort();
    socket->deleteLater();
    gateway_.connected_ = false;
    gateway_.set_status(STATUS_DISCONNECTED);
    log()->info("Secondary camera disconnected");
  }

  void end_on_thread() {
    close_phone();
    QThread::currentThread()->quit();
  }

  MobileCameraGateway& gateway_;
  std::vector<std::string> tls_names_;
  std::unique_ptr<QThread> thread_;
  mutable std::mutex mutex_;
  QObject* context_ = nullptr;  // lives on the server thread while it runs
  bool listening_ = false;
  bool stopping_ = false;
  std::string failure_;
  // Server-thread state.
  std::optional<Expected> expected_;
  QWebSocket* phone_ = nullptr;
  FrameRateGate gate_;
};

// ---------------------------------------------------------------------------

MobileCameraGateway::MobileCameraGateway(GatewayOptions options)
    : options_(std::move(options)),
      registry_(options_.token_ttl_seconds, options_.wall_clock),
      announcer_(std::make_unique<MdnsAnnouncer>()) {}

MobileCameraGateway::~MobileCameraGateway() {
  stop();
}

void MobileCameraGateway::set_callbacks(FrameCallback on_frame, StatusCallback on_status) {
  std::lock_guard calls(callback_mutex_);
  on_frame_ = std::move(on_frame);
  on_status_ = std::move(on_status);
}

PairingSession MobileCameraGateway::start(const std::string& attempt_uuid) {
  std::lock_guard life(lifecycle_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (stopped_) throw std::runtime_error("The phone camera gateway was stopped");
  }
  const PairingSession session = registry_.issue(attempt_uuid);
  {
    std::lock_guard lock(mutex_);
    manual_code_ = manual_code_of(session.token);
    token_ = session.token;
  }
  if (!server_) {
    std::vector<std::string> names = reachable_hosts(options_);
    if (options_.enable_mdns) {
      if (std::string h = mdns_host_name(); !h.empty()) names.push_back(h);
    }
    server_ = std::make_unique<Server>(*this, std::move(names));
    server_->launch();
    if (const std::string failure = server_->failure(); !failure.empty()) {
      server_.reset();  // the next start tries again
      registry_.invalidate();
      throw std::runtime_error("The phone camera could not start: " + failure);
    }
  }
  build_urls();
  set_status(STATUS_WAITING);
  announce();
  // The token (and its first characters, the manual code) lets a phone in:
  // the log names the addresses without it.
  log()->info("Mobile pairing ready on {}", [&] {
    std::string all;
    for (std::string u : pairing_urls()) {
      if (const auto at = u.rfind("/pair/"); at != std::string::npos)
        u = u.substr(0, at) + "/pair/***";
      all += (all.empty() ? "" : ", ") + u;
    }
    return all;
  }());
  return session;
}

void MobileCameraGateway::build_urls() {
  const std::vector<std::string> hosts = reachable_hosts(options_);
  std::lock_guard lock(mutex_);
  pairing_urls_.clear();
  for (const auto& h : hosts) {
    const std::string host = h.find(':') != std::string::npos ? "[" + h + "]" : h;
    pairing_urls_.push_back("https://" + host + ":" + std::to_string(port_.load()) + "/pair/" +
                            token_);
  }
  if (!mdns_url_host_.empty()) {
    const std::string url =
        "https://" + mdns_url_host_ + ":" + std::to_string(port_.load()) + "/pair/" + token_;
    if (std::find(pairing_urls_.begin(), pairing_urls_.end(), url) == pairing_urls_.end())
      pairing_urls_.push_back(url);
  }
}

void MobileCameraGateway::server_listening() {
  // The port came after start() stopped waiting: the addresses get it now.
  bool rebuild = false;
  {
    std::lock_guard lock(mutex_);
    rebuild = !token_.empty() && !pairing_urls_.empty();
  }
  if (rebuild) build_urls();
}

void MobileCameraGateway::announce() {
  if (!options_.enable_mdns || port_ == 0) return;
  const std::string failure = announcer_->announce(mdns_instance_name(), port_, "/pair");
  if (!failure.empty()) {
    log()->info("mDNS not available: {}", failure);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    mdns_url_host_ = mdns_host_name();
  }
  build_urls();
}

void MobileCameraGateway::stop() {
  std::lock_guard life(lifecycle_mutex_);
  registry_.invalidate();
  announcer_->withdraw();
  {
    std::lock_guard lock(mutex_);
    mdns_url_host_.clear();
  }
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (server_) {
    server_->shutdown();
    server_.reset();
  }
  connected_ = false;
}

void MobileCameraGateway::set_status(const std::string& status) {
  {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  std::lock_guard calls(callback_mutex_);
  if (!on_status_) return;
  try {
    on_status_(status);
  } catch (const std::exception& e) {
    log()->exception("Phone status callback failed", e, logging::Level::WARNING);
  }
}

void MobileCameraGateway::deliver_frame(const cv::Mat& frame, double received_at) {
  {
    std::lock_guard lock(mutex_);
    last_frame_ = frame;
    last_frame_at_ = received_at;
  }
  ++frames_received_;
  std::lock_guard calls(callback_mutex_);
  if (!on_frame_) return;
  try {
    on_frame_(frame, received_at);
  } catch (const std::exception& e) {
    log()->exception("Phone frame callback failed", e, logging::Level::WARNING);
  }
}

std::string MobileCameraGateway::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool MobileCameraGateway::connected() const {
  return connected_;
}

cv::Mat MobileCameraGateway::last_frame() const {
  std::lock_guard lock(mutex_);
  return last_frame_;
}

std::optional<double> MobileCameraGateway::last_frame_at() const {
  std::lock_guard lock(mutex_);
  return last_frame_at_;
}

std::uint64_t MobileCameraGateway::frames_received() const {
  return frames_received_;
}
std::uint64_t MobileCameraGateway::frames_dropped() const {
  return frames_dropped_;
}

std::vector<std::string> MobileCameraGateway::pairing_urls() const {
  std::lock_guard lock(mutex_);
  return pairing_urls_;
}

std::string MobileCameraGateway::manual_code() const {
  std::lock_guard lock(mutex_);
  return manual_code_;
}

int MobileCameraGateway::port() const {
  return port_;
}

std::string MobileCameraGateway::certificate_fingerprint() const {
  std::lock_guard lock(mutex_);
  return fingerprint_;
}

std::string MobileCameraGateway::certificate_key_pin() const {
  std::lock_guard lock(mutex_);
  return key_pin_;
}

PairingRegistry& MobileCameraGateway::registry() {
  return registry_;
}

cv::Mat MobileCameraGateway::make_qr_image() const {
  const auto urls = pairing_urls();
  return make_qr_picture(urls.empty() ? std::string("https://127.0.0.1/pair/invalid") : urls[0]);
}

}  // namespace ovira::mobile
