/*
 * Pairs a phone over HTTPS and turns its WebSocket messages into camera frames for the rest of the
 * program. start() issues a token, brings up the server thread if none runs and builds the links.
 * On that thread a guarded listener routes each request; one under /ws/ presents the token, and
 * its socket goes to a WebSocket server whose messages are decoded and passed to the frame
 * callback. The server thread writes status, links and the last frame into the gateway under the
 * gateway's mutex, while callbacks run under a lock of their own.
 */
#include "app/mobile/mobile_gateway.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QThread>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/config/paths.h"
#include "app/config/settings.h"
#include "app/core/time_utils.h"
#include "app/logging/log.h"
#include "app/mobile/addresses.h"
#include "app/mobile/connection_guard.h"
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

// Escapes in one pass over the input, so the ampersand of an entity just written is not escaped
// again. Both kinds of quotes are covered, so the result can also stand inside an attribute value.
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

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty: find() would match at each new position and the
// loop would not end.
void replace_all(std::string& text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// An unset (empty) host counts as a wildcard, which sends gateway_endpoint() on to pick one
// concrete address.
bool is_wildcard(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::";
}

bool is_loopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// Parses without resolving, so a name such as "exam.local" gives false even if it could be looked
// up.
bool is_ip_address(const std::string& host) {
  return !QHostAddress(qs(host)).isNull();
}

}  // namespace

// The gateway listens on one address, the one its pairing links name, not
// on every interface: a network the student did not pair over (a second
// adapter, a VPN) never sees the port.
GatewayEndpoint gateway_endpoint(const GatewayOptions& o,
                                 const std::vector<std::string>& local_addresses) {
  if (is_loopback(o.bind_host)) return {"127.0.0.1", {"127.0.0.1"}};
  // A host given explicitly is used as it stands. If it is a name and not an address, set_up()
  // rejects it and the start fails with that reason.
  if (!is_wildcard(o.bind_host)) return {o.bind_host, {o.bind_host}};
  // Names the operator set (mobile_public_host) are assumed to name this
  // computer at the first local address; they stay first in the links.
  std::vector<std::string> names;
  // The loop ends at the first address: if the hosts are "exam.local" and then two addresses, the
  // links name "exam.local" and the first address, and the gateway listens on that address. The
  // second is left out because nothing would answer there.
  for (const std::string& host : pairing_hosts(o.public_host, local_addresses)) {
    names.push_back(host);
    if (is_ip_address(host)) return {host, names};
  }
  // Without a usable address the names collected so far are dropped and only loopback is served.
  return {"127.0.0.1", {"127.0.0.1"}};
}

namespace {

// Case is ignored, so "TRUE" and "On" count; an unset variable, an empty one or another word gives
// false.
bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string s(v);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

}  // namespace

// Fields not yet assigned when reading the settings throws keep their defaults. The environment
// flag is read outside the try block and so applies in both cases.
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
  o.allow_local_phone = env_flag("MOBILE_ALLOW_LOCAL_PHONE");
  return o;
}

// A packaged program uses the bundled folder even if the page is not in it; otherwise the source
// tree is the fallback when the bundle has no page. The error_code overload keeps a failing file
// check from throwing.
fs::path default_static_dir() {
  const fs::path installed = config::bundle_dir() / "app" / "mobile" / "static";
  std::error_code ec;
  if (config::is_packaged() || fs::is_regular_file(installed / PAIR_PAGE_NAME, ec))
    return installed;
  return config::install_dir() / "src" / "app" / "mobile" / "static";
}

// ---------------------------------------------------------------------------
// The server thread: the guarded HTTPS front, its few routes, the WebSocket
// of the paired phone.

class MobileCameraGateway::Server {
 public:
  // Nothing runs until launch(). The gateway is held by reference and must outlive this object.
  Server(MobileCameraGateway& gateway, std::string listen_host, std::vector<std::string> tls_names)
      : gateway_(gateway), listen_host_(std::move(listen_host)), tls_names_(std::move(tls_names)) {}

  // The thread works on this object's members, so destruction has to wait for it to end.
  ~Server() { shutdown(); }

