// ovira-devices cert run as a real process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace ovira::testing {
namespace {

using Json = nlohmann::ordered_json;
const std::string BINARY = OVIRA_DEVICES_BIN;

TEST(DevicesToolCert, MakesOnceThenReusesUntilTheAddressesChange) {
  TempDir dir;
  const auto run = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"cert", "--data", dir.path().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = run_process(BINARY, args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return Json::parse(r.out);
  };
  const Json first = run({"192.168.1.20"});
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cert", "key", "serial", "created", "sha256"}));
  EXPECT_EQ(first["cert"], (dir / "certs" / "mobile.crt").string());
  EXPECT_EQ(first["key"], (dir / "certs" / "mobile.key").string());
  EXPECT_EQ(first["created"], true);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "certs" / "mobile.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const Json again = run({"192.168.1.20"});
  EXPECT_EQ(again["created"], false);
  EXPECT_EQ(again["serial"], first["serial"]);
  EXPECT_EQ(again["sha256"], first["sha256"]);

  const Json moved = run({"192.168.1.21", "Laptop.LAN"});
  EXPECT_EQ(moved["created"], true);
  EXPECT_NE(moved["serial"], first["serial"]);
  const auto text = run_process(
      "/usr/bin/openssl",
      {"x509", "-in", moved["cert"].get<std::string>(), "-noout", "-ext", "subjectAltName"});
  EXPECT_NE(text.out.find("DNS:laptop.lan"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("IP Address:192.168.1.21"), std::string::npos) << text.out;
}

TEST(DevicesToolCert, BadUsageExitsWithTwo) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"cert"}, {"cert", "--data"}, {"cert", "--bogus", "x"}}) {
    const auto r = run_process(BINARY, args);
    EXPECT_EQ(r.exit_status, 2) << args.size();
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace ovira::testing
