#include "app/mobile/connection_guard.h"

#include <QSslSocket>
#include <QTimer>
#include <algorithm>
#include <cctype>

#include "app/logging/log.h"

namespace ovira::mobile {

namespace {

// Past the head, a guarded connection holds at most this much unread: a
// flood stops in the kernel's buffers, not in ours. Larger than a TLS
// record so that a record carrying the head can always be decrypted.
constexpr qint64 GUARDED_READ_BUFFER = 64 * 1024;

const char* DEADLINE_NAME = "guard-deadline";
// A flood refuses thousands of connections: the log hears of them at most
// this often.
constexpr qint64 REFUSAL_LOG_INTERVAL_MS = 60'000;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return std::string(s.substr(first, last - first + 1));
}

bool is_token_char(char c) {
  // RFC 9110 tchar: header names and methods.
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 426:
      return "Upgrade Required";
    case 500:
      return "Internal Server Error";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

}  // namespace

std::optional<std::string> RequestHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

std::string RequestHead::path() const {
  return target.substr(0, target.find('?'));
}

HeadScan scan_request_head(std::string_view received, std::size_t* head_length) {
  // The head ends at the first empty line (CRLF CRLF, or bare LFs).
  const std::size_t window = std::min(received.size(), MAX_REQUEST_HEAD_BYTES);
  for (std::size_t i = received.find('\n'); i != std::string_view::npos && i < window;
       i = received.find('\n', i + 1)) {
    std::size_t next = i + 1;
    if (next < window && received[next] == '\r') ++next;
    if (next < window && received[next] == '\n') {
      if (head_length) *head_length = next + 1;
      return HeadScan::COMPLETE;
    }
  }
  return received.size() >= MAX_REQUEST_HEAD_BYTES ? HeadScan::TOO_LARGE : HeadScan::INCOMPLETE;
}

std::optional<RequestHead> parse_request_head(std::string_view head) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < head.size();) {
    std::size_t end = head.find('\n', at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
    at = end + 1;
  }
  if (lines.empty()) return std::nullopt;
  RequestHead out;
  const std::string_view request_line = lines[0];
  const auto sp1 = request_line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos)
    return std::nullopt;
  out.method = request_line.substr(0, sp1);
  out.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  out.version = request_line.substr(sp2 + 1);
  if (out.method.empty() || !std::all_of(out.method.begin(), out.method.end(), is_token_char))
    return std::nullopt;
  if (out.target.empty() || out.target[0] != '/') return std::nullopt;
  for (const char c : out.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  if (out.version.rfind("HTTP/", 0) != 0) return std::nullopt;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return std::nullopt;
    out.headers.emplace_back(lower(name), trim(line.substr(colon + 1)));
  }
  return out;
}

std::optional<HeadRefusal> refuse_request_head(const RequestHead& head) {
  if (head.version != "HTTP/1.1" && head.version != "HTTP/1.0")
    return HeadRefusal{505, "HTTP/1.1 only"};
  if (head.method != "GET") return HeadRefusal{405, "Only GET is served"};
  // Nothing here takes a body; one announced is refused rather than read.
  if (head.header("transfer-encoding")) return HeadRefusal{413, "Request bodies are not accepted"};
  if (const auto length = head.header("content-length"); length && *length != "0")
    return HeadRefusal{413, "Request bodies are not accepted"};
  return std::nullopt;
}

