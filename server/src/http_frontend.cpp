#include "http_frontend.h"

#include <sys/socket.h>

#include <QHostAddress>
#include <QMetaObject>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <memory>

#include "server_log.h"

namespace ovira::server {

namespace {

// Qt keeps at most this much unread input per connection; beyond it the
// kernel's window pushes back on the sender.
constexpr qint64 READ_BUFFER_BYTES = 64 * 1024;
// After refusing a request whose body was not read, what the client still
// sends is read and dropped for this long, so that closing the connection
// does not reset it before the client has read the refusal.
constexpr int DRAIN_MS = 2000;

const char* reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 422:
      return "Unprocessable Content";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A refusal of the framing itself: the connection closes after it.
struct FramingError {
  int status;
  std::string message;
  std::string code;
};

// The parsed head of one request.
struct Head {
  HttpRequest request;
  std::uint64_t content_length = 0;
  bool keep_alive = true;
  bool http10 = false;
  bool expect_continue = false;
};

// Reads the request line and the header lines (the block without its final
// empty line). Throws FramingError for anything that is not plain HTTP/1.x
// with at most one declared body length.
Head parse_head(std::string_view block, const HttpLimits& limits) {
  const FramingError bad{400, "The request is not valid HTTP.", "BAD_REQUEST"};
  Head h;
  std::vector<std::string_view> lines;
  while (!block.empty()) {
    const auto end = block.find("\r\n");
    lines.push_back(block.substr(0, end));
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 2);
  }
  if (lines.empty()) throw bad;
  if (static_cast<int>(lines.size()) - 1 > limits.max_headers)
    throw FramingError{431, "The request has too many headers.", "HEADERS_TOO_LARGE"};

  // METHOD SP target SP HTTP/1.x
  const std::string_view line = lines[0];
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
      line.find(' ', sp2 + 1) != std::string_view::npos)
    throw bad;
  const std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                         version = line.substr(sp2 + 1);
  if (method.empty() ||
      !std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    throw bad;
  if (target.empty() || target.front() != '/' ||
      std::any_of(target.begin(), target.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
    throw bad;
  if (version.rfind("HTTP/", 0) != 0) throw bad;
  if (version != "HTTP/1.1" && version != "HTTP/1.0")
    throw FramingError{505, "Only HTTP/1.1 is supported.", "HTTP_VERSION"};
  h.http10 = version == "HTTP/1.0";
  h.keep_alive = !h.http10;

  std::optional<std::uint64_t> length;
  bool chunked_or_other_coding = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view l = lines[i];
    // Folded continuation lines are obsolete and a classic smuggling vector.
    if (l.empty() || l.front() == ' ' || l.front() == '\t') throw bad;
    const auto colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0) throw bad;
    const std::string_view name = l.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_token_char)) throw bad;
    const std::string key = lower(name);
    const std::string_view value = trim_ows(l.substr(colon + 1));
    if (key == "content-length") {
      if (value.empty() || value.size() > 18 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw FramingError{400, "The request's Content-Length is not valid.", "BAD_FRAMING"};
      const std::uint64_t n = std::stoull(std::string(value));
      if (length && *length != n)
        throw FramingError{400, "The request has conflicting Content-Length headers.",
                           "BAD_FRAMING"};
      length = n;
    } else if (key == "transfer-encoding") {
      chunked_or_other_coding = true;
    } else if (key == "connection") {
      const std::string v = lower(value);
      if (v.find("close") != std::string::npos) h.keep_alive = false;
      if (v.find("keep-alive") != std::string::npos && version == "HTTP/1.0") h.keep_alive = true;
    } else if (key == "expect") {
      h.expect_continue = lower(value) == "100-continue";
    }
    h.request.headers[key] = std::string(value);
  }
  // Two ways of saying where the body ends: a front proxy and this server
  // could disagree, and the rest of the body would be read as a new request.
  if (chunked_or_other_coding && length)
    throw FramingError{400, "The request has both Content-Length and Transfer-Encoding.",
                       "BAD_FRAMING"};
  // Every client of this server sends bodies with a declared length; a
  // length known up front is what lets an oversized body be refused unread.
  if (chunked_or_other_coding)
    throw FramingError{411, "Send the request body with a Content-Length.", "LENGTH_REQUIRED"};
  h.content_length = length.value_or(0);

  h.request.method = std::string(method);
  const QUrl url(QString::fromUtf8(target.data(), static_cast<qsizetype>(target.size())),
                 QUrl::TolerantMode);
  h.request.path = url.path(QUrl::FullyDecoded).toStdString();
  for (const auto& item : QUrlQuery(url).queryItems(QUrl::FullyDecoded))
    h.request.query[item.first.toStdString()] = item.second.toStdString();
  return h;
}

}  // namespace

