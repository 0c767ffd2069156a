/*
 * Checks the formats and failure behaviour of the identifier, encoding, hashing and file
 * permission helpers. Random values are tested by shape and by collecting them in a set, while
 * encodings and digests are compared with fixed results. File cases work inside a TempDir.
 */
#include "app/security/identifiers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "support/test_support.h"

namespace sec = ovira::security;
using ovira::testing::TempDir;

TEST(NewUuid, IsLowerCaseVersion4WithRfcVariantAndUnique) {
  // The fixed 4 is the version digit. The variant digit must have the top bits 10, which leaves 8
  // (1000) to b (1011).
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = sec::new_uuid();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a full count means no value repeated.
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(PairingToken, Is32UrlSafeCharactersOf24RandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string t = sec::generate_pairing_token();
    ASSERT_EQ(t.size(), 32u);
    ASSERT_EQ(
        t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << t;
    // 24 bytes are 192 bits, or 32 characters of 6 bits, so no padding is needed.
    EXPECT_EQ(sec::base64url_decode(t).size(), 24u);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Base64Url, EncodesAndDecodesWithAndWithoutPadding) {
  struct Case {
    std::string raw, padded, bare;
  };
  // The last two rows reach the two characters that differ from standard Base64: fb ff fe splits
  // into 62, 63, 63, 62, giving "-__-".
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {std::string("\xfb\xff\xfe", 3), "-__-", "-__-"},
      {std::string("\xff\xef", 2), "_-8=", "_-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sec::base64url_encode(c.raw, true), c.padded);
    EXPECT_EQ(sec::base64url_encode(c.raw, false), c.bare);
    EXPECT_EQ(sec::base64url_decode(c.padded), c.raw);
    EXPECT_EQ(sec::base64url_decode(c.bare), c.raw);
  }
  // "+" belongs to the standard alphabet and is refused, not translated.
  EXPECT_THROW(sec::base64url_decode("ab+c"), std::invalid_argument);
  // Five characters leave one over after a group of four, and its 6 bits cannot fill a byte.
  EXPECT_THROW(sec::base64url_decode("abcde"), std::invalid_argument);
}

TEST(FileSha256, MatchesKnownDigestsAcrossReadPieces) {
  TempDir dir;
  struct Case {
    std::string content, digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // One million "a": spans sixteen 64 KiB pieces and a partial one.
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto p = dir / ("f" + std::to_string(n++));
    ovira::testing::write_text(p, c.content);
    EXPECT_EQ(sec::file_sha256(p), c.digest);
  }
  EXPECT_THROW(sec::file_sha256(dir / "missing.bin"), std::runtime_error);
}

TEST(RestrictFilePermissions, SetsOwnerReadWriteOnlyAndIgnoresMissingFiles) {
  TempDir dir;
  const auto p = dir / "secret.db";
  ovira::testing::write_text(p, "x");
  // Starts from wide permissions, since a strict umask could already have created the file as 0600
  // and hidden a call that does nothing.
  ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
  sec::restrict_file_permissions(p);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NO_THROW(sec::restrict_file_permissions(dir / "nope" / "missing"));
}
