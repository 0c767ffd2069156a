#include "app/security/local_tls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>

#include "support/loopback_http_server.h"
#include "support/test_support.h"

namespace sec = ovira::security;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ovira::testing::run_process;
using ovira::testing::TempDir;

namespace {

const std::string OPENSSL = "/usr/bin/openssl";
constexpr auto DAY = std::chrono::hours(24);

std::string x509_text(const fs::path& cert) {
  const auto r = run_process(OPENSSL, {"x509", "-in", cert.string(), "-noout", "-text"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.out;
}

std::string x509_field(const fs::path& cert, const std::string& option) {
  const auto r =
      run_process(OPENSSL, {"x509", "-in", cert.string(), "-noout", option, "-nameopt", "compat"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.out;
}

// The text after "X509v3 Subject Alternative Name:" (the next line, trimmed).
std::string alt_names_line(const std::string& text) {
  const std::regex re("X509v3 Subject Alternative Name: *\\n *([^\\n]*)");
  std::smatch m;
  return std::regex_search(text, m, re) ? m[1].str() : "";
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

}  // namespace

TEST(LocalTlsNames, WantedNamesAreSortedLowerCaseAndNormalised) {
  const auto names = sec::wanted_tls_names(
      {"192.168.1.20", " Exam-Laptop.LAN ", "", "   ", "0:0:0:0:0:0:0:1", "10.0.0.5", "fe80::1"});
  EXPECT_EQ(names.dns,
            (std::vector<std::string>{"exam-laptop.lan", "localhost", "quorvaneovira.local"}));
  // "::1" appears once whatever way it was written; sorted as text.
  EXPECT_EQ(names.ips,
            (std::vector<std::string>{"10.0.0.5", "127.0.0.1", "192.168.1.20", "::1", "fe80::1"}));
  const auto none = sec::wanted_tls_names({});
  EXPECT_EQ(none.dns, (std::vector<std::string>{"localhost", "quorvaneovira.local"}));
  EXPECT_EQ(none.ips, (std::vector<std::string>{"127.0.0.1", "::1"}));
}

TEST(LocalTls, NewCertificateHasTheContentsPhonesNeed) {
  TempDir dir;
  const fs::path certs = dir / "data" / "certs";
  const auto now = std::chrono::system_clock::now();
  const sec::LocalTls tls = sec::ensure_local_tls(certs, {"192.168.1.20", "Laptop.Example"}, now);
  ASSERT_TRUE(tls.created);
  EXPECT_EQ(tls.cert, certs / "mobile.crt");
  EXPECT_EQ(tls.key, certs / "mobile.key");
  EXPECT_EQ(mode_of(certs), 0700u);
  EXPECT_EQ(mode_of(tls.key), 0600u);
  // No temporary files are left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(certs), fs::directory_iterator()), 2);

  const std::string key_pem = ovira::testing::read_text(tls.key);
  EXPECT_EQ(key_pem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u) << "PKCS#1, unencrypted";
  const auto key_check = run_process(OPENSSL, {"rsa", "-in", tls.key.string(), "-check", "-noout"});
  EXPECT_EQ(key_check.exit_status, 0) << key_check.err;

  const std::string text = x509_text(tls.cert);
  EXPECT_NE(text.find("Version: 3"), std::string::npos);
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
  EXPECT_NE(text.find("Exponent: 65537"), std::string::npos);
  EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
  EXPECT_NE(text.find("X509v3 Basic Constraints: critical\n                CA:FALSE"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("X509v3 Extended Key Usage: \n                TLS Web Server Authentication"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("X509v3 Subject Alternative Name: critical"), std::string::npos);
  EXPECT_EQ(alt_names_line(text),
            "DNS:laptop.example, DNS:localhost, DNS:quorvaneovira.local, IP Address:127.0.0.1, "
            "IP Address:192.168.1.20, IP Address:0:0:0:0:0:0:0:1");
  const std::string subject = "/C=IN/O=Quorvane Ovira/CN=Quorvane Ovira phone camera\n";
  EXPECT_EQ(x509_field(tls.cert, "-subject"), "subject=" + subject);
  EXPECT_EQ(x509_field(tls.cert, "-issuer"), "issuer=" + subject);

  // Serial: positive, at most 159 bits (40 hex digits with a top digit ≤ 7).
  const std::string serial = x509_field(tls.cert, "-serial");
  ASSERT_EQ(serial.rfind("serial=", 0), 0u);
  std::string hex = serial.substr(7, serial.size() - 8);
  hex.erase(0, std::min(hex.find_first_not_of('0'), hex.size()));
  EXPECT_FALSE(hex.empty());
  EXPECT_TRUE(hex.size() < 40 || (hex.size() == 40 && hex[0] <= '7')) << hex;
  EXPECT_EQ(hex, tls.serial.substr(tls.serial.find_first_not_of('0')));

  // Valid from five minutes before creation for 365 days.
  const auto check_end = [&](std::chrono::seconds from_now) {
    return run_process(OPENSSL, {"x509", "-in", tls.cert.string(), "-noout", "-checkend",
                                 std::to_string(from_now.count())})
               .exit_status == 0;
  };
  EXPECT_TRUE(check_end(std::chrono::duration_cast<std::chrono::seconds>(364 * DAY)));
  EXPECT_FALSE(check_end(std::chrono::duration_cast<std::chrono::seconds>(365 * DAY + 60s)));
  const std::string start = x509_field(tls.cert, "-startdate");
  const auto date = run_process("/usr/bin/date", {"-u", "-d", start.substr(10), "+%s"});
  ASSERT_EQ(date.exit_status, 0) << start;
  const long long created = std::chrono::system_clock::to_time_t(now);
  EXPECT_NEAR(static_cast<double>(std::stoll(date.out)), static_cast<double>(created - 300), 1.0);

  // The fingerprints agree with openssl's.
  const auto sha256 =
      run_process(OPENSSL, {"x509", "-in", tls.cert.string(), "-noout", "-fingerprint", "-sha256"});
  EXPECT_EQ(sha256.out,
            "sha256 Fingerprint=" + sec::certificate_sha256_fingerprint(tls.cert) + "\n");
  const auto spki = run_process(
      "/bin/sh",
      {"-c", OPENSSL + " x509 -in '" + tls.cert.string() + "' -pubkey -noout | " + OPENSSL +
                 " pkey -pubin -outform der | " + OPENSSL + " dgst -sha256 -binary | base64"});
  EXPECT_EQ(spki.out, sec::certificate_spki_sha256_base64(tls.cert) + "\n");
}

// When an existing certificate is kept and when it is replaced.
TEST(LocalTls, ReusesOnlyACertificateThatStillFits) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string name;
    std::vector<std::string> first;                    // names the first certificate was made for
    std::chrono::system_clock::duration made;          // its creation time, relative to now
    std::function<void(const sec::LocalTls&)> damage;  // done to the files in between
    std::vector<std::string> second;                   // names wanted later
    bool reused;
  };
  const auto garbage = [](const fs::path& p) { ovira::testing::write_text(p, "not a pem file\n"); };
  const std::vector<Case> cases = {
      {"same LAN address", {"192.168.1.20"}, 0s, nullptr, {"192.168.1.20"}, true},
      {"address changed", {"192.168.1.20"}, 0s, nullptr, {"192.168.1.21"}, false},
      {"covers more than wanted", {"192.168.1.20", "10.0.0.5"}, 0s, nullptr, {"10.0.0.5"}, true},
      {"IPv6 written another way", {"fe80::0:1"}, 0s, nullptr, {"FE80:0:0:0:0:0:0:1"}, true},
      {"host name in other case", {"Laptop.LAN"}, 0s, nullptr, {"LAPTOP.lan"}, true},
      {"new host name", {"laptop.lan"}, 0s, nullptr, {"other.lan"}, false},
      {"ends in 8 days", {}, -(357 * DAY), nullptr, {}, true},
      {"ends in 6 days", {}, -(359 * DAY), nullptr, {}, false},
      {"key deleted", {}, 0s, [](const sec::LocalTls& t) { fs::remove(t.key); }, {}, false},
      {"certificate deleted",
       {},
       0s,
       [](const sec::LocalTls& t) { fs::remove(t.cert); },
       {},
       false},
      {"damaged key", {}, 0s, [&](const sec::LocalTls& t) { garbage(t.key); }, {}, false},
      {"damaged certificate", {}, 0s, [&](const sec::LocalTls& t) { garbage(t.cert); }, {}, false},
      {"key of another certificate",
       {},
       0s,
       [](const sec::LocalTls& t) {
         const auto r =
             run_process(OPENSSL, {"genrsa", "-traditional", "-out", t.key.string(), "2048"});
         ASSERT_EQ(r.exit_status, 0) << r.err;
       },
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const sec::LocalTls first = sec::ensure_local_tls(dir.path(), c.first, now + c.made);
    ASSERT_TRUE(first.created);
    const std::string first_pem = ovira::testing::read_text(first.cert);
    if (c.damage) c.damage(first);
    const sec::LocalTls second = sec::ensure_local_tls(dir.path(), c.second, now);
    EXPECT_EQ(second.created, !c.reused);
    EXPECT_EQ(ovira::testing::read_text(second.cert) == first_pem, c.reused);
    EXPECT_EQ(mode_of(second.key), 0600u);
    if (c.reused) {
      EXPECT_EQ(second.serial, first.serial);
      continue;
    }
    // The replacement covers what is wanted now and matches its key.
    const std::string sans = alt_names_line(x509_text(second.cert));
    for (const auto& want : sec::wanted_tls_names(c.second).dns)
      EXPECT_NE(sans.find("DNS:" + want), std::string::npos) << sans;
    EXPECT_NE(second.serial, first.serial);
    const auto modulus = [&](const std::string& kind, const fs::path& f) {
      return run_process(OPENSSL, {kind, "-in", f.string(), "-noout", "-modulus"}).out;
    };
    EXPECT_EQ(modulus("x509", second.cert), modulus("rsa", second.key));
  }
}

TEST(LocalTls, ReplacesACertificateMadeUnderAnotherName) {
  TempDir dir;
  // Covers every wanted name, but was made by something else.
  const auto r = run_process(
      OPENSSL, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
                "/C=IN/O=Quorvane Ovira/CN=Some other camera", "-addext",
                "subjectAltName=DNS:localhost,DNS:quorvaneovira.local,IP:127.0.0.1,IP:::1",
                "-keyout", (dir / "mobile.key").string(), "-out", (dir / "mobile.crt").string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const sec::LocalTls tls = sec::ensure_local_tls(dir.path(), {}, std::chrono::system_clock::now());
  EXPECT_TRUE(tls.created);
  EXPECT_NE(x509_field(tls.cert, "-subject").find("CN=Quorvane Ovira phone camera"),
            std::string::npos);
}

TEST(LocalTls, ExistingFolderAndKeyAreMadeOwnerOnly) {
  TempDir dir;
  const fs::path certs = dir / "certs";
  fs::create_directories(certs);
  fs::permissions(certs, fs::perms::all, fs::perm_options::replace);
  const auto now = std::chrono::system_clock::now();
  const sec::LocalTls first = sec::ensure_local_tls(certs, {}, now);
  EXPECT_EQ(mode_of(certs), 0700u);
  fs::permissions(first.key,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  fs::perm_options::replace);
  const sec::LocalTls again = sec::ensure_local_tls(certs, {}, now);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(mode_of(again.key), 0600u);
}

// A real TLS client trusting nothing but this certificate completes the
// handshake by IP address and by host name; trusting another root it fails.
TEST(LocalTls, CurlTrustingOnlyThisCertificateConnects) {
  TempDir dir;
  const sec::LocalTls tls =
      sec::ensure_local_tls(dir / "certs", {"127.0.0.1"}, std::chrono::system_clock::now());
  ovira::testing::LoopbackHttpServer server(
      [](const ovira::testing::LoopbackRequest&) {
        return ovira::testing::json_reply({{"ok", true}});
      },
      "127.0.0.1", ovira::testing::LoopbackTls{tls.cert.string(), tls.key.string()});
  fs::create_directories(dir / "no-system-roots");
  const auto curl = [&](const std::string& host, const fs::path& root) {
    const std::string port = std::to_string(server.port());
    return run_process(
        "/usr/bin/curl",
        {"-sS", "--max-time", "20", "--cacert", root.string(), "--capath",
         (dir / "no-system-roots").string(), "--resolve",
         "quorvaneovira.local:" + port + ":127.0.0.1", "https://" + host + ":" + port + "/health"},
        {}, 30);
  };
  for (const std::string host : {"127.0.0.1", "localhost", "quorvaneovira.local"}) {
    const auto ok = curl(host, tls.cert);
    EXPECT_EQ(ok.exit_status, 0) << host << ": " << ok.err;
    EXPECT_EQ(ok.out, "{\"ok\":true}") << host;
  }
  const auto other = ovira::testing::make_self_signed_certificate(dir.path().string(), "127.0.0.1");
  const auto refused = curl("127.0.0.1", other.cert_file);
  EXPECT_EQ(refused.exit_status, 60) << "peer certificate cannot be verified: " << refused.err;
}
