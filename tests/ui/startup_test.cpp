/*
 * Checks start-up at two levels: the argument parser is called in process, and the built binary is
 * launched as a child process and judged by its exit status, output, log records and the files it
 * leaves. The fixture gives each test its own install folder, home folder and environment map, and
 * a test puts its settings in place before the launch. Launches meant to keep running are watched
 * through the JSON log until a known record appears, and only then get a signal.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/ui/command_line.h"
#include "support/test_support.h"

namespace ovira::ui {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(CommandLine, ParsesTheThreeFlags) {
  struct Case {
    std::vector<std::string> args;
    bool simulate, offscreen, selftest;
  };
  // The third row gives the flags in the opposite order to the struct's fields, so a parser that
  // depended on argument order would fail here.
  const Case cases[] = {
      {{}, false, false, false},
      {{"--simulate"}, true, false, false},
      {{"--offscreen", "--simulate"}, true, true, false},
      {{"--ocr-selftest"}, false, false, true},
  };
  for (const auto& c : cases) {
    const auto out = parse_command_line(c.args);
    // An empty exit_status means the start may go on; a set one holds the status to exit with, as
    // the next test checks.
    EXPECT_FALSE(out.exit_status);
    EXPECT_EQ(out.options.simulate, c.simulate);
    EXPECT_EQ(out.options.offscreen, c.offscreen);
    EXPECT_EQ(out.options.ocr_selftest, c.selftest);
  }
}

TEST(CommandLine, RefusesUnknownOptionsAndValues) {
  // One entry has to name the vector type, or the nested braces give the loop nothing to deduce
  // its element type from.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus"},
                                               {"--simulate=yes"},
                                               {"extra"},
                                               {"--offscreen", "-x"}}) {
    const auto out = parse_command_line(args);
    // This has to be an ASSERT: the next line reads the optional's value, which must not happen
    // when it is empty.
    ASSERT_TRUE(out.exit_status);
    EXPECT_EQ(*out.exit_status, 2);
    // rfind with position 0 can match only at the very start, so this means "begins with the usage
    // text".
    EXPECT_EQ(out.err_text.rfind(usage_text(), 0), 0u);
    // Each row puts the refused argument last, because back() is what the message is searched for.
    // For {"--offscreen", "-x"} that is "-x".
    EXPECT_NE(out.err_text.find("unrecognized arguments: " + args.back()), std::string::npos);
  }
}

// The real executable, run as an installed program: a copy of the binary
// beside the install marker in a temporary folder, with a temporary home, so
// nothing touches the source tree or the user's own data.
class InstalledRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install_dir());
    fs::copy_file(OVIRA_BINARY, install_dir() / "ovira");
    testing::write_text(install_dir() / "ovira.installed", "");
    // XDG_DATA_HOME must stay in step with data_dir(), which builds the same path for the checks.
    // Leak detection is off because a leak report would change the exit status of an
    // address-sanitized binary.
    env_ = {{"HOME", home_.path().string()},
            {"XDG_DATA_HOME", (home_.path() / "share").string()},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }
  fs::path install_dir() const { return install_.path() / "bin"; }
  // SetUp does not create this folder, which is why a test can take its absence as proof that the
  // program prepared nothing.
  fs::path data_dir() const { return home_.path() / "share" / "Quorvane Ovira"; }
  std::string binary() const { return (install_dir() / "ovira").string(); }

  // Reads one JSON object per line. A missing file gives an empty list, so the log can be polled
  // before the child has created it.
  std::vector<nlohmann::json> log_records(const fs::path& file) const {
    std::vector<nlohmann::json> out;
    if (!fs::exists(file)) return out;
    for (const auto& line : testing::read_lines(file)) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Both fields must match exactly, down to the double space in "application startup
  // simulation_mode=...".
  static bool has_message(const std::vector<nlohmann::json>& recs, const std::string& logger,
                          const std::string& message) {
    for (const auto& r : recs) {
      if (r["logger"] == logger && r["message"] == message) return true;
    }
    return false;
  }

  // Starts the client, waits for "exam UI ready" in the log, stops it with
  // `sig`, and returns the exit status and the log records.
  std::pair<int, std::vector<nlohmann::json>> run_until_ready(std::vector<std::string> args,
                                                              const fs::path& log_file,
                                                              int sig = SIGTERM) {
    std::error_code ec;
    fs::remove(log_file, ec);  // a previous run's "ready" line must not count
    testing::ChildProcess child(binary(), args, env_, home_.path() / "out.txt",
                                home_.path() / "err.txt");
    const bool ready = testing::wait_until(
        [&] { return has_message(log_records(log_file), "ovira.main", "exam UI ready"); }, 60.0);
    // Not fatal on purpose: a child that never became ready must still be signalled and waited for
    // below.
    EXPECT_TRUE(ready) << testing::read_text(home_.path() / "err.txt");
    child.send_signal(sig);
    const auto result = child.wait(30.0);
    EXPECT_TRUE(result) << "did not quit after the signal";
    // The -1 stands for a child that did not end within 30 seconds, so a caller's check for 0
    // fails. The log is read again here to include what was written during shutdown.
    return {result ? result->exit_status : -1, log_records(log_file)};
  }

  TempDir install_, home_;
  // Handed to each launch; a test changes entries before starting the child, as with LOG_DIR
  // below.
  std::map<std::string, std::string> env_;
};

TEST_F(InstalledRun, HelpListsTheOptions) {
  const auto r = testing::run_process(binary(), {"--help"}, env_);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, help_text());
  // The comparison above would still pass if help_text() and the binary lost a line together, so
  // these phrases are pinned on their own.
  for (const char* text : {"Run AI/cameras in simulation mode", "Qt offscreen platform (tests/CI)",
                           "Read a drawn test card with the ID OCR, then exit"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
}

TEST_F(InstalledRun, UnknownOptionExitsWithUsage) {
  const auto r = testing::run_process(binary(), {"--bogus"}, env_);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(r.err.find("usage: ovira"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(data_dir())) << "refused options must not prepare the data folder";
}

// No models are copied into this install, so the self-test must report FAIL and exit with 1, still
// without creating .env or the data folder.
TEST_F(InstalledRun, OcrSelftestPreparesNothing) {
  const auto r = testing::run_process(binary(), {"--ocr-selftest"}, env_);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out.rfind("OCR selftest: FAIL engine=", 0), 0u) << r.out;
  EXPECT_FALSE(fs::exists(data_dir() / ".env"));
  EXPECT_FALSE(fs::exists(data_dir() / "data"));
}

TEST_F(InstalledRun, OcrSelftestReadsTheCardWithTheBundledModels) {
  const fs::path models = fs::path(OVIRA_MODELS_DIR) / "ocr";
  if (!fs::exists(models / "ch_PP-OCRv4_rec_opencv.onnx")) {
    GTEST_SKIP() << "OCR models not in models/ocr (run scripts/fetch-models.sh)";
  }
  // The parent has to exist first: a recursive fs::copy creates the target folder itself but not
  // the folders above it.
  fs::create_directories(install_dir() / "models");
  fs::copy(models, install_dir() / "models/ocr", fs::copy_options::recursive);
  const auto r = testing::run_process(binary(), {"--ocr-selftest"}, env_);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "OCR selftest: PASS engine=rapidocr roll='VK12345678'\n");
  EXPECT_FALSE(fs::exists(data_dir() / "data"));
}

TEST_F(InstalledRun, StartsLogsAndQuitsOnSignals) {
  // The example asks for simulation and a loopback address. The installed program must end up with
  // neither: the log has to show simulation_mode=false, and .env the corrected address.
  testing::write_text(
      install_dir() / "student.env.example",
      "API_BASE_URL=http://127.0.0.1:8765\nSIMULATION_MODE=true\nAPP_NAME=From Env File\n");
  // The second pass starts on the data folder left by the first, so it also covers a start with
  // .env already in place.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const auto [status, recs] =
        run_until_ready({"--offscreen"}, data_dir() / "logs/ovira.log", sig);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(has_message(recs, "ovira.main", "application startup  simulation_mode=false"));
    EXPECT_TRUE(has_message(recs, "ovira.main", "exam UI ready"));
  }
  // The example was seeded, and the installed build corrected its local address.
  const std::string env = testing::read_text(data_dir() / ".env");
  EXPECT_NE(env.find("API_BASE_URL=https://exams.ovira.example\n"), std::string::npos) << env;
  for (const char* sub : {"data/evidence", "data/reports", "logs", "models", "certs"}) {
    EXPECT_TRUE(fs::is_directory(data_dir() / sub)) << sub;
  }
}

TEST_F(InstalledRun, SimulateFlagWinsOverEnvFileAndLogDirMoves) {
  testing::write_text(data_dir() / ".env", "SIMULATION_MODE=false\n");
  env_["LOG_DIR"] = (home_.path() / "elsewhere").string();
  const auto [status, recs] =
      run_until_ready({"--offscreen", "--simulate"}, home_.path() / "elsewhere/ovira.log");
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(has_message(recs, "ovira.main", "application startup  simulation_mode=true"));
  EXPECT_FALSE(fs::exists(data_dir() / "logs/ovira.log"));
}

TEST_F(InstalledRun, EnvFileValueUsedUnlessEnvironmentSetsIt) {
  // A relative LOG_DIR from .env is expected under the data folder, not under the working
  // directory.
  testing::write_text(data_dir() / ".env", "LOG_DIR=from-dotenv\nLOG_LEVEL=debug\n");
  {
    const auto [status, recs] =
        run_until_ready({"--offscreen"}, data_dir() / "from-dotenv/ovira.log");
    EXPECT_EQ(status, 0);
  }
  // The .env from above is still there, so this run shows the environment's LOG_DIR winning over
  // the file's.
  env_["LOG_DIR"] = (home_.path() / "from-env").string();
  const auto [status, recs] = run_until_ready({"--offscreen"}, home_.path() / "from-env/ovira.log");
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(recs.empty());
}

// A bad setting value, in the environment or in the data folder's .env,
// ends the start with exit status 1 and a clear error that names the setting
// but never shows the value (it may be a secret), on standard error and in
// the log file.
TEST_F(InstalledRun, BadSettingValueExitsWithAClearError) {
  struct Case {
    const char* name;
    bool in_env_file;
  };
  for (const Case c : {Case{"SYNC_BATCH_LIMIT", false}, Case{"sync_interval_seconds", true},
                       Case{"ENABLE_MDNS", false}}) {
    SCOPED_TRACE(c.name);
    // A copy for each case, so that one bad value does not carry over into the next launch.
    auto env = env_;
    std::error_code ec;
    // Leftovers must go: an old .env would add a second bad setting, and an old log could supply
    // the CRITICAL record by itself.
    fs::remove(data_dir() / ".env", ec);
    fs::remove(data_dir() / "logs/ovira.log", ec);
    if (c.in_env_file) {
      fs::create_directories(data_dir());
      testing::write_text(data_dir() / ".env", std::string(c.name) + "=abc-VALUE-123\n");
    } else {
      env[c.name] = "abc-VALUE-123";
    }
    const auto r = testing::run_process(binary(), {"--offscreen"}, env, 60.0);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(r.term_signal, 0);
    std::string upper = c.name;
    // The error names the setting in capitals even when the file had sync_interval_seconds. The
    // cast is needed because toupper is undefined for negative char values.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_NE(r.err.find("Setting " + upper), std::string::npos) << r.err;
    // Only the tail of the value is searched for, so a message that shows just part of
    // "abc-VALUE-123" can be caught too.
    EXPECT_EQ(r.err.find("VALUE-123"), std::string::npos) << r.err;
    const auto recs = log_records(data_dir() / "logs/ovira.log");
    bool logged = false;
    for (const auto& rec : recs) {
      const std::string m = rec["message"];
      if (rec["level"] == "CRITICAL" && m.find("Setting " + upper) != std::string::npos)
        logged = true;
      EXPECT_EQ(m.find("VALUE-123"), std::string::npos) << m;
    }
    EXPECT_TRUE(logged) << "no CRITICAL record naming the setting";
  }
}

// A data folder that cannot be made (its parent is a file) ends the start
// with exit status 1 and an error naming the folder.
TEST_F(InstalledRun, DataFolderErrorExitsWithAClearError) {
  testing::write_text(home_.path() / "share", "not a folder");
  const auto r = testing::run_process(binary(), {"--offscreen"}, env_, 60.0);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_NE(r.err.find("could not prepare its data folder " + data_dir().string()),
            std::string::npos)
      << r.err;
}

// `ovira --offscreen | head -c 10`: once the reader has gone, the program
// keeps running (writes to the closed output fail quietly) and ends normally.
TEST_F(InstalledRun, ClosedStandardOutputDoesNotEndTheProgram) {
  const fs::path fifo = home_.path() / "stdout.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read end is opened first and without blocking, since opening a FIFO for writing waits for
  // a reader. O_CLOEXEC keeps the child from inheriting this end, which would hold the pipe open
  // after the close below.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const fs::path log_file = data_dir() / "logs/ovira.log";
  testing::ChildProcess child(binary(), {"--offscreen"}, env_, fifo, home_.path() / "err.txt");
  // Read the first 10 bytes, then close the pipe like `head -c 10`.
  std::string got;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        char buf[10];
        // Asks only for what is still missing: with 4 bytes in hand it reads at most 6. A result
        // of 0 or -1 just means polling again.
        const ssize_t n = ::read(reader, buf, sizeof buf - got.size());
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        return got.size() >= 10;
      },
      60.0));
  ::close(reader);
  const bool ready = testing::wait_until(
      [&] {
        // Ended (a zombie until reaped below): stop waiting.
        const std::string stat =
            testing::read_text(fs::path("/proc") / std::to_string(child.pid()) / "stat");
        // In /proc/<pid>/stat the state letter follows the program name in brackets, and Z is a
        // zombie.
        if (stat.find(") Z ") != std::string::npos) return true;
        return has_message(log_records(log_file), "ovira.main", "exam UI ready");
      },
      60.0);
  EXPECT_TRUE(ready);
  child.send_signal(SIGTERM);
  const auto result = child.wait(30.0);
  ASSERT_TRUE(result);
  // A write to a pipe without a reader raises SIGPIPE, which kills a process by default; that
  // would show up here as the terminating signal.
  EXPECT_EQ(result->term_signal, 0) << "killed by signal " << result->term_signal;
  EXPECT_EQ(result->exit_status, 0);
  EXPECT_TRUE(has_message(log_records(log_file), "ovira.main", "exam UI ready"));
}

}  // namespace
}  // namespace ovira::ui