std::string http_reply(int status, const std::string& content_type, const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  if (!content_type.empty()) out += "Content-Type: " + content_type + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

QHostAddress normalized_peer(const QHostAddress& address) {
  bool v4 = false;
  const quint32 ipv4 = address.toIPv4Address(&v4);
  return v4 ? QHostAddress(ipv4) : address;
}

// ---------------------------------------------------------------------------

GuardedHttpsServer::GuardedHttpsServer(QSslConfiguration tls, RequestHandler on_request,
                                       PeerFilter admit, GuardLimits limits, QObject* parent)
    : QTcpServer(parent),
      tls_(std::move(tls)),
      on_request_(std::move(on_request)),
      admit_(std::move(admit)),
      limits_(limits) {}

GuardedHttpsServer::~GuardedHttpsServer() {
  close();
  // Sockets still open are children and go with the server; their ends must
  // not reach the counters of a server being destroyed.
  for (QSslSocket* socket : findChildren<QSslSocket*>(Qt::FindDirectChildrenOnly)) {
    socket->disconnect(this);
  }
}

void GuardedHttpsServer::incomingConnection(qintptr descriptor) {
  auto* socket = new QSslSocket(this);
  if (!socket->setSocketDescriptor(descriptor)) {
    delete socket;
    return;
  }
  const QHostAddress peer = normalized_peer(socket->peerAddress());
  const QString key = peer.toString();
  const auto held = per_peer_.find(key);
  const bool over_limit =
      total_ >= limits_.total || (held != per_peer_.end() && held->second >= limits_.per_peer);
  if (peer.isNull() || over_limit || (admit_ && !admit_(peer))) {
    // Closed before the handshake: a refused peer costs one accept.
    ++refused_;
    socket->abort();
    delete socket;
    if (over_limit) note_refusal();
    return;
  }
  ++total_;
  ++per_peer_[key];
  connect(socket, &QObject::destroyed, this, [this, key] { forget(key); });
  connect(socket, &QAbstractSocket::disconnected, this, [socket] { socket->deleteLater(); });
  connect(
      socket, &QAbstractSocket::errorOccurred, this, [socket] { socket->abort(); },
      Qt::QueuedConnection);
  connect(socket, &QSslSocket::sslErrors, this, [socket] { socket->abort(); });
  connect(socket, &QSslSocket::encrypted, this, [this, socket] { on_ready_read(socket); });
  connect(socket, &QIODevice::readyRead, this, [this, socket] { on_ready_read(socket); });

  auto* deadline = new QTimer(socket);
  deadline->setObjectName(DEADLINE_NAME);
  deadline->setSingleShot(true);
  connect(deadline, &QTimer::timeout, socket, [socket] { socket->abort(); });
  deadline->start(static_cast<int>(limits_.head_deadline_s * 1000));

  socket->setReadBufferSize(
      std::max<qint64>(GUARDED_READ_BUFFER, static_cast<qint64>(limits_.head_bytes) * 2));
  socket->setSslConfiguration(tls_);
  socket->startServerEncryption();
}

void GuardedHttpsServer::on_ready_read(QSslSocket* socket) {
  if (!socket->isEncrypted() || socket->state() != QAbstractSocket::ConnectedState) return;
  const QByteArray seen = socket->peek(static_cast<qint64>(limits_.head_bytes));
  std::size_t head_length = 0;
  const std::string_view received(seen.constData(), static_cast<std::size_t>(seen.size()));
  HeadScan scan = scan_request_head(received, &head_length);
  if (scan == HeadScan::INCOMPLETE && received.size() >= limits_.head_bytes)
    scan = HeadScan::TOO_LARGE;
  if (scan == HeadScan::INCOMPLETE) return;
  // One request per connection: whatever follows the head is never read.
  disconnect(socket, &QIODevice::readyRead, this, nullptr);
  disconnect(socket, &QSslSocket::encrypted, this, nullptr);
  if (scan == HeadScan::TOO_LARGE) {
    reply(socket, http_reply(400, "text/plain", "Request head too large"));
    return;
  }
  const auto head = parse_request_head(received.substr(0, head_length));
  if (!head) {
    reply(socket, http_reply(400, "text/plain", "Malformed request"));
    return;
  }
  if (const auto refusal = refuse_request_head(*head)) {
    reply(socket, http_reply(refusal->status, "text/plain", refusal->text));
    return;
  }
  on_request_(*head, socket);
}

void GuardedHttpsServer::reply(QSslSocket* socket, const std::string& reply) {
  disconnect(socket, &QIODevice::readyRead, this, nullptr);
  if (auto* deadline = socket->findChild<QTimer*>(DEADLINE_NAME, Qt::FindDirectChildrenOnly))
    deadline->start(static_cast<int>(limits_.reply_deadline_s * 1000));
  socket->write(reply.data(), static_cast<qint64>(reply.size()));
  socket->disconnectFromHost();
}

void GuardedHttpsServer::release(QSslSocket* socket) {
  delete socket->findChild<QTimer*>(DEADLINE_NAME, Qt::FindDirectChildrenOnly);
  // Everything but the count: the socket still holds its peer's place.
  disconnect(socket, nullptr, this, nullptr);
  const QString key = normalized_peer(socket->peerAddress()).toString();
  connect(socket, &QObject::destroyed, this, [this, key] { forget(key); });
  socket->setReadBufferSize(0);
}

void GuardedHttpsServer::note_refusal() {
  ++refused_unlogged_;
  if (refusal_logged_.isValid() && refusal_logged_.elapsed() < REFUSAL_LOG_INTERVAL_MS) return;
  logging::get_logger("mobile.gateway")
      ->warning("Refused {} connections over the limits ({} per peer, {} in all)",
                refused_unlogged_, limits_.per_peer, limits_.total);
  refused_unlogged_ = 0;
  refusal_logged_.start();
}

void GuardedHttpsServer::forget(const QString& peer) {
  --total_;
  const auto it = per_peer_.find(peer);
  if (it != per_peer_.end() && --it->second <= 0) per_peer_.erase(it);
}

}  // namespace ovira::mobile