std::string local_origin(const QTcpSocket& socket, bool tls) {
  // The address this connection reached, never the request's Host header
  // (which the sender chooses and would end up in signed links).
  QHostAddress address = socket.localAddress();
  bool mapped = false;
  const quint32 v4 = address.toIPv4Address(&mapped);
  if (mapped) address = QHostAddress(v4);
  std::string host = address.toString().toStdString();
  if (address.protocol() == QAbstractSocket::IPv6Protocol) host = "[" + host + "]";
  return std::string(tls ? "https://" : "http://") + host + ":" +
         std::to_string(socket.localPort());
}

// One client connection: reads one request at a time, hands it on, writes
// the reply, and closes on a framing error or an idle time-out.
class HttpConnection : public QObject {
 public:
  HttpConnection(HttpFrontend& frontend, QTcpSocket* socket, std::uint64_t id)
      : frontend_(frontend), socket_(socket), id_(id) {
    socket_->setParent(this);
    socket_->setReadBufferSize(READ_BUFFER_BYTES);
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { on_timeout(); });
    QObject::connect(socket_, &QIODevice::readyRead, this, [this] { process(); });
    QObject::connect(socket_, &QIODevice::bytesWritten, this, [this] { on_written(); });
    QObject::connect(socket_, &QAbstractSocket::disconnected, this, [this] { gone(); });
    QObject::connect(socket_, &QAbstractSocket::errorOccurred, this,
                     [this](QAbstractSocket::SocketError e) {
                       if (e == QAbstractSocket::RemoteHostClosedError) gone();
                     });
    timer_.start(frontend_.limits().idle_timeout_ms);
    process();
  }

  void deliver(HttpReply reply) {
    if (state_ != State::HANDLING) return;
    // The query (signatures) and the headers (tokens) never reach the log.
    log_info("{} {} {} {} bytes", last_method_, last_path_, reply.status, reply.body.size());
    write_reply(reply, !keep_alive_);
    if (state_ == State::HEAD) process();
  }

 private:
  enum class State { HEAD, BODY, HANDLING, CLOSING, GONE };

  void process() {
    if (in_process_) return;
    in_process_ = true;
    while (true) {
      if (state_ == State::CLOSING) {
        socket_->skip(socket_->bytesAvailable());
        break;
      }
      if (state_ == State::HEAD) {
        if (!read_head()) break;
        continue;
      }
      if (state_ == State::BODY) {
        if (!read_body()) break;
        continue;
      }
      break;
    }
    in_process_ = false;
  }

  // true when a head was taken off the connection (whatever came of it).
  bool read_head() {
    const qint64 available = socket_->bytesAvailable();
    if (available == 0) return false;
    if (!head_started_) {
      // The whole head must arrive within one time-out, however slowly it trickles.
      head_started_ = true;
      timer_.start(frontend_.limits().idle_timeout_ms);
    }
    const std::size_t max = frontend_.limits().max_header_bytes;
    const QByteArray seen = socket_->peek(static_cast<qint64>(max + 4));
    const auto end = seen.indexOf("\r\n\r\n");
    if (end < 0) {
      if (static_cast<std::size_t>(seen.size()) > max)
        refuse({431, "The request headers are too large.", "HEADERS_TOO_LARGE"}, "?", "?");
      return false;
    }
    const QByteArray block = socket_->read(end + 4);
    try {
      head_ = parse_head(std::string_view(block.constData(), static_cast<std::size_t>(end)),
                         frontend_.limits());
    } catch (const FramingError& e) {
      refuse(e, "?", "?");
      return false;
    }
    HttpRequest& req = head_.request;
    req.remote_address = socket_->peerAddress().toString().toStdString();
    req.origin = local_origin(*socket_, frontend_.tls());
    keep_alive_ = head_.keep_alive;
    http10_ = head_.http10;
    last_method_ = req.method;

    if (auto refusal = frontend_.admit()(req, head_.content_length)) {
      // Refused on its head: the body is never read.
      log_info("{} {} {} refused before the body ({} bytes declared)", req.method, req.path,
               refusal->status, head_.content_length);
      write_reply(*refusal, head_.content_length > 0 || !keep_alive_);
      return true;
    }
    if (head_.content_length > 0) {
      if (head_.expect_continue) socket_->write("HTTP/1.1 100 Continue\r\n\r\n");
      req.body.resize(head_.content_length);
      body_read_ = 0;
      state_ = State::BODY;
      timer_.start(frontend_.limits().idle_timeout_ms);
      return true;
    }
    dispatch();
    return true;
  }

  bool read_body() {
    std::string& body = head_.request.body;
    while (body_read_ < body.size()) {
      const qint64 n =
          socket_->read(body.data() + body_read_, static_cast<qint64>(body.size() - body_read_));
      if (n <= 0) break;
      body_read_ += static_cast<std::size_t>(n);
      timer_.start(frontend_.limits().idle_timeout_ms);
    }
    if (body_read_ < body.size()) return false;
    dispatch();
    return true;
  }

  void dispatch() {
    state_ = State::HANDLING;
    timer_.stop();
    last_path_ = head_.request.path;
    HttpFrontend* fe = &frontend_;
    const std::uint64_t id = id_;
    frontend_.handle()(std::move(head_.request), [fe, id](HttpReply reply) {
      auto shared = std::make_shared<HttpReply>(std::move(reply));
      QMetaObject::invokeMethod(
          fe, [fe, id, shared] { fe->deliver(id, std::move(*shared)); }, Qt::QueuedConnection);
    });
    head_ = Head{};
  }

  void refuse(const FramingError& e, const std::string& method, const std::string& path) {
    log_info("{} {} {} {}", method, path, e.status, e.code);
    write_reply(HttpReply::error(e.status, e.message, e.code), true);
  }

  void write_reply(const HttpReply& reply, bool close) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       reason_phrase(reply.status) + "\r\nContent-Type: " + reply.content_type +
                       "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                       "\r\nCache-Control: no-store\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    if (close)
      head += "Connection: close\r\n";
    else if (http10_)
      head += "Connection: keep-alive\r\n";
    head += "\r\n";
    socket_->write(head.data(), static_cast<qint64>(head.size()));
    if (last_method_ != "HEAD")
      socket_->write(reply.body.data(), static_cast<qint64>(reply.body.size()));
    if (close) {
      state_ = State::CLOSING;
      timer_.start(DRAIN_MS);
      on_written();
    } else {
      state_ = State::HEAD;
      head_started_ = false;
      timer_.start(frontend_.limits().idle_timeout_ms);
    }
  }

  void on_written() {
    if (state_ != State::CLOSING || socket_->bytesToWrite() > 0 || half_closed_) return;
    half_closed_ = true;
    // Stop sending but keep reading (and dropping) for a moment: closing a
    // socket with unread input resets it, and the client might lose the reply.
    if (qobject_cast<QSslSocket*>(socket_)) {
      socket_->disconnectFromHost();
    } else {
      ::shutdown(static_cast<int>(socket_->socketDescriptor()), SHUT_WR);
    }
    socket_->skip(socket_->bytesAvailable());
  }

  void on_timeout() {
    switch (state_) {
      case State::HEAD:
        if (socket_->bytesAvailable() > 0 || head_started_) {
          refuse({408, "The request took too long to arrive.", "REQUEST_TIMEOUT"}, "?", "?");
          return;
        }
        close_now();
        return;
      case State::BODY:
        refuse({408, "The request took too long to arrive.", "REQUEST_TIMEOUT"},
               head_.request.method, head_.request.path);
        return;
      case State::CLOSING:
        close_now();
        return;
      default:
        return;
    }
  }

  void close_now() {
    if (state_ == State::GONE) return;
    socket_->abort();
    gone();
  }

  void gone() {
    if (state_ == State::GONE) return;
    state_ = State::GONE;
    timer_.stop();
    frontend_.connections_.erase(id_);
    deleteLater();
  }

  HttpFrontend& frontend_;
  QTcpSocket* socket_;
  std::uint64_t id_;
  QTimer timer_;
  State state_ = State::HEAD;
  Head head_;
  std::size_t body_read_ = 0;
  bool head_started_ = false;
  bool keep_alive_ = true;
  bool half_closed_ = false;
  bool http10_ = false;
  bool in_process_ = false;
  std::string last_method_, last_path_;
};