  // Starts the thread and waits (at most 2.5 s) until it listens or fails.
  void launch() {
    thread_.reset(QThread::create([this] { run(); }));
    thread_->setObjectName("mobile-gateway");
    thread_->start();
    // Running out of checks is not a failure: failure() stays empty and start() goes on without
    // knowing the port. server_listening() rebuilds the links once the port is there.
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
    // A second call, such as the destructor's after stop(), finds no thread and returns.
    if (!thread_) return;
    {
      // Setting stopping_ and reading context_ under one lock leaves no gap: either run() has
      // published its context and gets the queued call, or it sees stopping_ later and does not
      // enter its loop. The call is queued because the phone's sockets belong to the server thread
      // and may only be touched there.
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
      // The second wait has no time limit, because the thread still uses this object's members and
      // must be over before they go.
      thread_->quit();
      thread_->wait();
    }
    thread_.reset();
  }

 private:
  // The body of the server thread. The context and both servers are locals, so they are created
  // and destroyed on the thread they belong to.
  void run() {
    QObject context;
    // Declared before the WebSocket server so that it outlives it: the
    // sockets handed to WebSockets stay its children until they end.
    std::unique_ptr<GuardedHttpsServer> front;
    QWebSocketServer websockets(QStringLiteral("Ovira phone camera"),
                                QWebSocketServer::NonSecureMode);
    websockets_ = &websockets;
    // set_up() has already stored the reason in failure_, where launch() finds it. context_ is
    // still null, so shutdown() posts nothing and just waits for the thread.
    if (!set_up(front, websockets)) {
      websockets_ = nullptr;
      return;
    }
    {
      std::lock_guard lock(mutex_);
      // If shutdown() came first, the context is not published and the loop is skipped. No end was
      // queued in that case, so entering the loop would hold shutdown() up until its time-out.
      if (!stopping_) context_ = &context;
    }
    bool run_loop = false;
    {
      std::lock_guard lock(mutex_);
      run_loop = context_ != nullptr;
    }
    if (run_loop) {
      QEventLoop loop;
      loop.exec();
    }
    {
      // From here on shutdown() posts nothing more to the context, which is about to be destroyed.
      std::lock_guard lock(mutex_);
      context_ = nullptr;
    }
    // The loop is over and no socket signal is being handled, so the phone can be deleted at once.
    // This does nothing if end_on_thread() has already closed it.
    close_phone(true);
    front_ = nullptr;
    websockets_ = nullptr;
  }

