#include "app/security/local_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

#include "app/config/paths.h"
#include "app/logging/log.h"
#include "app/security/identifiers.h"

namespace ovira::security {

namespace fs = std::filesystem;

namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

[[noreturn]] void fail(const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = what;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  throw std::runtime_error(text);
}

// The address bytes of an IPv4 or IPv6 text; none for anything else.
std::optional<std::string> ip_bytes(std::string_view text) {
  const std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1)
    return std::string(reinterpret_cast<char*>(buf), 16);
  return std::nullopt;
}

std::string ip_text(const std::string& bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  const int family = bytes.size() == 4 ? AF_INET : AF_INET6;
  if (!inet_ntop(family, bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(std::string_view s) {
  const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Creates `dir` (and its parents) with the last folder owner-only from the
// moment it exists, and tightens an existing one.
void make_private_dir(const fs::path& dir) {
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path());
  if (::mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

// Writes `bytes` to a new owner-only file beside `target` and renames it over
// `target`, so a reader sees the old file or the whole new one.
void write_atomically(const fs::path& target, std::string_view bytes) {
  const fs::path part = target.string() + ".part-" + new_uuid().substr(0, 8);
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    throw std::runtime_error("cannot create " + part.string() + ": " + std::strerror(errno));
  }
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  std::error_code ec;
  if (ok) fs::rename(part, target, ec);
  if (!ok || ec) {
    fs::remove(part, ec);
    throw std::runtime_error("cannot write " + target.string());
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

X509Ptr load_cert(const fs::path& path) {
  const std::string pem = read_file(path);
  if (pem.empty()) return nullptr;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return cert;
}

KeyPtr load_key(const fs::path& path) {
  const std::string pem = read_file(path);
  if (pem.empty()) return nullptr;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return key;
}

std::string common_name(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// The certificate's DNS names (lower case) and IP addresses (as bytes).
std::pair<std::set<std::string>, std::set<std::string>> alt_names(X509* cert) {
  std::set<std::string> dns, ips;
  NamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return {dns, ips};
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* s = name->d.dNSName;
      dns.insert(lower(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                   static_cast<std::size_t>(ASN1_STRING_length(s)))));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = name->d.iPAddress;
      ips.insert(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                             static_cast<std::size_t>(ASN1_STRING_length(s))));
    }
  }
  return {dns, ips};
}

// Why an existing pair cannot be reused; empty when it can.
std::string reuse_problem(const fs::path& cert_file, const fs::path& key_file,
                          const TlsNames& wanted, std::chrono::system_clock::time_point now) {
  if (!fs::exists(cert_file) || !fs::exists(key_file)) return "missing";
  X509Ptr cert = load_cert(cert_file);
  if (!cert) return "unreadable certificate";
  time_t limit =
      std::chrono::system_clock::to_time_t(now + std::chrono::hours(24 * CERT_RENEW_DAYS));
  // The certificate must end strictly after the limit.
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &limit) <= 0)
    return "near its end";
  if (common_name(cert.get()) != CERT_COMMON_NAME) return "another name";
  const auto [dns, ips] = alt_names(cert.get());
  for (const auto& name : wanted.dns)
    if (!dns.count(name)) return "does not cover " + name;
  for (const auto& ip : wanted.ips)
    if (!ips.count(*ip_bytes(ip))) return "does not cover " + ip;
  KeyPtr key = load_key(key_file);
  if (!key) return "unreadable key";
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return "key does not match";
  }
  return {};
}

void add_extension(X509* cert, int nid, const char* value, X509V3_CTX* ctx) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail("cannot add certificate extension");
}

std::string hex_upper(const unsigned char* data, std::size_t n, std::string_view sep) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += sep;
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0F]);
  }
  return out;
}

std::string serial_hex(X509* cert) {
  BnPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) return {};
  char* hex = BN_bn2hex(bn.get());
  std::string out = hex ? hex : "";
  OPENSSL_free(hex);
  return out;
}

struct Made {
  std::string cert_pem;
  std::string key_pem;
  std::string serial;
};

