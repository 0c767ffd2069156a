#include "support/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "support/test_support.h"

namespace ovira::testing {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

const char* reason(int status) {
  switch (status) {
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
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// One accepted connection, plain or TLS.
struct Channel {
  int fd = -1;
  SSL* ssl = nullptr;

  ssize_t recv_some(char* buf, std::size_t n) {
    if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  bool has_buffered() const { return ssl && SSL_pending(ssl) > 0; }
};

bool send_all(Channel& ch, const std::string& data, const std::atomic<bool>& stopping) {
  std::size_t sent = 0;
  while (sent < data.size() && !stopping) {
    const ssize_t n =
        ch.ssl ? SSL_write(ch.ssl, data.data() + sent, static_cast<int>(data.size() - sent))
               : ::send(ch.fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return sent == data.size();
}

}  // namespace

std::string LoopbackRequest::header(const std::string& name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return {};
}

LoopbackTls make_self_signed_certificate(const std::string& dir, const std::string& ip) {
  LoopbackTls files{dir + "/cert.pem", dir + "/key.pem"};
  const auto r =
      run_process("/usr/bin/openssl",
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-days", "2", "-subj", "/CN=" + ip, "-addext",
                   "subjectAltName=IP:" + ip, "-keyout", files.key_file, "-out", files.cert_file});
  if (r.exit_status != 0) throw std::runtime_error("openssl req failed: " + r.err);
  return files;
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler, std::string address,
                                       std::optional<LoopbackTls> tls)
    : address_(std::move(address)), handler_(std::move(handler)) {
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx);
      throw std::runtime_error("TLS set-up of the loopback server failed");
    }
    tls_context_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1) {
    ::close(listen_fd_);
    throw std::runtime_error("bad loopback address " + address_);
  }
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stop();
}

std::string LoopbackHttpServer::url() const {
  return std::string(tls_context_ ? "https://" : "http://") + address_ + ":" +
         std::to_string(port_);
}

void LoopbackHttpServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<LoopbackRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t LoopbackHttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void LoopbackHttpServer::set_reply_on_connect(std::optional<std::string> bytes) {
  std::lock_guard lock(mutex_);
  on_connect_ = std::move(bytes);
}

void LoopbackHttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void LoopbackHttpServer::stop() {
  if (stopping_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
  tls_context_ = nullptr;
}

int LoopbackHttpServer::unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void LoopbackHttpServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void LoopbackHttpServer::serve(int fd) {
  Channel ch{fd, nullptr};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
  if (tls_context_) {
    // Blocking reads with a time limit, so a silent client cannot hold the
    // server's stop.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssl.reset(SSL_new(static_cast<SSL_CTX*>(tls_context_)));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      return;  // the client refused the certificate, or spoke no TLS
    }
    ch.ssl = ssl.get();
  }
  std::optional<std::string> greeting;
  {
    std::lock_guard lock(mutex_);
    greeting = on_connect_;
  }
  if (greeting) {
    send_all(ch, *greeting, stopping_);
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  // Read the head, then as much body as Content-Length announces.
  std::string data;
  std::size_t head_end = std::string::npos;
  char buf[65536];
  const auto read_more = [&]() {
    while (!stopping_) {
      if (!ch.has_buffered()) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 20);
        if (r < 0) return false;
        if (r == 0) continue;
      }
      const ssize_t n = ch.recv_some(buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  };
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more()) return;
  }
  LoopbackRequest req;
  const std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t content_length = 0;
  while (line_end != std::string::npos && line_end < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers.emplace_back(line.substr(0, colon), value);
    if (lower(line.substr(0, colon)) == "content-length") content_length = std::stoul(value);
  }
  while (data.size() - (head_end + 4) < content_length) {
    if (!read_more()) return;
  }
  req.body = data.substr(head_end + 4, content_length);

  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
    handler = handler_;
  }
  LoopbackResponse res;
  if (handler) res = handler(req);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(res.delay_ms);
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (stopping_ || res.drop) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  if (res.raw) {
    send_all(ch, *res.raw, stopping_);
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
  if (res.status != 204 && res.status != 304) {
    out += "Content-Type: " + res.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  }
  for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (res.status != 204 && res.status != 304) out += res.body;
  send_all(ch, out, stopping_);
  if (ch.ssl) SSL_shutdown(ch.ssl);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace ovira::testing
