/*
 * Carries out an HTTP request with libcurl and follows redirects itself. http_request() holds the
 * current hop and loops; perform() sends that hop on a fresh curl handle, gathers the reply
 * through on_data() and, for a file body, feeds and hashes it through FileBody. After a
 * redirecting reply the loop compares origins from url_origin() to decide whether to go on and
 * which method, body, headers and TLS choice the next hop gets. Transport trouble leaves as
 * TransportError and an unreadable body file as BodyFileError, while an HTTP error status is an
 * ordinary response.
 */
#include "app/net/http.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/net/tls.h"

namespace ovira::net {

namespace {

// curl_global_init() has to come before other libcurl work and is not thread-safe in every build,
// so the first request runs it once and concurrent callers wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body;
  std::size_t limit;
  bool too_large = false;
};

std::size_t on_data(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * n;
  // Tested before appending, so the body never grows past the limit: with a limit of 1000 and 900
  // bytes held, a piece of 100 fits exactly, while one of 200 is refused whole and ends the
  // transfer.
  if (sink->body->size() + bytes > sink->limit) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body->append(ptr, bytes);
  return bytes;
}

// A request body read from a file piece by piece as libcurl asks for it,
// hashed on the way so the caller learns the digest of what was sent
// without reading the file a second time.
class FileBody {
 public:
  // Measures the file by seeking to its end, because libcurl is told the length before the first
  // byte goes out. Throws BodyFileError when the file cannot be opened or measured.
  explicit FileBody(const std::filesystem::path& path)
      : file_(std::fopen(path.c_str(), "rb"), std::fclose), md_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!file_) throw BodyFileError("cannot open " + path.string());
    if (std::fseek(file_.get(), 0, SEEK_END) != 0)
      throw BodyFileError("cannot read " + path.string());
    const long end = std::ftell(file_.get());
    if (end < 0 || std::fseek(file_.get(), 0, SEEK_SET) != 0)
      throw BodyFileError("cannot read " + path.string());
    size_ = static_cast<std::uint64_t>(end);
    path_ = path.string();
    restart();
  }

  std::uint64_t size() const { return size_; }
  std::uint64_t sent() const { return sent_; }
  bool read_failed() const { return read_failed_; }
  const std::string& path() const { return path_; }

  // Finishes the hash, so it may be called once per pass, after the last byte was read; hashing
  // more needs restart() first.
  std::string digest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_.get(), out, &len);
    static const char* hex = "0123456789abcdef";
    std::string text;
    text.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
      text.push_back(hex[out[i] >> 4]);
      text.push_back(hex[out[i] & 0x0f]);
    }
    return text;
  }

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<FileBody*>(user);
    const std::size_t got = std::fread(buffer, 1, size * n, self->file_.get());
    // fread() returns 0 both at the end of the file and on an error, and ferror() tells them
    // apart. Without this check a read error would look like a normal end of the body.
    if (got == 0 && std::ferror(self->file_.get())) {
      self->read_failed_ = true;
      return CURL_READFUNC_ABORT;
    }
    EVP_DigestUpdate(self->md_.get(), buffer, got);
    self->sent_ += got;
    return got;
  }

  // libcurl rewinds the body when it has to send it again (a redirect);
  // only a rewind to the start is needed, and the digest starts over.
  static int on_seek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<FileBody*>(user);
    if (offset != 0 || origin != SEEK_SET || std::fseek(self->file_.get(), 0, SEEK_SET) != 0)
      return CURL_SEEKFUNC_CANTSEEK;
    self->restart();
    return CURL_SEEKFUNC_OK;
  }

 private:
  // Digest and byte count start over together, so both describe just the latest pass over the
  // file.
  void restart() {
    EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr);
    sent_ = 0;
  }

  std::unique_ptr<FILE, decltype(&std::fclose)> file_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_;
  std::uint64_t size_ = 0;
  std::uint64_t sent_ = 0;
  bool read_failed_ = false;
  std::string path_;
};

// os_errno matters only for a failed connection, where it separates a refusal by the host from
// other causes such as an unreachable network.
TransportFailure::Kind kind_of(CURLcode rc, long os_errno) {
  using K = TransportFailure::Kind;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return K::DNS;
    case CURLE_OPERATION_TIMEDOUT:
      return K::TIMEOUT;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return K::TLS;
    case CURLE_COULDNT_CONNECT:
      return os_errno == ECONNREFUSED ? K::REFUSED : K::OTHER;
    default:
      return K::OTHER;
  }
}

}  // namespace

namespace {

constexpr int MAX_REDIRECTS = 5;

// One hop: one request to one address, never following a redirect.
struct Hop {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<std::filesystem::path> body_file;
  std::optional<bool> verify;
};

// Runs a single hop. The size limit, timeout and system_trust come from `request`; what may change
// between hops comes from `hop`. The timeout starts afresh for each hop: with 10 s, a chain of
// three hops may take up to 30 s.
HttpResponse perform(const HttpRequest& request, const Hop& hop) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw TransportError({TransportFailure::Kind::OTHER, 0, 0, "curl_easy_init failed"});
  CURL* h = curl.get();

