#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ovira::testing {

// One request as the loopback server received it.
struct LoopbackRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  // The value of a header by name in any case; empty when absent.
  std::string header(const std::string& name) const;
};

// What the server does with one request.
struct LoopbackResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;                // wait before answering
  bool drop = false;               // close the connection without an answer
  std::optional<std::string> raw;  // bytes sent instead of a formatted answer
};

// A JSON answer with the given status.
inline LoopbackResponse json_reply(const nlohmann::ordered_json& body, int status = 200) {
  LoopbackResponse r;
  r.status = status;
  r.body = body.dump();
  return r;
}

// A certificate and its key in PEM files, for a server speaking TLS.
struct LoopbackTls {
  std::string cert_file;
  std::string key_file;
};

// Makes a self-signed certificate for `ip` (its common name and its one
// subject alternative name) with the openssl program, in `dir`.
LoopbackTls make_self_signed_certificate(const std::string& dir, const std::string& ip);

// A small HTTP/1.1 server on a loopback address (127.0.0.1 unless told, an
// ephemeral port) run by a thread of the test process, one thread per
// connection; with a certificate it speaks HTTPS. Answers every request
// through a handler that tests can replace at any time.
class LoopbackHttpServer {
 public:
  using Handler = std::function<LoopbackResponse(const LoopbackRequest&)>;

  explicit LoopbackHttpServer(Handler handler = {}, std::string address = "127.0.0.1",
                              std::optional<LoopbackTls> tls = std::nullopt);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>" ("https://" with TLS)
  void set_handler(Handler handler);
  std::vector<LoopbackRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();
  // When set, every new connection gets these bytes at once and is closed,
  // without reading a request (a peer that does not speak what was expected).
  void set_reply_on_connect(std::optional<std::string> bytes);
  // Stops accepting and ends every connection; called by the destructor.
  void stop();

  // A loopback port on which nothing listens (bound once, then closed).
  static int unused_port();

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::string address_;
  void* tls_context_ = nullptr;  // SSL_CTX when speaking TLS
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  Handler handler_;
  std::optional<std::string> on_connect_;
  std::vector<LoopbackRequest> requests_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace ovira::testing
