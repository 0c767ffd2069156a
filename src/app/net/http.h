#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ovira::net {

// One blocking HTTP request; the HTTP library behind it stays in http.cpp.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // the only headers sent
  std::optional<std::string> body;
  // A body streamed from this file instead of `body` (uploads of files too
  // large to hold in memory). The file is opened when the request starts.
  std::optional<std::filesystem::path> body_file;
  double timeout_seconds = 20.0;           // total time limit
  std::optional<bool> verify;              // TLS verification, see ssl_context_for_url
  std::size_t max_body_bytes = 32u << 20;  // a longer reply body is refused
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string content_type;
  // With a body_file: the bytes sent and the lower-case hexadecimal SHA-256
  // of exactly those bytes (taken while streaming, started over when the
  // transfer is rewound for a redirect).
  std::uint64_t body_bytes_sent = 0;
  std::string body_sha256;
};

// The request's body_file could not be opened or read; no reply was taken
// as complete.
class BodyFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why a request got no HTTP reply.
struct TransportFailure {
  enum class Kind { DNS, TLS, TIMEOUT, REFUSED, TOO_LARGE, OTHER };
  Kind kind = Kind::OTHER;
  int os_error = 0;   // errno of the failing system call, 0 when unknown
  int win_error = 0;  // Windows socket error number, 0 elsewhere
  std::string text;   // the HTTP library's description (for logs only)
};

class TransportError : public std::runtime_error {
 public:
  explicit TransportError(TransportFailure f)
      : std::runtime_error(f.text), failure_(std::move(f)) {}
  const TransportFailure& failure() const { return failure_; }

 private:
  TransportFailure failure_;
};

// Sends the request with the TLS set-up of ssl_context_for_url and returns
// any HTTP reply (error statuses included). Follows up to 5 redirects on
// http/https only. Throws TransportError when no reply arrived, and
// BodyFileError when the body_file cannot be opened or read.
HttpResponse http_request(const HttpRequest& request);

}  // namespace ovira::net
