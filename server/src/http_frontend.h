#pragma once

#include <QObject>
#include <QSslConfiguration>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "service.h"

class QTcpServer;
class QTcpSocket;
class QHostAddress;

namespace ovira::server {

class HttpConnection;

// "http://<address>:<port>" of the local end of a connection: where a client
// reached this server. Upload links start with it unless --public-url is set.
std::string local_origin(const QTcpSocket& socket, bool tls);

// What one connection may send before it is refused or closed.
struct HttpLimits {
  // Request line and headers together, and how many header lines.
  std::size_t max_header_bytes = 16 * 1024;
  int max_headers = 100;
  // A connection with no request under way is closed after this; a request
  // whose header block is not complete by then, or whose body stops
  // arriving for this long, is answered 408 and closed.
  int idle_timeout_ms = 30'000;
};

// The head of a request (method, path, query, headers, no body yet) and its
// declared body length: a reply to refuse it before one body byte is read,
// or nothing to read the body and handle it.
using HttpAdmit = std::function<std::optional<HttpReply>(const HttpRequest&, std::uint64_t)>;
// Handles a whole request; `done` takes the reply and may be called from any
// thread (the reply is written on the connection's own thread).
using HttpReplyFn = std::function<void(HttpReply)>;
using HttpHandle = std::function<void(HttpRequest&&, HttpReplyFn done)>;

// The server's own HTTP/1.1 transport: request framing with fixed limits
// (header size and count, one declared Content-Length, no Transfer-Encoding),
// refusals decided on the head before any body is read, the body read once
// straight into the request, idle connections closed, and one request at a
// time per connection (the socket is not read while a request is handled,
// so an unread pipeline waits in the kernel instead of in memory).
class HttpFrontend : public QObject {
 public:
  HttpFrontend(HttpAdmit admit, HttpHandle handle, HttpLimits limits = {},
               QObject* parent = nullptr);
  ~HttpFrontend() override;

  // Serve TLS with this configuration (before listen).
  void set_tls(const QSslConfiguration& config);
  // The bound port, 0 when listening failed.
  quint16 listen(const QHostAddress& address, quint16 port);
  bool tls() const { return tls_; }
  const HttpLimits& limits() const { return limits_; }
  const HttpAdmit& admit() const { return admit_; }
  const HttpHandle& handle() const { return handle_; }

 private:
  friend class HttpConnection;
  void accept_pending();
  // Writes a finished request's reply on its connection, if still open.
  void deliver(std::uint64_t connection, HttpReply reply);

  HttpAdmit admit_;
  HttpHandle handle_;
  HttpLimits limits_;
  bool tls_ = false;
  QSslConfiguration tls_config_;
  QTcpServer* server_ = nullptr;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, HttpConnection*> connections_;
};

}  // namespace ovira::server