  // Tells launch() the outcome through listening_ or failure_, both under mutex_. A standard
  // exception thrown at any step, from the certificate to listen(), is logged and becomes the
  // failure text.
  bool set_up(std::unique_ptr<GuardedHttpsServer>& front, QWebSocketServer& websockets) {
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
      // A file that cannot be opened reads as empty bytes and so gives a null certificate or key.
      // Stopping here reports that at the start and not at the first phone's handshake.
      if (cert.isNull() || key.isNull()) throw std::runtime_error("cannot load the certificate");
      {
        // The gateway's accessors read these two from other threads under the gateway's mutex, not
        // under this object's.
        std::lock_guard lock(gateway_.mutex_);
        gateway_.fingerprint_ = security::certificate_sha256_fingerprint(tls.cert);
        gateway_.key_pin_ = security::certificate_spki_sha256_base64(tls.cert);
      }
      QSslConfiguration config = QSslConfiguration::defaultConfiguration();
      config.setLocalCertificate(cert);
      config.setPrivateKey(key);
      // No client certificate is asked of the phone; upgrade() admits it by its token.
      config.setPeerVerifyMode(QSslSocket::VerifyNone);
      config.setProtocol(QSsl::SecureProtocols);

      const QHostAddress address(qs(listen_host_));
      if (address.isNull())
        throw std::runtime_error("not an address to listen on: " + listen_host_);
      front = std::make_unique<GuardedHttpsServer>(
          config, [this](const RequestHead& head, QSslSocket* socket) { serve(head, socket); },
          [this](const QHostAddress& peer) { return admit(peer); });
      front_ = front.get();
      QObject::connect(&websockets, &QWebSocketServer::newConnection, &websockets,
                       [this] { take_sockets(); });
      if (!front->listen(address, static_cast<quint16>(gateway_.options_.port))) {
        throw std::runtime_error("cannot listen on " + listen_host_ + ":" +
                                 std::to_string(gateway_.options_.port) + ": " +
                                 front->errorString().toStdString());
      }
      // Read back from the listener, since a configured port of 0 lets the system pick a free one.
      // It must be stored before server_listening(), which builds links from it.
      gateway_.port_ = front->serverPort();
      log()->info("Mobile gateway listening on https://{}:{}", listen_host_, front->serverPort());
      gateway_.server_listening();
      std::lock_guard lock(mutex_);
      listening_ = true;
      return true;
    } catch (const std::exception& e) {
      log()->error("Mobile gateway could not start: {}", e.what());
      front_ = nullptr;
      front.reset();
      std::lock_guard lock(mutex_);
      failure_ = e.what();
      return false;
    }
  }

  // This computer is not a phone: a program on the exam computer feeding a
  // recording through the gateway would pass for the second camera. Its own
  // addresses (looked up again now and then, they change with the network)
  // are refused unless the options allow them.
  bool admit(const QHostAddress& peer) {
    if (gateway_.options_.allow_local_phone) return true;
    // A list up to 30 s old is reused, so a burst of connections does not query the network
    // interfaces each time.
    if (!own_addresses_checked_.isValid() || own_addresses_checked_.elapsed() > 30'000) {
      own_addresses_.clear();
      for (const QHostAddress& a : QNetworkInterface::allAddresses())
        own_addresses_.push_back(normalized_peer(a));
      own_addresses_checked_.start();
    }
    const bool own = peer.isLoopback() || std::find(own_addresses_.begin(), own_addresses_.end(),
                                                    peer) != own_addresses_.end();
    // Logged once per server, so a local program that keeps trying does not fill the log.
    if (own && !told_local_refused_) {
      told_local_refused_ = true;
      log()->warning("Refused a phone connection from this computer's own address {}",
                     peer.toString().toStdString());
    }
    return !own;
  }

  // One request, then the connection closes (a WebSocket upgrade excepted).
  void serve(const RequestHead& head, QSslSocket* socket) {
    const std::string path = head.path();
    // Gives the single path segment after the prefix, percent-decoded: "/pair/ab%2Dc" yields
    // "ab-c", while "/pair/" and "/pair/a/b" yield none. The slash is looked for before decoding,
    // so an encoded one stays part of the argument.
    const auto argument = [&](const std::string& prefix) -> std::optional<std::string> {
      if (path.rfind(prefix, 0) != 0 || path.size() == prefix.size()) return std::nullopt;
      const std::string raw = path.substr(prefix.size());
      if (raw.find('/') != std::string::npos) return std::nullopt;
      return QUrl::fromPercentEncoding(QByteArray::fromStdString(raw)).toStdString();
    };
    const auto text = [](int status, const std::string& body) {
      return http_reply(status, "text/plain; charset=utf-8", body);
    };
    if (path == "/health") {
      QJsonObject body;
      body["ok"] = true;
      body["status"] = qs(gateway_.status());
      front_->reply(socket,
                    http_reply(200, "application/json",
                               QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString()));
    } else if (const auto token = argument("/pair/")) {
      // Only a token of the generated shape goes into the page; it is not
      // checked here (it may be stale), the socket checks it.
      front_->reply(socket, is_token_shape(*token) ? page_for(*token) : text(404, "Not found"));
    } else if (const auto code = argument("/manual/")) {
      const auto full = gateway_.registry_.token_for_manual_code(*code);
      // A typed code is redirected to the ordinary pairing page and goes on by the same route as a
      // scanned link. The no-referrer policy keeps the token out of Referer headers.
      front_->reply(socket, full ? http_reply(302, "", "",
                                              {{"Location", "/pair/" + *full},
                                               {"Cache-Control", "no-store"},
                                               {"Referrer-Policy", "no-referrer"}})
                                 : text(403, MANUAL_CODE_INVALID));
    } else if (const auto ws_token = argument("/ws/")) {
      upgrade(*ws_token, head, socket);
    } else {
      front_->reply(socket, text(404, "Not found"));
    }
  }

  std::string page_for(const std::string& token) {
    const fs::path file =
        (gateway_.options_.static_dir ? *gateway_.options_.static_dir : default_static_dir()) /
        PAIR_PAGE_NAME;
    // Opened anew for each request, so an edited page is served without a restart.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      log()->error("Phone page missing: {}", file.string());
      return http_reply(500, "text/plain", "The phone page is missing");
    }
    std::string html(std::istreambuf_iterator<char>(in), {});
    replace_all(html, "{{TOKEN}}", html_escape(token));
    // The page carries the token: never keep it in a cache.
    return http_reply(200, "text/html; charset=utf-8", html,
                      {{"Cache-Control", "no-store"}, {"Referrer-Policy", "no-referrer"}});
  }

  // A token opens a WebSocket only on a real upgrade request; the socket is
  // then handed to the WebSocket server with its request still unread.
  void upgrade(const std::string& token, const RequestHead& head, QSslSocket* socket) {
    // Tested before consume(), so a plain GET on this path does not touch the token in the
    // registry.
    const auto upgrade_header = head.header("upgrade");
    if (!upgrade_header ||
        QString::fromStdString(*upgrade_header).compare("websocket", Qt::CaseInsensitive) != 0) {
      front_->reply(socket, http_reply(426, "text/plain", "WebSocket upgrade required",
                                       {{"Upgrade", "websocket"}}));
      return;
    }
    const std::string client = normalized_peer(socket->peerAddress()).toString().toStdString();
    // An empty string means the phone is admitted; otherwise the text is sent to it as the reason.
    const std::string failure = gateway_.registry_.consume(token, client);
    if (!failure.empty()) {
      front_->reply(socket, http_reply(403, "text/plain", failure));
      return;
    }
    // The order matters. The guard has to let go before the WebSocket server starts to read, or
    // its deadline and head checks would still act on the socket; and handed_over_ must be set
    // before handleConnection(), because take_sockets() matches the finished WebSocket against it.
    front_->release(socket);
    handed_over_ = socket;
    // A handshake that fails never becomes a WebSocket: its socket ends here.
    QObject::connect(socket, &QAbstractSocket::disconnected, websockets_, [this, socket] {
      // An adopted connection equals phone_tcp_ and is deleted by discard_phone(), so it is left
      // alone here.
      if (socket != phone_tcp_) socket->deleteLater();
    });
    websockets_->handleConnection(socket);
  }

  void take_sockets() {
    while (websockets_->hasPendingConnections()) {
      QWebSocket* ws = websockets_->nextPendingConnection();
      if (!ws) continue;
      // The WebSocket does not expose its underlying socket, so the two are matched by the peer's
      // port. Only the latest connection handed over is adopted: a handshake overtaken by a newer
      // upgrade is aborted here.
      if (!handed_over_ || ws->peerPort() != handed_over_->peerPort()) {
        ws->abort();
        ws->deleteLater();
        continue;
      }
      adopt(ws, handed_over_);
      handed_over_.clear();
    }
  }

  void adopt(QWebSocket* socket, QSslSocket* tcp) {
    if (phone_) {
      // A newer pairing replaces the old phone. A device swap is news for
      // whoever reviews the exam: the old phone's end is reported as any
      // other before the new one's arrival.
      log()->info("Secondary camera replaced by a newer pairing");
      close_phone(false);
    }
    phone_ = socket;
    phone_tcp_ = tcp;
    // Starts the rate gate anew, so the new phone's first frame is not judged by the old phone's
    // timing.
    gate_ = FrameRateGate{};
    // Limits what Qt collects for one message before on_message() sees any of it.
    socket->setMaxAllowedIncomingMessageSize(MAX_MESSAGE_BYTES);
    socket->setMaxAllowedIncomingFrameSize(MAX_MESSAGE_BYTES);
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket,
                     [this](const QByteArray& message) { on_message(message); });
    QObject::connect(socket, &QWebSocket::disconnected, socket, [this, socket] {
      // Only the current phone may report its end; a late signal from a replaced one must not
      // close its successor. The deletion is deferred because the WebSocket is still emitting this
      // signal.
      if (phone_ != socket) return;
      close_phone(false);
    });
    gateway_.connected_ = true;
    // Status first, then withdrawal: an announce() running at the same time either sees the new
    // status and gives up, or has finished and is undone by the withdrawal. The other way round,
    // an announcement could outlast the pairing.
    gateway_.set_status(STATUS_CONNECTED);
    gateway_.withdraw_announcement();
    log()->info("Secondary camera connected");
  }

  void on_message(const QByteArray& message) {
    // The same monotonic reading serves the rate gate and, as received_at, the frame callback; it
    // is not wall-clock time.
    const double now = core::monotonic_seconds();
    FrameVerdict verdict = FrameVerdict::OK;
    const cv::Mat frame = decode_phone_frame(
        std::string_view(message.constData(), static_cast<std::size_t>(message.size())), now, gate_,
        &verdict);
    // An empty picture means the message was turned down, whatever the verdict says. It is counted
    // and the connection stays open.
    if (frame.empty()) {
      ++gateway_.frames_dropped_;
      return;
    }
    gateway_.deliver_frame(frame, now);
  }

  // Ends the phone's WebSocket and its connection. `now`: deleted at once
  // (outside the socket's own signals), else when the loop comes back.
  void discard_phone(bool now) {
    QWebSocket* socket = phone_;
    if (!socket) return;
    // The connection may be gone before its turn to be deleted comes; the QPointer is null then
    // and nothing is deleted twice.
    const QPointer<QSslSocket> tcp = phone_tcp_;
    // Clearing phone_ and cutting the signals before abort() keeps the disconnected handler from
    // entering close_phone() a second time.
    phone_ = nullptr;
    socket->disconnect();
    socket->abort();
    // Cleared only after abort(): the handler set in upgrade() compares the closing socket with
    // phone_tcp_ and would otherwise schedule a deletion of its own.
    phone_tcp_.clear();
    // The WebSocket goes before its connection, which it may still touch.
    if (now) {
      delete socket;
      delete tcp.data();
    } else {
      socket->deleteLater();
      if (tcp) tcp->deleteLater();
    }
  }

  // Ends the phone's connection once: status DISCONNECTED.
  void close_phone(bool now) {
    // Without a phone nothing is reported, so the call at the end of run() sends no second
    // DISCONNECTED after end_on_thread().
    if (!phone_) return;
    discard_phone(now);
    gateway_.connected_ = false;
    gateway_.set_status(STATUS_DISCONNECTED);
    log()->info("Secondary camera disconnected");
  }

  void end_on_thread() {
    close_phone(true);
    // Also ends the local QEventLoop that run() entered, since quitting a thread leaves all its
    // running loops.
    QThread::currentThread()->quit();
  }

  MobileCameraGateway& gateway_;
  std::string listen_host_;
  std::vector<std::string> tls_names_;
  std::unique_ptr<QThread> thread_;
  // Guards context_, listening_, stopping_ and failure_, which launch() and shutdown() share with
  // the server thread.
  mutable std::mutex mutex_;
  QObject* context_ = nullptr;  // lives on the server thread while it runs
  bool listening_ = false;
  bool stopping_ = false;
  std::string failure_;
  // Server-thread state.
  GuardedHttpsServer* front_ = nullptr;
  // Points to a local of run() and is cleared before that is destroyed.
  QWebSocketServer* websockets_ = nullptr;
  QPointer<QSslSocket> handed_over_;  // upgrade under way
  // The one current phone, or null; a newer pairing takes its place.
  QWebSocket* phone_ = nullptr;
  QPointer<QSslSocket> phone_tcp_;
  FrameRateGate gate_;
  std::vector<QHostAddress> own_addresses_;
  QElapsedTimer own_addresses_checked_;
  bool told_local_refused_ = false;
};

