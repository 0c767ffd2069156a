/*
 * Checks StoreCipher against known Fernet keys and tokens, against damaged input and, where Python
 * has the module, against a live second implementation. A pass phrase goes through
 * derive_fernet_key to become a key, and the cipher built from it must turn text into tokens and
 * back. Fixed time stamps and IVs make the known tokens reproducible, while plain encrypt picks
 * its own IV, so its tokens can only be checked by decrypting them.
 */
#include "app/database/store_cipher.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

using ovira::database::CipherError;
using ovira::database::derive_fernet_key;
using ovira::database::StoreCipher;

namespace {

// Byte i is start + step * i, cut to 8 bits: iv_of(0, 1) gives 00 01 ... 0F and iv_of(0xAA, 0)
// gives sixteen AA bytes.
std::array<unsigned char, 16> iv_of(unsigned char start, unsigned char step) {
  std::array<unsigned char, 16> iv{};
  for (std::size_t i = 0; i < iv.size(); ++i) {
    iv[i] = static_cast<unsigned char>(start + step * i);
  }
  return iv;
}

}  // namespace

// Keys computed independently with Python's hashlib.pbkdf2_hmac over the same
// 29-byte salt and 120000 iterations.
TEST(StoreCipher, DerivesTheFernetKeyWithPbkdf2) {
  struct Case {
    std::string pass, key;
  };
  const std::vector<Case> cases = {
      {"ovira-development-local-store-key", "0Hxm3JASwpsxXda02SC0_nZyTsOj3BNbOwF30-UPzzs="},
      {"correct horse battery staple", "SDNOGsEsbuSra88i9tbjnFWX1ZELLTg4Je5oafjX7pY="},
      {"", "hNDC0IBCXhxwl2xx8KrARlpY9WxJc313x2V1MirztQM="},
  };
  // The salt is an input to each derived key, so a change to it would make tokens written earlier
  // undecryptable.
  EXPECT_EQ(ovira::database::STORE_KEY_SALT.size(), 29u);
  for (const auto& c : cases) EXPECT_EQ(derive_fernet_key(c.pass), c.key) << c.pass;
}

// Tokens made by Python's `cryptography` Fernet (and the format's published
// example for the first) with fixed time stamps and IVs: ours must match byte
// for byte, and decrypt them back.
TEST(StoreCipher, MatchesFernetTokensFromAnotherImplementation) {
  struct Case {
    std::string key, plain;
    std::uint64_t ts;
    std::array<unsigned char, 16> iv;
    std::string token;
  };
  const std::string dev_key = "0Hxm3JASwpsxXda02SC0_nZyTsOj3BNbOwF30-UPzzs=";
  const std::vector<Case> cases = {
      {"cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=", "hello", 499162800, iv_of(0, 1),
       "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_"
       "5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU"
       "4IwqDA=="},
      {dev_key, "hello", 499162800, iv_of(0, 1),
       "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0OD0mOkmwsSoxZZ3bKg5OvptvbvsjJToehjOJrvo-P-"
       "Qo2H5wi4ISlzassGN38"
       "THbK8w=="},
      {dev_key, "{\"a\":\"\xc3\xa9\xe6\xbc\xa2\"}", 1700000000, iv_of(0xAA, 0),
       "gAAAAABlU_EAqqqqqqqqqqqqqqqqqqqqqr0rpZJl4zsyCgIU3s84aqmHZ9RaCQ6uu_"
       "yRPohwTzPXuzWRcK9AqWbvxxFC"
       "B0wArg=="},
      // A whole block of plain text gets a whole block of padding.
      {dev_key, "0123456789abcdef", 1, iv_of(0, 0),
       "gAAAAAAAAAABAAAAAAAAAAAAAAAAAAAAAPLuZK_ri_wCCQj20CaN7gmNiT_"
       "anvWbXC5pWoftEeYjJ8TTuznYf1rztZDd"
       "U_mS40-ugxmGD-GGxTONr6JuSos="},
  };
  for (const auto& c : cases) {
    // from_fernet_key takes a finished key as it is, while the constructor used further down takes
    // a pass phrase and derives the key first.
    const auto cipher = StoreCipher::from_fernet_key(c.key);
    EXPECT_EQ(cipher.encrypt_at(c.plain, c.ts, c.iv), c.token);
    EXPECT_EQ(cipher.decrypt(c.token), c.plain);
  }
  // A random-IV token made elsewhere with the key of the development pass phrase.
  const StoreCipher from_pass("ovira-development-local-store-key");
  EXPECT_EQ(from_pass.decrypt("gAAAAABrILb-etlvsa5pVUplXYnS2JqQderY5DapapxUcwEfrnbD_-_LtR3f5i2KV6Q"
                              "igN-wJhMwv_SQbyntdEVT_wYWjLlhWA=="),
            "made elsewhere");
}

