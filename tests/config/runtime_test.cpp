/*
 * Checks how the app settles its folders, its `.env` files and its server address at start, using
 * real files under temporary folders. Functions on plain text and single files come first, then
 * the move of an old data folder, then prepare_runtime, which seeds and corrects a whole layout.
 * The folder overrides and the environment belong to the whole process, so overrides go in before
 * the call under test and are cleared after it.
 */
#include "app/config/runtime.h"

#include <gtest/gtest.h>

#include "app/config/dotenv.h"
#include "app/config/paths.h"
#include "support/test_support.h"

namespace ovira::config {
namespace {

using testing::EnvGuard;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(ApiAddress, NeedsDefault) {
  struct Case {
    const char* address;
    bool needs;
  };
  const Case cases[] = {
      {"", true},
      {"   ", true},
      {"http://localhost:8000", true},
      {"http://127.0.0.1:5000/api", true},
      {"https://0.0.0.0", true},
      {"http://192.168.1.10:8000", true},
      {"https://EXAMS.OVIRA.EXAMPLE/admin/api/", true},  // retired, any case, trailing slash
      {"https://exams.ovira.example/staging", true},     // our staging path
      {"exams.ovira.example/staging/", true},
      {"https://exams.ovira.example", false},  // the default itself
      {"https://exams.ovira.example/", false},
      {"https://exams.university.example/api", false},
      {"http://10.0.0.5:8443", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(api_url_needs_default(c.address), c.needs);
  }
}

TEST(ApiAddress, ApplyDefaultRewritesOrAppends) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Each line that starts with the key is replaced, duplicates included, and CRLF ends come out as
  // LF. With no such line the key is appended after one blank line, which is added only if the
  // text does not already end with one; empty text gets none. An indented key does not count as a
  // match, so a second line is appended.
  const Case cases[] = {
      {"A=1\nAPI_BASE_URL=http://localhost:8000\nB=2\n",
       "A=1\nAPI_BASE_URL=https://x.example\nB=2\n"},
      {"A=1\r\nAPI_BASE_URL=old\r\n", "A=1\nAPI_BASE_URL=https://x.example\n"},
      {"API_BASE_URL=a\nAPI_BASE_URL=b",
       "API_BASE_URL=https://x.example\nAPI_BASE_URL=https://x.example\n"},
      {"A=1\n", "A=1\n\nAPI_BASE_URL=https://x.example\n"},
      {"A=1\n\n", "A=1\n\nAPI_BASE_URL=https://x.example\n"},
      {"", "API_BASE_URL=https://x.example\n"},
      {" API_BASE_URL=indented\n", " API_BASE_URL=indented\n\nAPI_BASE_URL=https://x.example\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(apply_default_api_url(c.in, "https://x.example"), c.out);
  }
}

TEST(ApiAddress, EnsureInstalledRewritesOnlyWhenNeeded) {
  TempDir dir;
  EXPECT_FALSE(ensure_installed_api_url(dir / "missing.env"));

  const auto env = dir / ".env";
  // The return value tells whether the file was rewritten, so the same call gives true once and
  // false the second time. The whole line is replaced, which is why the quotes are gone from the
  // result.
  write_text(env, "# settings\nAPI_BASE_URL=\"http://localhost:8000\"\nLOG_LEVEL=INFO\n");
  EXPECT_TRUE(ensure_installed_api_url(env));
  EXPECT_EQ(read_text(env),
            "# settings\nAPI_BASE_URL=https://exams.ovira.example\nLOG_LEVEL=INFO\n");
  EXPECT_FALSE(ensure_installed_api_url(env));  // already correct: left alone

  write_text(env, "LOG_LEVEL=INFO");
  EXPECT_TRUE(ensure_installed_api_url(env));
  EXPECT_EQ(read_text(env), "LOG_LEVEL=INFO\n\nAPI_BASE_URL=https://exams.ovira.example\n");

  write_text(env, "API_BASE_URL='https://exams.university.example'\n");
  EXPECT_FALSE(ensure_installed_api_url(env));
}

// Names an old and a new data folder under one temporary root but creates neither, so each test
// builds just the side it needs.
class LegacyMigration : public ::testing::Test {
 protected:
  fs::path legacy() const { return root_.path() / "Halvique"; }
  fs::path target() const { return root_.path() / "Quorvane Ovira"; }
  TempDir root_;
};

TEST_F(LegacyMigration, MovesStoreAndRenamesOldLog) {
  write_text(legacy() / "data/local_state.db", "store");
  write_text(legacy() / "halvique.log", "old log");
  write_text(legacy() / "models/face.onnx", "model");
  ASSERT_TRUE(migrate_legacy_data(legacy(), target()));
  EXPECT_EQ(read_text(target() / "data/local_state.db"), "store");
  EXPECT_EQ(read_text(target() / "ovira-before-update.log"), "old log");
  EXPECT_FALSE(fs::exists(target() / "halvique.log"));
  EXPECT_EQ(read_text(target() / "models/face.onnx"), "model");
  EXPECT_FALSE(fs::exists(legacy()));  // emptied, so removed
}

// Folders present on both sides are merged file by file. A clash keeps both copies where they are,
// so the legacy folder is not empty and stays, yet the call still reports true.
TEST_F(LegacyMigration, ExistingFileWinsAndLegacyStays) {
  write_text(legacy() / "data/local_state.db", "old store");
  write_text(legacy() / "data/other.txt", "moves");
  write_text(target() / "data/local_state.db", "new store");
  ASSERT_TRUE(migrate_legacy_data(legacy(), target()));
  EXPECT_EQ(read_text(target() / "data/local_state.db"), "new store");
  EXPECT_EQ(read_text(target() / "data/other.txt"), "moves");
  EXPECT_EQ(read_text(legacy() / "data/local_state.db"), "old store");
  EXPECT_TRUE(fs::exists(legacy()));
}

TEST_F(LegacyMigration, FolderOntoFileIsLeftAlone) {
  write_text(legacy() / "certs/mobile.crt", "cert");
  write_text(target() / "certs", "a file where a folder was");
  ASSERT_TRUE(migrate_legacy_data(legacy(), target()));
  EXPECT_EQ(read_text(legacy() / "certs/mobile.crt"), "cert");
  EXPECT_EQ(read_text(target() / "certs"), "a file where a folder was");
}

TEST_F(LegacyMigration, NothingToDo) {
  EXPECT_FALSE(migrate_legacy_data(legacy(), target()));  // no legacy folder
  write_text(legacy(), "a file, not a folder");
  EXPECT_FALSE(migrate_legacy_data(legacy(), target()));
  fs::remove(legacy());
  // The folder is created so that the last false comes from the two paths being equal and not from
  // a missing folder.
  fs::create_directories(target());
  EXPECT_FALSE(migrate_legacy_data(target(), target()));  // same folder
}

// A packaged layout under temporary folders: an install folder and a data root.
class PreparedRuntime : public ::testing::Test {
 protected:
  // Call this first in a test: it points the install folder and the data root at the temporary
  // ones. The flag chooses between an installed build, whose data lives in data(), and a
  // development run, which works in the install folder.
  void use(bool packaged) {
    set_folder_overrides(FolderOverrides{packaged, install_.path(), std::nullopt, root_.path()});
  }
  // The overrides outlive the test object unless they are cleared, and would then point later
  // tests at this test's folders.
  void TearDown() override { set_folder_overrides(std::nullopt); }
  fs::path data() const { return root_.path() / "Quorvane Ovira"; }
  TempDir install_, root_;
};

TEST_F(PreparedRuntime, CreatesFoldersAndSeedsEnvFromFirstSource) {
  use(true);
  write_text(install_ / "student.env.example", "API_BASE_URL=https://exams.university.example\n");
  EXPECT_EQ(prepare_runtime(), data());
  for (const char* sub : {"data", "data/evidence", "data/reports", "logs", "models", "certs"}) {
    EXPECT_TRUE(fs::is_directory(data() / sub)) << sub;
  }
  EXPECT_EQ(read_text(data() / ".env"), "API_BASE_URL=https://exams.university.example\n");

  // An install `.env` comes before the example, but only when the data
  // folder has none yet.
  write_text(install_ / ".env", "API_BASE_URL=https://other.example\n");
  prepare_runtime();
  EXPECT_EQ(read_text(data() / ".env"), "API_BASE_URL=https://exams.university.example\n");
  fs::remove(data() / ".env");
  prepare_runtime();
  EXPECT_EQ(read_text(data() / ".env"), "API_BASE_URL=https://other.example\n");
}

TEST_F(PreparedRuntime, InstalledBuildCorrectsLocalAddresses) {
  use(true);
  write_text(data() / ".env", "LOG_LEVEL=DEBUG\nAPI_BASE_URL=http://localhost:8000\nX=1\n");
  write_text(install_ / ".env", "API_BASE_URL=http://127.0.0.1:9000\n");
  prepare_runtime();
  EXPECT_EQ(read_text(data() / ".env"),
            "LOG_LEVEL=DEBUG\nAPI_BASE_URL=https://exams.ovira.example\nX=1\n");
  EXPECT_EQ(read_text(install_ / ".env"), "API_BASE_URL=https://exams.ovira.example\n");
}

TEST_F(PreparedRuntime, DevelopmentRunKeepsLocalAddresses) {
  use(false);
  write_text(install_ / ".env", "API_BASE_URL=http://127.0.0.1:8765\n");
  EXPECT_EQ(prepare_runtime(), install_.path());
  EXPECT_EQ(read_text(install_ / ".env"), "API_BASE_URL=http://127.0.0.1:8765\n");
}

TEST_F(PreparedRuntime, SeedsModelsOverPlaceholderSize) {
  use(true);
  struct Case {
    const char* name;
    size_t size;
    bool copied;
  };
  // The limit lies between 1000 and 1001 bytes: a file of 1000 is skipped, one of 1001 is copied.
  // big.task is large enough, but the copy already in the data folder wins, so the loop below
  // checks it by name before it looks at the flag.
  const Case cases[] = {{"tiny.onnx", 10, false},
                        {"edge.onnx", 1000, false},
                        {"real.onnx", 1001, true},
                        {"big.task", 50000, true}};
  for (const auto& c : cases) write_text(install_ / "models" / c.name, std::string(c.size, 'm'));
  write_text(data() / "models/big.task", "kept");
  // The OCR models' sub-folder reaches the data folder by the same rules.
  write_text(install_ / "models/ocr/det.onnx", std::string(2000, 'd'));
  write_text(install_ / "models/ocr/keys.txt", std::string(3000, 'k'));
  write_text(install_ / "models/ocr/placeholder.onnx", "tiny");
  write_text(data() / "models/ocr/keys.txt", "kept");
  prepare_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = data() / "models" / c.name;
    if (std::string(c.name) == "big.task") {
      EXPECT_EQ(read_text(target), "kept");  // never overwritten
    } else if (c.copied) {
      EXPECT_EQ(read_text(target), std::string(c.size, 'm'));
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
  }
  EXPECT_EQ(read_text(data() / "models/ocr/det.onnx"), std::string(2000, 'd'));
  EXPECT_EQ(read_text(data() / "models/ocr/keys.txt"), "kept");
  EXPECT_FALSE(fs::exists(data() / "models/ocr/placeholder.onnx"));
}

TEST_F(PreparedRuntime, EnvFilesLoadWithoutOverriding) {
  use(true);
  write_text(data() / ".env", "OVIRA_T_A=data\nOVIRA_T_B=data\n");
  write_text(install_ / ".env", "OVIRA_T_A=install\nOVIRA_T_C=install\nOVIRA_T_D=install\n");
  write_text(install_ / "student.env.example", "OVIRA_T_E=example\nOVIRA_T_C=example\n");
  EnvGuard env;
  for (auto n : {"OVIRA_T_A", "OVIRA_T_B", "OVIRA_T_C", "OVIRA_T_E"}) env.unset(n);
  env.set("OVIRA_T_D", "environment");
  env.set("ovira_t_b", "environment-lower-case");
  // The first source to define a name wins: environment, data folder, install `.env`, then the
  // example. OVIRA_T_A is in two files and takes data, OVIRA_T_C is in two and takes install, and
  // OVIRA_T_E is found only in the example.
  load_env_files();
  EXPECT_STREQ(std::getenv("OVIRA_T_A"), "data");
  EXPECT_EQ(std::getenv("OVIRA_T_B"), nullptr);  // already set under another case
  EXPECT_STREQ(std::getenv("OVIRA_T_C"), "install");
  EXPECT_STREQ(std::getenv("OVIRA_T_D"), "environment");
  EXPECT_STREQ(std::getenv("OVIRA_T_E"), "example");
}

// The path changes when the file is gone from the legacy folder and present at the same place in
// the data folder. still-there.jpg exists only in the old place, gone.mp4 in neither, and the last
// path lies outside the legacy folder, so these three come back unchanged.
TEST_F(PreparedRuntime, RelocatesLegacyPaths) {
  use(true);
  const auto legacy = root_.path() / "Halvique";
  write_text(data() / "data/evidence/clip.mp4", "clip");
  write_text(legacy / "data/evidence/still-there.jpg", "jpg");
  EXPECT_EQ(relocate_legacy_path(legacy / "data/evidence/clip.mp4"),
            data() / "data/evidence/clip.mp4");
  EXPECT_EQ(relocate_legacy_path(legacy / "data/evidence/still-there.jpg"),
            legacy / "data/evidence/still-there.jpg");
  EXPECT_EQ(relocate_legacy_path(legacy / "data/evidence/gone.mp4"),
            legacy / "data/evidence/gone.mp4");
  EXPECT_EQ(relocate_legacy_path("/elsewhere/clip.mp4"), fs::path("/elsewhere/clip.mp4"));
}

TEST(Dotenv, ParsesLines) {
  const auto parsed = parse_dotenv(
      "# comment\n\nexport A=1\nB = two words \nC=\"quoted # not comment\"\nD='single'\n"
      "E=value # trailing comment\nnot a pair\n=novalue\nF=\n");
  // Order is kept, since the result is a list of pairs. A line without = and a line without a name
  // are dropped, while F with an empty value stays. A # after a space ends an unquoted value but
  // is part of a quoted one.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"A", "1"},      {"B", "two words"}, {"C", "quoted # not comment"},
      {"D", "single"}, {"E", "value"},     {"F", ""}};
  EXPECT_EQ(parsed, expected);
}

}  // namespace
}  // namespace ovira::config