// ---------------------------------------------------------------------------

MobileCameraGateway::MobileCameraGateway(GatewayOptions options)
    : options_(std::move(options)),
      registry_(options_.token_ttl_seconds, options_.wall_clock),
      announcer_(std::make_unique<MdnsAnnouncer>()) {}

MobileCameraGateway::~MobileCameraGateway() {
  stop();
}

// Takes the lock held during callbacks, so it waits for one running on another thread, and the old
// functions are not called after it returns.
void MobileCameraGateway::set_callbacks(FrameCallback on_frame, StatusCallback on_status) {
  std::lock_guard calls(callback_mutex_);
  on_frame_ = std::move(on_frame);
  on_status_ = std::move(on_status);
}

// May be called again for a new pairing: another session is issued while the running server, its
// port and its link hosts stay. After stop() it throws, as stopping is final.
PairingSession MobileCameraGateway::start(const std::string& attempt_uuid) {
  std::lock_guard life(lifecycle_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (stopped_) throw std::runtime_error("The phone camera gateway was stopped");
  }
  const PairingSession session = registry_.issue(attempt_uuid);
  {
    // Stored before the server starts, because links built from the server thread contain the
    // token.
    std::lock_guard lock(mutex_);
    manual_code_ = manual_code_of(session.token);
    token_ = session.token;
  }
  if (!server_) {
    const GatewayEndpoint endpoint = gateway_endpoint(options_, local_ip_addresses());
    std::vector<std::string> names = endpoint.link_hosts;
    if (options_.enable_mdns) {
      // The mDNS name is passed on for the certificate only. It joins the links in build_urls()
      // once an announcement has succeeded.
      if (std::string h = mdns_host_name(); !h.empty()) names.push_back(h);
    }
    {
      std::lock_guard lock(mutex_);
      link_hosts_ = endpoint.link_hosts;
    }
    server_ = std::make_unique<Server>(*this, endpoint.listen_host, std::move(names));
    server_->launch();
    if (const std::string failure = server_->failure(); !failure.empty()) {
      server_.reset();  // the next start tries again
      registry_.invalidate();
      throw std::runtime_error("The phone camera could not start: " + failure);
    }
  }
  // The links come before the status, so a status callback that asks for them finds them ready;
  // announce() comes last because it acts only while the status is WAITING.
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
  std::lock_guard lock(mutex_);
  pairing_urls_.clear();
  for (const auto& h : link_hosts_) {
    // An IPv6 address must stand in brackets, or its colons would run into the port: "::1" becomes
    // "[::1]".
    const std::string host = h.find(':') != std::string::npos ? "[" + h + "]" : h;
    pairing_urls_.push_back("https://" + host + ":" + std::to_string(port_.load()) + "/pair/" +
                            token_);
  }
  // The mDNS link goes last, which leaves the first link, the one in the QR picture, to
  // link_hosts_. It is skipped if the operator's public host already gave the same link.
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
    // No links yet means start() is still waiting and will build them itself.
    rebuild = !token_.empty() && !pairing_urls_.empty();
  }
  if (rebuild) build_urls();
}