TEST(StoreCipher, RoundTripsAndRejectsEveryDamagedToken) {
  const StoreCipher cipher("pass phrase one");
  // The explicit length 19 keeps the embedded NUL; without it the string would end after the 8
  // characters before the NUL. With the 1000 x's the text is 1019 bytes, not a multiple of the
  // 16-byte block.
  const std::string plain = std::string("answers \0 and bytes", 19) + std::string(1000, 'x');
  const std::string token = cipher.encrypt(plain);
  EXPECT_EQ(cipher.decrypt(token), plain);
  EXPECT_NE(cipher.encrypt(plain), token);  // fresh IV each time

  std::string flipped = token;
  // Picking between two letters guarantees a real change. Character 40 starts the base64 group for
  // bytes 30 to 32, beyond the 25 bytes of version, time and IV, so the damage falls in the cipher
  // text.
  flipped[40] = flipped[40] == 'A' ? 'B' : 'A';
  std::string bad_version = token;
  // The first character carries the top six bits of the version byte: 'g' gives 0x80, the Fernet
  // version, and 'h' gives 0x84.
  bad_version[0] = 'h';
  const std::vector<std::string> damaged = {
      "",      "gAAAAA",    "not base64 !!", token.substr(0, token.size() - 8),
      flipped, bad_version, token + "AAAA"};
  for (const auto& t : damaged) {
    // A try block, not EXPECT_THROW, because the message matters too: each kind of damage must
    // give the same text, so callers cannot tell the causes apart.
    try {
      cipher.decrypt(t);
      ADD_FAILURE() << "accepted " << t;
    } catch (const CipherError& e) {
      EXPECT_STREQ(e.what(), "Unable to decrypt local state");
    }
  }
  EXPECT_THROW(StoreCipher("another pass").decrypt(token), CipherError);
  // Eight base64 characters hold at most 6 bytes, fewer than the 32 of a Fernet key. A malformed
  // key is std::invalid_argument, not CipherError.
  EXPECT_THROW(StoreCipher::from_fernet_key("c2hvcnQ="), std::invalid_argument);
}

// Live cross-check with Python's Fernet where the module is installed: each
// side decrypts what the other encrypted.
TEST(StoreCipher, InteroperatesWithPythonFernetBothWays) {
  const std::string py = "/usr/bin/python3";
  // The path is tested first, so no process is started when there is no interpreter.
  if (!std::filesystem::exists(py) ||
      ovira::testing::run_process(py, {"-c", "import cryptography.fernet"}).exit_status != 0) {
    GTEST_SKIP() << "python3 with cryptography is not installed";
  }
  const std::string key = derive_fernet_key("interop pass");
  const StoreCipher cipher("interop pass");
  const std::string ours = cipher.encrypt("from c++ \xe2\x9c\x93");
  const auto r = ovira::testing::run_process(
      py, {"-c",
           "import sys\nfrom cryptography.fernet import Fernet\n"
           "f = Fernet(sys.argv[1].encode())\n"
           "sys.stdout.write(f.decrypt(sys.argv[2].encode()).decode('utf-8') + '\\n')\n"
           "sys.stdout.write(f.encrypt('from python \\u2713'.encode()).decode())\n",
           key, ours});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // The script writes the decrypted text, one newline, then its token with nothing after it. The
  // text has no newline of its own, so the first one is the border, and the rest can go to decrypt
  // untrimmed.
  const auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(r.out.substr(0, nl), "from c++ \xe2\x9c\x93");
  EXPECT_EQ(cipher.decrypt(r.out.substr(nl + 1)), "from python \xe2\x9c\x93");
}
