/*
 * Checks how the TLS settings for a request follow from its URL: the host is taken out, judged
 * private or not, and combined with an optional verify flag to decide whether certificates are
 * checked and against which CA file. The TlsSetupTest fixture points the bundle folder at an empty
 * temporary directory, so each test decides whether a CA bundle exists there.
 */
#include "app/net/tls.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/config/paths.h"
#include "support/test_support.h"

using namespace ovira::net;
namespace fs = std::filesystem;

TEST(Tls, PrivateHosts) {
  struct Case {
    std::string host;
    bool is_private;
  };
  const std::vector<Case> cases = {
      {"localhost", true},       {"LOCALHOST", true},
      {"127.0.0.1", true},       {"::1", true},
      {"[::1]", true},           {"10.0.0.1", true},
      {"10.255.255.255", true},  {"172.16.0.1", true},
      {"172.31.255.255", true},  {"172.15.255.255", false},
      {"172.32.0.1", false},     {"192.168.1.20", true},
      {"192.169.0.1", false},    {"127.0.0.2", false},
      {"8.8.8.8", false},        {"exam.example.com", false},
      {"10.example.com", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_private_host(c.host), c.is_private) << c.host;
}

// Port, path and IPv6 brackets are dropped but upper case is kept, so is_private_host() has to
// ignore case itself.
TEST(Tls, HostsOfAddresses) {
  EXPECT_EQ(url_host("https://Exam.Example.com:8443/api"), "Exam.Example.com");
  EXPECT_EQ(url_host("https://[::1]:9/x"), "::1");
  EXPECT_EQ(url_host("http://192.168.0.5"), "192.168.0.5");
  EXPECT_EQ(url_host("not an address"), "");
}

class TlsSetupTest : public ::testing::Test {
 protected:
  ovira::testing::TempDir dir;
  void SetUp() override {
    ovira::config::FolderOverrides o;
    o.bundle_dir = dir.path();
    ovira::config::set_folder_overrides(o);
  }
  // The override outlives a single test, so it is cleared before the directory it names is
  // removed.
  void TearDown() override { ovira::config::set_folder_overrides(std::nullopt); }
  void install_bundle() {
    fs::create_directories(dir / "certs");
    // Uses the system's own CA file as a bundle that really loads; copy_file throws if that file
    // is missing or the target already exists.
    fs::copy_file("/etc/ssl/certs/ca-certificates.crt", dir / "certs" / "cacert.pem");
  }
};

TEST_F(TlsSetupTest, ChoosesVerificationByHostAndFlag) {
  install_bundle();
  EXPECT_EQ(ca_bundle_path(), dir / "certs" / "cacert.pem");
  struct Case {
    std::string url;
    std::optional<bool> verify;
    bool use_tls, verified;
  };
  const std::vector<Case> cases = {
      {"http://exam.example.com", std::nullopt, false, true},
      {"HTTP://127.0.0.1:8000", false, false, true},
      {"https://127.0.0.1:8443", std::nullopt, true, false},
      {"https://localhost/api", std::nullopt, true, false},
      {"https://[::1]:8443", std::nullopt, true, false},
      {"https://192.168.1.4", std::nullopt, true, false},
      {"https://192.168.1.4", true, true, true},
      {"https://exam.example.com", std::nullopt, true, true},
      {"HTTPS://exam.example.com", true, true, true},
      {"https://exam.example.com", false, true, false},
  };
  for (const auto& c : cases) {
    const TlsSetup s = ssl_context_for_url(c.url, c.verify);
    EXPECT_EQ(s.use_tls, c.use_tls) << c.url;
    if (!c.use_tls) continue;
    EXPECT_EQ(s.verify, c.verified) << c.url;
    if (c.verified) {
      EXPECT_EQ(s.ca_file, std::optional<fs::path>(dir / "certs" / "cacert.pem")) << c.url;
    } else {
      EXPECT_FALSE(s.ca_file) << c.url;
    }
  }
}

TEST_F(TlsSetupTest, FallsBackToTheSystemStoreWithoutAUsableBundle) {
  // No bundle is installed here: checking stays on, and the empty ca_file stands for the system
  // store.
  TlsSetup s = ssl_context_for_url("https://exam.example.com");
  EXPECT_TRUE(s.verify);
  EXPECT_FALSE(s.ca_file);
  // A file that holds no certificate is as good as none.
  fs::create_directories(dir / "certs");
  ovira::testing::write_text(dir / "certs" / "cacert.pem", "not a certificate\n");
  EXPECT_FALSE(ca_bundle_loadable(dir / "certs" / "cacert.pem"));
  s = ssl_context_for_url("https://exam.example.com");
  // An unusable bundle must change only the source of the CAs, never switch checking off.
  EXPECT_TRUE(s.verify);
  EXPECT_FALSE(s.ca_file);
}