// The service is on the network only while a phone is awaited: once paired
// (or stopped) there is nothing to find.
void MobileCameraGateway::announce() {
  // The port is still 0 if listening took longer than start() waited; there is nothing to announce
  // then.
  if (!options_.enable_mdns || port_ == 0) return;
  {
    // Here and in withdraw_announcement() announce_mutex_ is taken before mutex_; taking them the
    // other way round elsewhere could deadlock.
    std::lock_guard announcing(announce_mutex_);
    if (status() != STATUS_WAITING) return;
    const std::string failure = announcer_->announce(mdns_instance_name(), port_, "/pair");
    if (!failure.empty()) {
      log()->info("mDNS not available: {}", failure);
      return;
    }
    std::lock_guard lock(mutex_);
    mdns_url_host_ = mdns_host_name();
  }
  build_urls();
}

void MobileCameraGateway::withdraw_announcement() {
  std::lock_guard announcing(announce_mutex_);
  announcer_->withdraw();
  std::lock_guard lock(mutex_);
  mdns_url_host_.clear();
}

void MobileCameraGateway::stop() {
  std::lock_guard life(lifecycle_mutex_);
  // The token goes first, so that no new phone is let in while the server winds down.
  registry_.invalidate();
  withdraw_announcement();
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  // mutex_ is free again at this point. The server thread takes it in set_status() when it closes
  // the phone, and shutdown() waits for that thread.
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
  // mutex_ is released before the callback, which may therefore call status() or pairing_urls().
  // WAITING is reported on the thread that called start(), CONNECTED and DISCONNECTED on the
  // server thread.
  std::lock_guard calls(callback_mutex_);
  if (!on_status_) return;
  // Caught here so that a failing callback does not unwind through Qt's event loop.
  try {
    on_status_(status);
  } catch (const std::exception& e) {
    log()->exception("Phone status callback failed", e, logging::Level::WARNING);
  }
}

void MobileCameraGateway::deliver_frame(const cv::Mat& frame, double received_at) {
  {
    std::lock_guard lock(mutex_);
    // Assigning a cv::Mat shares its pixels: the stored frame, the callback's argument and what
    // last_frame() returns use one buffer. Whoever wants to draw on it needs a clone.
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

// Empty before the first frame; the last one stays available after the phone has gone.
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

// Returns a copy, because the server thread may rebuild the list at the same time.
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

// Empty until the server thread has loaded the certificate in set_up().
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

// Draws the first link only, so the order of link_hosts_ decides which address a phone scans.
// Before any link is built it draws a fixed loopback link.
cv::Mat MobileCameraGateway::make_qr_image() const {
  const auto urls = pairing_urls();
  return make_qr_picture(urls.empty() ? std::string("https://127.0.0.1/pair/invalid") : urls[0]);
}

}  // namespace ovira::mobile