HttpFrontend::HttpFrontend(HttpAdmit admit, HttpHandle handle, HttpLimits limits, QObject* parent)
    : QObject(parent), admit_(std::move(admit)), handle_(std::move(handle)), limits_(limits) {}

HttpFrontend::~HttpFrontend() {
  auto open = std::move(connections_);
  connections_.clear();
  for (auto& [id, c] : open) delete c;
}

void HttpFrontend::set_tls(const QSslConfiguration& config) {
  tls_ = true;
  tls_config_ = config;
}

quint16 HttpFrontend::listen(const QHostAddress& address, quint16 port) {
  if (tls_) {
    auto* ssl = new QSslServer(this);
    ssl->setSslConfiguration(tls_config_);
    server_ = ssl;
  } else {
    server_ = new QTcpServer(this);
  }
  QObject::connect(server_, &QTcpServer::pendingConnectionAvailable, this,
                   [this] { accept_pending(); });
  if (!server_->listen(address, port)) return 0;
  return server_->serverPort();
}

void HttpFrontend::accept_pending() {
  while (QTcpSocket* socket = server_->nextPendingConnection()) {
    const std::uint64_t id = next_id_++;
    connections_[id] = nullptr;
    auto* c = new HttpConnection(*this, socket, id);
    // The constructor may already have closed it (data was waiting).
    if (connections_.count(id)) connections_[id] = c;
  }
}

void HttpFrontend::deliver(std::uint64_t connection, HttpReply reply) {
  auto it = connections_.find(connection);
  if (it == connections_.end() || !it->second) return;
  it->second->deliver(std::move(reply));
}

}  // namespace ovira::server