  HttpResponse response;
  response.url = hop.url;
  Sink sink{&response.body, request.max_body_bytes};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : hop.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers,
                                                                           curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  // Keeps libcurl from using signals for timeouts, which do not suit a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_seconds * 1000.0));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // Redirects are followed here, hop by hop, never by the library: each hop
  // gets its own origin check and its own TLS decision.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (hop.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  std::optional<FileBody> file_body;
  if (hop.body_file) {
    // libcurl keeps raw pointers to the object inside the optional, so file_body must stay in
    // place until the transfer ends.
    file_body.emplace(*hop.body_file);
    const auto size = static_cast<curl_off_t>(file_body->size());
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &FileBody::on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &*file_body);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &FileBody::on_seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &*file_body);
    // Larger pieces than the 64 KiB default: fewer reads and socket writes
    // for files of many megabytes, still a fixed, small amount of memory.
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
    if (hop.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
    } else {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, size);
    }
  } else if (hop.body) {
    // libcurl does not copy these bytes, so hop must outlive the transfer. The explicit size lets
    // the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
  } else if (hop.method == "POST") {
    // Without post fields libcurl would ask its read function, by default standard input, for the
    // body.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }

  const TlsSetup tls = ssl_context_for_url(hop.url, hop.verify);
  if (tls.use_tls) {
    // With system_trust the verify and ca_file values in `tls` are ignored and both checks are on.
    if (request.system_trust) {
      // libcurl's defaults: verification against the system's store.
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    } else {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, tls.verify ? 1L : 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, tls.verify ? 2L : 0L);
      if (tls.verify && tls.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, tls.ca_file->c_str());
    }
  }

  const CURLcode rc = curl_easy_perform(h);
  // Tested before rc: the aborted read also makes the transfer fail, and would otherwise surface
  // as a TransportError that hides the file problem.
  if (file_body && file_body->read_failed())
    throw BodyFileError("cannot read " + file_body->path());
  if (rc != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    TransportFailure f;
    // The abort from on_data() reaches rc as a plain write error, which kind_of() would call
    // OTHER, so the flag decides first.
    f.kind = sink.too_large ? TransportFailure::Kind::TOO_LARGE : kind_of(rc, os_errno);
    f.os_error = static_cast<int>(os_errno);
    f.text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    throw TransportError(std::move(f));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  char* ct = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct)
    response.content_type = ct;
  if (file_body) {
    response.body_bytes_sent = file_body->sent();
    response.body_sha256 = file_body->digest();
  }
  char* location = nullptr;
  // libcurl gives the absolute address it would have gone to, with a relative Location already
  // resolved. The string belongs to the handle, so it is copied before the handle is released.
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
    response.redirect_url = location;
  return response;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_http_url(const std::string& url) {
  const std::string origin = url_origin(url);
  return origin.starts_with("http://") || origin.starts_with("https://");
}

// Headers that carry the caller's credentials: never sent to another origin.
bool is_credential_header(const std::string& name) {
  std::string lower;
  for (char c : name)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower == "authorization" || lower == "cookie" || lower == "proxy-authorization";
}

}  // namespace

// Gives scheme, host and port in lower case with the scheme's default port filled in, so an https
// address without a port equals one that spells out 443. Empty when the text cannot be parsed or
// one of the three cannot be read.
std::string url_origin(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string origin;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = std::string(scheme) + "://" + host + ":" + port;
      for (auto& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return origin;
}

HttpResponse http_request(const HttpRequest& request) {
  global_init();
  const std::string first_origin = url_origin(request.url);
  Hop hop{request.method, request.url,       request.headers,
          request.body,   request.body_file, request.verify};
  for (int redirects = 0;; ++redirects) {
    HttpResponse response = perform(request, hop);
    if (!is_redirect(response.status) || response.redirect_url.empty()) return response;
    if (!is_http_url(response.redirect_url)) return response;  // not a scheme we follow
    // Five redirects are followed: the sixth redirecting reply arrives with redirects at 5 and
    // throws.
    if (redirects == MAX_REDIRECTS) {
      throw TransportError({TransportFailure::Kind::OTHER, 0, 0,
                            "more than " + std::to_string(MAX_REDIRECTS) + " redirects"});
    }
    // Compared with the first address, not the previous hop: going from A to B and back to A
    // counts as the same origin again, yet credential headers removed for B stay removed, since
    // next is copied from hop.
    const bool same_origin = url_origin(response.redirect_url) == first_origin;
    if (!same_origin && request.redirects == Redirects::SAME_ORIGIN) return response;
    Hop next = hop;
    next.url = response.redirect_url;
    const long s = response.status;
    // 303 turns into GET whatever the method was, 301 and 302 only after a POST; 307 and 308 keep
    // method and body. A PUT answered with 302 thus stays a PUT.
    if (s == 303 || ((s == 301 || s == 302) && hop.method == "POST")) {
      next.method = "GET";
      next.body.reset();
      next.body_file.reset();
      // The body is gone, so the header describing it goes too.
      std::erase_if(next.headers, [](const auto& h) {
        return h.first.size() == 12 && curl_strequal(h.first.c_str(), "content-type");
      });
    } else if ((hop.body || hop.body_file) && !same_origin) {
      return response;  // a body (a password, say) is never re-sent elsewhere
    }
    if (!same_origin) {
      std::erase_if(next.headers, [](const auto& h) { return is_credential_header(h.first); });
    }
    // The caller's explicit TLS choice holds for its own server only.
    next.verify = same_origin ? request.verify : std::nullopt;
    hop = std::move(next);
  }
}

}  // namespace ovira::net
