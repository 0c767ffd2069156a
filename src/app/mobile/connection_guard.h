#pragma once

// The gateway's front door. Anyone on the local network can reach the
// listening port, so nothing a peer sends is parsed before it has passed a
// few cheap limits: a handful of open connections per peer and in all
// (extra ones are closed before the TLS handshake), a request head of at
// most 8 KiB that must arrive within 5 s of the connection, and no request
// bodies. Only then is the request handed on, as one parsed head and the
// socket it came on.
//
// Threads: a GuardedHttpsServer lives on the thread that runs its event loop
// (the gateway's); the free functions are pure.

#include <QElapsedTimer>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QTcpServer>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QSslSocket;
class QTimer;

namespace ovira::mobile {

// A phone opens its page and then its WebSocket, one connection each; a
// browser may keep a spare one open. Four per peer leaves room for that.
inline constexpr int MAX_CONNECTIONS_PER_PEER = 4;
inline constexpr int MAX_CONNECTIONS = 32;
inline constexpr std::size_t MAX_REQUEST_HEAD_BYTES = 8 * 1024;
// From the connection's arrival to the end of its request head, TLS
// handshake included.
inline constexpr double REQUEST_HEAD_DEADLINE_S = 5.0;
// From a plain reply being written to the connection being closed.
inline constexpr double REPLY_DEADLINE_S = 10.0;

struct RequestHead {
  std::string method;
  std::string target;  // as sent: path and query
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased

  // The first value of the header `name` (lower case); none when absent.
  std::optional<std::string> header(std::string_view name) const;
  // The target's path, without the query.
  std::string path() const;
};

enum class HeadScan { INCOMPLETE, COMPLETE, TOO_LARGE };

// Where the head ends in the bytes received so far: COMPLETE with the length
// of the head including its blank line, INCOMPLETE while it may still fit,
// TOO_LARGE once MAX_REQUEST_HEAD_BYTES are there without an end.
HeadScan scan_request_head(std::string_view received, std::size_t* head_length = nullptr);

// Parses a complete head ("METHOD target HTTP/1.x", header lines, blank
// line); none when malformed.
std::optional<RequestHead> parse_request_head(std::string_view head);

// Why a parsed head is refused before routing: empty when it may be served;
// otherwise the status code and text to answer with.
struct HeadRefusal {
  int status = 0;
  std::string text;
};
std::optional<HeadRefusal> refuse_request_head(const RequestHead& head);

// A complete HTTP/1.1 reply that closes the connection.
std::string http_reply(int status, const std::string& content_type, const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers = {});

struct GuardLimits {
  int per_peer = MAX_CONNECTIONS_PER_PEER;
  int total = MAX_CONNECTIONS;
  std::size_t head_bytes = MAX_REQUEST_HEAD_BYTES;
  double head_deadline_s = REQUEST_HEAD_DEADLINE_S;
  double reply_deadline_s = REPLY_DEADLINE_S;
};

// Accepts TLS connections under the limits above. `on_request` receives
// every request whose head passed; the head's bytes are still unread in the
// socket. The handler either answers with reply() or takes the socket over
// with release() (for a WebSocket upgrade); a connection still counts
// against its peer until its socket is destroyed.
class GuardedHttpsServer : public QTcpServer {
 public:
  using RequestHandler = std::function<void(const RequestHead& head, QSslSocket* socket)>;
  // Whether a peer may connect at all (checked before anything is read).
  using PeerFilter = std::function<bool(const QHostAddress& peer)>;

  GuardedHttpsServer(QSslConfiguration tls, RequestHandler on_request, PeerFilter admit,
                     GuardLimits limits = {}, QObject* parent = nullptr);
  ~GuardedHttpsServer() override;

  // Writes `reply` and closes the connection once it is sent (or after the
  // reply deadline).
  void reply(QSslSocket* socket, const std::string& reply);
  // Stops watching the socket (deadline, head checks, read-buffer limit):
  // the caller now owns what happens on it.
  void release(QSslSocket* socket);

  int open_connections() const { return total_; }
  // Connections closed at once: over a limit or from a refused peer.
  std::uint64_t refused_connections() const { return refused_; }

 protected:
  void incomingConnection(qintptr descriptor) override;

 private:
  void on_ready_read(QSslSocket* socket);
  void forget(const QString& peer);
  void note_refusal();

  QSslConfiguration tls_;
  RequestHandler on_request_;
  PeerFilter admit_;
  GuardLimits limits_;
  std::map<QString, int> per_peer_;
  int total_ = 0;
  std::uint64_t refused_ = 0;
  std::uint64_t refused_unlogged_ = 0;
  QElapsedTimer refusal_logged_;
};

// A peer's address in one form for IPv4 peers reached over IPv6 sockets.
QHostAddress normalized_peer(const QHostAddress& address);

}  // namespace ovira::mobile