Made make_certificate(const TlsNames& names, std::chrono::system_clock::time_point now) {
  KeyPtr key(EVP_RSA_gen(CERT_KEY_BITS));  // public exponent 65537
  if (!key) fail("cannot generate an RSA key");

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) fail("cannot make a certificate");

  // A positive random serial of at most 159 bits (never zero).
  BnPtr serial(BN_new());
  do {
    if (!serial || BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1)
      fail("cannot make a serial number");
  } while (BN_is_zero(serial.get()));
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    fail("cannot set the serial number");

  time_t created = std::chrono::system_clock::to_time_t(now);
  if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -CERT_BACKDATE_SECONDS, &created) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), CERT_VALID_DAYS, 0, &created))
    fail("cannot set the validity");

  X509_NAME* subject = X509_get_subject_name(cert.get());
  const auto add_entry = [&](const char* field, const char* value) {
    if (X509_NAME_add_entry_by_txt(subject, field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value), -1, -1, 0) != 1)
      fail("cannot set the certificate name");
  };
  add_entry("C", CERT_COUNTRY);
  add_entry("O", CERT_ORG);
  add_entry("CN", CERT_COMMON_NAME);
  if (X509_set_issuer_name(cert.get(), subject) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1)
    fail("cannot make a certificate");

  // Alternative names: the DNS names, then the IP addresses, both sorted.
  NamesPtr alt(sk_GENERAL_NAME_new_null());
  if (!alt) fail("cannot make the alternative names");
  const auto push = [&](int type, const std::string& bytes) {
    // dNSName is an IA5String and iPAddress an octet string; both are ASN1_STRINGs.
    ASN1_STRING* value = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (!name || !value ||
        ASN1_STRING_set(value, bytes.data(), static_cast<int>(bytes.size())) != 1) {
      GENERAL_NAME_free(name);
      ASN1_STRING_free(value);
      fail("cannot make an alternative name");
    }
    GENERAL_NAME_set0_value(name, type, value);
    if (sk_GENERAL_NAME_push(alt.get(), name) <= 0) {
      GENERAL_NAME_free(name);
      fail("cannot make the alternative names");
    }
  };
  for (const auto& dns : names.dns) push(GEN_DNS, dns);
  for (const auto& ip : names.ips) push(GEN_IPADD, *ip_bytes(ip));
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, alt.get(), 0, X509V3_ADD_DEFAULT) != 1)
    fail("cannot add the alternative names");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE", &ctx);
  add_extension(cert.get(), NID_ext_key_usage, "serverAuth", &ctx);

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail("cannot sign the certificate");

  Made out;
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1)
    fail("cannot encode the certificate");
  const auto take = [](BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
  };
  out.cert_pem = take(cert_bio.get());
  out.key_pem = take(key_bio.get());
  out.serial = serial_hex(cert.get());
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

TlsNames wanted_tls_names(const std::vector<std::string>& extra_names) {
  std::set<std::string> dns = {"localhost", CERT_MDNS_NAME};
  std::set<std::string> ips = {"127.0.0.1", "::1"};
  for (const auto& raw : extra_names) {
    const std::string name = trimmed(raw);
    if (name.empty()) continue;
    if (const auto bytes = ip_bytes(name)) {
      ips.insert(ip_text(*bytes));
    } else {
      dns.insert(lower(name));
    }
  }
  return {{dns.begin(), dns.end()}, {ips.begin(), ips.end()}};
}

fs::path cert_dir() {
  const fs::path dir = config::user_data_dir() / "certs";
  make_private_dir(dir);
  return dir;
}

LocalTls ensure_local_tls(const fs::path& dir, const std::vector<std::string>& extra_names,
                          std::chrono::system_clock::time_point now) {
  const TlsNames wanted = wanted_tls_names(extra_names);
  make_private_dir(dir);
  LocalTls out;
  out.cert = dir / CERT_NAME;
  out.key = dir / KEY_NAME;
  const std::string problem = reuse_problem(out.cert, out.key, wanted, now);
  if (problem.empty()) {
    if (X509Ptr cert = load_cert(out.cert)) out.serial = serial_hex(cert.get());
    // A key left readable by an older build is tightened.
    restrict_file_permissions(out.key);
    return out;
  }
  const Made made = make_certificate(wanted, now);
  // Key first: a crash between the two renames leaves a pair that does not
  // match, which the next start replaces.
  write_atomically(out.key, made.key_pem);
  write_atomically(out.cert, made.cert_pem);
  out.serial = made.serial;
  out.created = true;
  logging::get_logger("security.local_tls")
      ->info("Wrote local TLS certificate covering IPs {}", joined(wanted.ips));
  return out;
}

LocalTls ensure_local_tls(const std::vector<std::string>& extra_names) {
  return ensure_local_tls(cert_dir(), extra_names, std::chrono::system_clock::now());
}

std::string certificate_sha256_fingerprint(const fs::path& cert_file) {
  X509Ptr cert = load_cert(cert_file);
  if (!cert) throw std::runtime_error("no certificate in " + cert_file.string());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert.get(), EVP_sha256(), md, &n) != 1) fail("cannot digest the certificate");
  return hex_upper(md, n, ":");
}

std::string certificate_spki_sha256_base64(const fs::path& cert_file) {
  X509Ptr cert = load_cert(cert_file);
  if (!cert) throw std::runtime_error("no certificate in " + cert_file.string());
  unsigned char* der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
  if (n <= 0) fail("cannot encode the public key");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  const int ok = EVP_Digest(der, static_cast<std::size_t>(n), md, &md_len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  if (ok != 1) fail("cannot digest the public key");
  unsigned char b64[64] = {};
  const int len = EVP_EncodeBlock(b64, md, static_cast<int>(md_len));
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(len));
}

}  // namespace ovira::security
