#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovira::net {

// How a request sets up TLS: none for plain HTTP; for HTTPS either no checks
// at all (private hosts) or verification against a CA file (the
// application's bundle) or, without one, the system's trust store.
struct TlsSetup {
  bool use_tls = false;
  bool verify = true;
  std::optional<std::filesystem::path> ca_file;  // none: the system's trust store
};

// "::1", "127.0.0.1", "localhost", or an address of 10/8, 172.16/12 or 192.168/16.
bool is_private_host(std::string_view host);

// The host of an absolute address, without brackets for IPv6; empty when the
// address has none.
std::string url_host(std::string_view url);

// The application's own CA certificate bundle, a data file shipped with the
// program: <bundle folder>/certs/cacert.pem.
std::filesystem::path ca_bundle_path();

// True when the file holds at least one readable PEM certificate.
bool ca_bundle_loadable(const std::filesystem::path& path);

// TLS set-up for a request to `url`. `verify` false, or unset with a private
// host: no certificate or host-name checks (private deployments use
// self-signed certificates). Otherwise verified against the application's CA
// bundle, or the system's trust store (with a warning) when the bundle cannot
// be loaded.
TlsSetup ssl_context_for_url(std::string_view url, std::optional<bool> verify = std::nullopt);

}  // namespace ovira::net
