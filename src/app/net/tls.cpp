/*
 * Decides from a URL and an optional override how a connection is secured: ssl_context_for_url
 * reads the scheme, then the `verify` choice or the host's address range, and last whether the CA
 * bundle loads. The first test that settles the matter returns. The only state kept between calls
 * is the set of bundle paths already warned about, guarded by a mutex.
 */
#include "app/net/tls.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <mutex>
#include <set>

#include "app/config/paths.h"
#include "app/core/text.h"
#include "app/logging/log.h"

namespace ovira::net {

bool is_private_host(std::string_view host_in) {
  std::string host(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "::1" || host == "127.0.0.1" || host == "localhost") return true;
  in_addr addr{};
  // Host names and IPv6 addresses other than ::1 do not parse as dotted IPv4 and count as not
  // private; no name is looked up.
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  const uint32_t ip = ntohl(addr.s_addr);
  // For 172.16/12 the top 12 bits are compared: 172 * 16 + 1 = 2753, so 172.16.x.x to 172.31.x.x
  // match, while 172.32.x.x gives 2754.
  return (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1u) || (ip >> 16) == ((192u << 8) | 168u);
}

std::string url_host(std::string_view url) {
  CURLU* h = curl_url();
  if (!h) return {};
  std::string host;
  if (curl_url_set(h, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(h, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
      host = part;
      curl_free(part);
    }
  }
  curl_url_cleanup(h);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

std::filesystem::path ca_bundle_path() {
  return config::bundle_dir() / "certs" / "cacert.pem";
}

bool ca_bundle_loadable(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return false;
  X509_free(cert);
  return true;
}

TlsSetup ssl_context_for_url(std::string_view url, std::optional<bool> verify) {
  TlsSetup setup;
  const auto colon = url.find("://");
  if (colon == std::string_view::npos ||
      core::to_lower(std::string(url.substr(0, colon))) != "https") {
    return setup;
  }
  setup.use_tls = true;
  // An unset `verify` does not equal false, so it falls to the host test; an explicit true keeps
  // the checks even for a private host.
  if (verify == false || (!verify && is_private_host(url_host(url)))) {
    setup.verify = false;
    return setup;
  }
  const auto bundle = ca_bundle_path();
  if (ca_bundle_loadable(bundle)) {
    setup.ca_file = bundle;
    return setup;
  }
  // Warn once per missing bundle path, not at every request.
  static std::mutex mutex;
  static std::set<std::string> warned;
  std::lock_guard lock(mutex);
  if (warned.insert(bundle.string()).second) {
    logging::get_logger("api")->warning(
        "CA bundle {} unavailable; using the system's default trust store", bundle.string());
  }
  return setup;
}

}  // namespace ovira::net
