// The readiness report from the checks, the practice-test item from the
// exam list, and the description of the operating system (Linux read through
// a folder tree a test builds; Windows and macOS rules as pure functions).

#include "app/preflight/preflight.h"

#include <gtest/gtest.h>

#include <regex>

#include "app/config/constants.h"
#include "app/preflight/os_description.h"
#include "support/test_support.h"

namespace ovira::preflight {
namespace {

using ovira::testing::TempDir;

// The baseline in which the checks pass. practice_passed is left as constructed, because it is
// optional and an unset value means that no verdict is known; the practice status then follows
// from practice_completed alone.
PreflightChecks all_ok() {
  PreflightChecks c;
  c.camera_ok = c.camera_permission_ok = c.microphone_ok = c.microphone_permission_ok = true;
  c.network_ok = true;
  c.practice_completed = true;
  c.app_version = "0.2.11";
  c.camera_state = "READY";
  return c;
}

struct ReportCase {
  const char* name;
  // Edits a fresh baseline in place, so a row names just what differs from it. The row with
  // everything missing replaces the whole object instead.
  std::function<void(PreflightChecks&)> change;
  const char* camera;
  const char* microphone;
  const char* permission;
  const char* practice;
  const char* validation;
  const char* overall;
  // Compared as a whole vector, so the order counts too: camera, microphone, network, then
  // practice test, with the permission issue ahead of the issue of its device.
  std::vector<std::string> issues;
};

TEST(PreflightReportTest, StatusesAndIssuesForEachCombination) {
  // A missing permission fails both its device and the shared permission status, but adds a single
  // issue while the device flag itself is still true. The network has no status column in this
  // table and shows through the issues, the validation and the overall status.
  // PRACTICE_TEST_PENDING is the overall status when the pending practice test is the sole issue;
  // beside other issues, or when the practice test failed, the result is ISSUES_FOUND.
  const std::vector<ReportCase> cases = {
      {"all ok", [](PreflightChecks&) {}, "OK", "OK", "OK", "OK", "OK", "READY_FOR_EXAM", {}},
      {"practice pending",
       [](PreflightChecks& c) { c.practice_completed = false; },
       "OK",
       "OK",
       "OK",
       "PENDING",
       "ISSUES_FOUND",
       "PRACTICE_TEST_PENDING",
       {"practice_test_pending"}},
      {"practice failed",
       [](PreflightChecks& c) { c.practice_passed = false; },
       "OK",
       "OK",
       "OK",
       "FAIL",
       "ISSUES_FOUND",
       "ISSUES_FOUND",
       {"practice_test_failed"}},
      {"practice passed",
       [](PreflightChecks& c) { c.practice_passed = true; },
       "OK",
       "OK",
       "OK",
       "OK",
       "OK",
       "READY_FOR_EXAM",
       {}},
      {"camera permission missing",
       [](PreflightChecks& c) { c.camera_permission_ok = false; },
       "FAIL",
       "OK",
       "FAIL",
       "OK",
       "ISSUES_FOUND",
       "ISSUES_FOUND",
       {"camera_permission"}},
      {"microphone permission missing",
       [](PreflightChecks& c) { c.microphone_permission_ok = false; },
       "OK",
       "FAIL",
       "FAIL",
       "OK",
       "ISSUES_FOUND",
       "ISSUES_FOUND",
       {"microphone_permission"}},
      {"everything missing, practice pending",
       [](PreflightChecks& c) { c = PreflightChecks{}; },
       "FAIL",
       "FAIL",
       "FAIL",
       "PENDING",
       "ISSUES_FOUND",
       "ISSUES_FOUND",
       {"camera_permission", "camera", "microphone_permission", "microphone", "network",
        "practice_test_pending"}},
      {"network down",
       [](PreflightChecks& c) { c.network_ok = false; },
       "OK",
       "OK",
       "OK",
       "OK",
       "ISSUES_FOUND",
       "ISSUES_FOUND",
       {"network"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Starting again from the baseline keeps the change of one row out of the next.
    PreflightChecks c = all_ok();
    k.change(c);
    const PreflightReport r = build_preflight_report(c, "2026-12-15T08:00:00.000000+00:00");
    EXPECT_EQ(r.camera_status, k.camera);
    EXPECT_EQ(r.microphone_status, k.microphone);
    EXPECT_EQ(r.permission_status, k.permission);
    EXPECT_EQ(r.practice_test_status, k.practice);
    EXPECT_EQ(r.validation_status, k.validation);
    EXPECT_EQ(r.overall_status, k.overall);
    EXPECT_EQ(r.issues, k.issues);
    // Holds for every row, even the one with everything missing, so the installation status of a
    // built report does not depend on these checks.
    EXPECT_EQ(r.installation_status, "OK");
  }
}

TEST(PreflightReportTest, WireFormKeepsItsKeysInOrder) {
  PreflightChecks c = all_ok();
  // Set here because the baseline leaves it out; it has to turn up under "notes" beside the camera
  // state.
  c.mic_detail = "USB mic";
  const Json d = build_preflight_report(c, "2026-12-15T08:00:00.000000+00:00").to_dict();
  std::vector<std::string> keys;
  // items() yields the keys in the order Json stores them. The expected order is not alphabetical,
  // so the test also needs Json to keep insertion order, and a field moved within to_dict() fails
  // here.
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "uuid", "installation_status", "camera_status", "microphone_status",
                      "permission_status", "practice_test_status", "validation_status",
                      "overall_status", "last_checked_at", "app_version", "os_name", "os_version",
                      RUNTIME_VERSION_KEY, "issues", "notes"}));
  // The identifier differs between reports, so its shape is checked instead: lower-case hex, a 4
  // opening the third group and one of 8, 9, a or b opening the fourth, as in a version 4 UUID.
  EXPECT_TRUE(std::regex_match(d["uuid"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")));
  EXPECT_EQ(d["last_checked_at"], "2026-12-15T08:00:00.000000+00:00");
  EXPECT_EQ(d["app_version"], "0.2.11");
  // regex_match must consume the whole text, so three numbers with dots pass and a suffix such as
  // "1.2.3-beta" would not.
  EXPECT_TRUE(std::regex_match(d[RUNTIME_VERSION_KEY].get<std::string>(),
                               std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
  EXPECT_EQ(d["notes"],
            (Json{{"camera_state", "READY"}, {"mic_detail", "USB mic"}, {"network_ok", true}}));
  // The system texts depend on the machine running the test, so just their limits are checked, and
  // that the name is not empty.
  EXPECT_FALSE(d["os_name"].get<std::string>().empty());
  EXPECT_LE(d["os_name"].get<std::string>().size(), OS_NAME_MAX);
  EXPECT_LE(d["os_version"].get<std::string>().size(), OS_VERSION_MAX);
  // A default report, never built, keeps the defaults of its fields.
  const Json blank = PreflightReport{}.to_dict();
  // PENDING here against OK in a built report shows that build_preflight_report() sets this field.
  EXPECT_EQ(blank["installation_status"], "PENDING");
  EXPECT_EQ(blank["camera_status"], "UNKNOWN");
  EXPECT_EQ(blank["overall_status"], "NOT_STARTED");
}

TEST(PracticeTest, DecidedFromTheExamList) {
  // Recognised as a practice exam by its name, in any letter case. An empty attempt status means
  // that it has not been taken yet.
  const Json practice_open = {{"id", 1}, {"name", "Practice test"}, {"attempt_status", ""}};
  // The name says nothing about practice, so this exam is recognised by its preset alone.
  const Json practice_done = {{"id", 1},
                              {"name", "Warm-up"},
                              {"proctoring_preset", "PRACTICE"},
                              {"attempt_status", "submitted"}};
  const Json practice_ended = {
      {"id", 1}, {"name", "PRACTICE round"}, {"attempt_status", "terminated"}};
  // A paused attempt can still go on, so it counts as not completed.
  const Json practice_running = {{"id", 1}, {"name", "practice"}, {"attempt_status", "paused"}};
  const Json mock = {{"id", 2}, {"name", "Mock test"}, {"attempt_status", "submitted"}};
  struct Case {
    const char* name;
    Json exams;
    bool completed;
    // Unset means no verdict, which the report does not treat as a failure. Only false, for an
    // attempt that was ended, turns into practice_test_failed.
    std::optional<bool> passed;
  };
  // A list without a practice exam counts as completed, since otherwise a student with nothing to
  // practise would stay pending for good; a value that is no list is treated the same way.
  // Automatic submission counts like an ordinary one. One submitted attempt outweighs a terminated
  // one, even when the terminated one comes first in the list.
  const std::vector<Case> cases = {
      {"no practice exam at all", Json::array({mock}), true, std::nullopt},
      {"practice not yet taken", Json::array({practice_open, mock}), false, std::nullopt},
      {"practice submitted", Json::array({mock, practice_done}), true, std::nullopt},
      {"practice auto-submitted",
       Json::array({Json{{"name", "Practice"}, {"attempt_status", "auto_submitted"}}}), true,
       std::nullopt},
      {"practice ended by the proctor", Json::array({practice_ended}), true, false},
      {"one practice submitted, another ended", Json::array({practice_ended, practice_done}), true,
       std::nullopt},
      {"practice still running", Json::array({practice_running}), false, std::nullopt},
      {"not a list", Json::object(), true, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const PracticeState s = practice_state_from_exams(k.exams);
    EXPECT_EQ(s.completed, k.completed);
    // Compares two optionals, so an unset value and false are different results here.
    EXPECT_EQ(s.passed, k.passed);
  }
  // From the list to the report: an ordinary exam after a submitted
  // practice test is ready, not "practice pending".
  PreflightChecks c = all_ok();
  // Gives completed = true and passed unset, which the next lines copy into the passing baseline.
  const PracticeState s = practice_state_from_exams(Json::array({practice_done, mock}));
  c.practice_completed = s.completed;
  c.practice_passed = s.passed;
  const PreflightReport r = build_preflight_report(c);
  EXPECT_EQ(r.overall_status, "READY_FOR_EXAM");

  // The practice exam itself still reports its test as pending.
  const Json body = readiness_payload(r, practice_open);
  EXPECT_EQ(body["exam_id"], 1);
  // The report itself says OK, since another practice attempt was submitted. The payload for an
  // untaken practice exam replaces that with PENDING, and the overall status follows.
  EXPECT_EQ(body["practice_test_status"], "PENDING");
  EXPECT_EQ(body["overall_status"], "PRACTICE_TEST_PENDING");
  const Json ordinary = readiness_payload(r, mock);
  // Built from the same report after the practice payload, so this also shows that the replacement
  // applies to one payload and leaves the report as it was.
  EXPECT_EQ(ordinary["exam_id"], 2);
  EXPECT_EQ(ordinary["overall_status"], "READY_FOR_EXAM");
}

TEST(WindowsDescriptionTest, TableOfRegistryValues) {
  struct Case {
    // Registry value names and their texts. A value absent from the registry is simply an absent
    // key.
    std::map<std::string, std::string> values;
    std::string native;
    // Word size of the app itself, which can differ from the processor's.
    int bits;
    // Build number to fall back on when the registry gives none; see the row with 17763.
    std::optional<long long> running;
    std::string name, detail;
  };
  // The update number follows the build after a dot when present, and ReleaseId stands in for a
  // missing DisplayVersion. Known editions get their retail name, such as Core to Home, while
  // EnterpriseS stays as it is. On ARM64 the text names the app's own type: 64 bits gives "x64 app
  // on ARM64", 32 bits "x86 app on ARM64". An empty processor name is filled in from the bits. A
  // build that is not a number becomes 0, which falls below the Windows 11 limit and so reads as
  // Windows 10.
  const std::vector<Case> cases = {
      {{{"CurrentBuild", "22621"},
        {"UBR", "2428"},
        {"EditionID", "Professional"},
        {"DisplayVersion", "23H2"}},
       "x64",
       64,
       std::nullopt,
       "Windows 11",
       "Windows 11 Pro 23H2, build 22621.2428, x64"},
      {{{"CurrentBuild", "19045"}, {"EditionID", "Core"}, {"ReleaseId", "2009"}},
       "x64",
       64,
       std::nullopt,
       "Windows 10",
       "Windows 10 Home 2009, build 19045, x64"},
      {{{"CurrentBuild", "26200"},
        {"UBR", "6584"},
        {"EditionID", "Core"},
        {"DisplayVersion", "25H2"}},
       "ARM64",
       64,
       std::nullopt,
       "Windows 11 on ARM",
       "Windows 11 Home 25H2, build 26200.6584, x64 app on ARM64"},
      {{{"CurrentBuild", "22000"}, {"EditionID", "ProfessionalWorkstation"}},
       "ARM64",
       32,
       std::nullopt,
       "Windows 11 on ARM",
       "Windows 11 Pro for Workstations, build 22000, x86 app on ARM64"},
      {{{"EditionID", "EnterpriseS"}},
       "",
       32,
       17763,
       "Windows 10",
       "Windows 10 EnterpriseS, build 17763, x86"},
      {{{"CurrentBuild", "not a number"}},
       "0x5064",
       64,
       std::nullopt,
       "Windows 10",
       "Windows 10, build 0, 0x5064"},
      {{{"CurrentBuild", "21999"}, {"EditionID", "CoreSingleLanguage"}},
       "x86",
       32,
       std::nullopt,
       "Windows 10",
       "Windows 10 Home Single Language, build 21999, x86"},
  };
  for (const auto& k : cases) {
    // These rows have no name of their own, so the expected description identifies the failing
    // one.
    SCOPED_TRACE(k.detail);
    const auto [name, detail] = describe_windows(k.values, k.native, k.bits, k.running);
    EXPECT_EQ(name, k.name);
    EXPECT_EQ(detail, k.detail);
  }
  // Both sides of the boundary: Windows 11 starts at build 22000, whatever the registry says about
  // the product.
  EXPECT_EQ(windows_name(22000), "Windows 11");
  EXPECT_EQ(windows_name(21999), "Windows 10");
  EXPECT_EQ(windows_machine_name(332), "x86");
  EXPECT_EQ(windows_machine_name(34404), "x64");
  EXPECT_EQ(windows_machine_name(43620), "ARM64");
  EXPECT_EQ(windows_machine_name(452), "ARM");
  EXPECT_EQ(windows_machine_name(0x5064), "0x5064");  // RISC-V 64
  // Names are matched without regard to case, so "arm64" becomes "ARM64". An unknown one such as
  // "IA64" passes through unchanged.
  EXPECT_EQ(windows_processor_from_name("AMD64"), "x64");
  EXPECT_EQ(windows_processor_from_name("x86"), "x86");
  EXPECT_EQ(windows_processor_from_name("arm64"), "ARM64");
  EXPECT_EQ(windows_processor_from_name("IA64"), "IA64");
  // Long registry texts are cut to the report's limits.
  const auto [name, detail] = describe_windows(
      {{"CurrentBuild", "22631"}, {"EditionID", std::string(200, 'E')}}, "x64", 64);
  EXPECT_EQ(name, "Windows 11");
  // Exactly the limit, not merely below it: the text is cut, and neither dropped nor shortened
  // further.
  EXPECT_EQ(detail.size(), OS_VERSION_MAX);
}

TEST(MacDescriptionTest, TableOfReleasesAndProcessors) {
  struct Case {
    std::string release, processor;
    // True when an Intel build of the app runs under Rosetta.
    bool translated;
    std::string name, detail;
  };
  // The short name keeps just the part before the first dot, so "14.6.1" gives "macOS 14", and
  // "26" works without a dot. A translated app sees "x86_64" although the machine is Apple
  // Silicon, so the flag has to win over the processor text. An empty release shows as "?" instead
  // of leaving a gap.
  const std::vector<Case> cases = {
      {"14.6.1", "x86_64", false, "macOS 14 (Intel)", "macOS 14.6.1, Intel"},
      {"15.1", "arm64", false, "macOS 15 (Apple Silicon)", "macOS 15.1, Apple Silicon"},
      {"15.0", "x86_64", true, "macOS 15 (Apple Silicon)",
       "macOS 15.0, Apple Silicon (app running under Rosetta)"},
      {"", "arm64", false, "macOS ? (Apple Silicon)", "macOS ?, Apple Silicon"},
      {"26", "x86_64", false, "macOS 26 (Intel)", "macOS 26, Intel"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.detail);
    const auto [name, detail] = describe_mac(k.release, k.processor, k.translated);
    EXPECT_EQ(name, k.name);
    EXPECT_EQ(detail, k.detail);
  }
}

TEST(LinuxDescriptionTest, DistributionFromOsReleaseWithTheKernelBeside) {
  // The fields are system name, release, version and machine. The version text must not show up in
  // the rows below, because it is used just when the release is empty.
  const UnameInfo u{"Linux", "6.1.0-18-amd64", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1", "x86_64"};
  struct Case {
    const char* name;
    const char* etc;  // nullptr: no file
    const char* usr_lib;
    std::string detail;
  };
  // PRETTY_NAME wins when present; otherwise NAME and VERSION are joined by a space. Values may
  // stand in single quotes, double quotes or none, escaped quotes are unescaped, and comment lines
  // are skipped. The file under usr/lib serves when etc has none. With neither file the
  // description starts at the kernel, without a leading comma.
  const std::vector<Case> cases = {
      {"debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n",
       nullptr, "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64, x86_64"},
      {"name and version only", "# comment\nNAME='Fedora Linux'\nVERSION=\"40 (Workstation)\"\n",
       nullptr, "Fedora Linux 40 (Workstation), kernel 6.1.0-18-amd64, x86_64"},
      {"escaped quotes", "PRETTY_NAME=\"My \\\"Linux\\\" 1\"\n", nullptr,
       "My \"Linux\" 1, kernel 6.1.0-18-amd64, x86_64"},
      {"only under usr/lib", nullptr, "PRETTY_NAME=Alpine\n",
       "Alpine, kernel 6.1.0-18-amd64, x86_64"},
      {"no os-release", nullptr, nullptr, "kernel 6.1.0-18-amd64, x86_64"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new folder for each row, since a file left by an earlier row would be read as this row's
    // distribution.
    TempDir root;
    if (k.etc) ovira::testing::write_text(root / "etc/os-release", k.etc);
    if (k.usr_lib) ovira::testing::write_text(root / "usr/lib/os-release", k.usr_lib);
    // The folder stands in for the file system root, so the machine's own os-release is never read
    // here.
    const auto [name, detail] = describe_linux(u, root.path());
    EXPECT_EQ(name, "Linux");
    EXPECT_EQ(detail, k.detail);
  }
  // Without uname's release the version text is all there is.
  TempDir empty;
  EXPECT_EQ(describe_linux({"Linux", "", "#1 SMP", ""}, empty.path()).second, "#1 SMP");
  // Multi-byte text is cut at a character boundary.
  TempDir long_name;
  std::string pretty;
  // Each "é" takes two bytes in UTF-8, so this builds 400 bytes for 200 characters.
  for (int i = 0; i < 200; ++i) pretty += "é";
  ovira::testing::write_text(long_name / "etc/os-release", "PRETTY_NAME=\"" + pretty + "\"\n");
  const std::string cut = describe_linux(u, long_name.path()).second;
  // The limit counts characters, so twice as many bytes remain. A cut by bytes would give half
  // this length, or split a character when the limit is odd.
  EXPECT_EQ(cut, pretty.substr(0, 2 * OS_VERSION_MAX));
}

TEST(LinuxDescriptionTest, ThisComputer) {
  // This machine is Linux: the description names the kernel uname reports.
  const UnameInfo u = read_uname();
  // Stops here when there is no release, because the search below would then look for the bare
  // word "kernel " and prove little.
  ASSERT_FALSE(u.release.empty());
  const auto [name, detail] = describe_os();
  EXPECT_EQ(name, u.sysname);
  // A search instead of a comparison, since the distribution and the machine type vary between
  // computers.
  EXPECT_NE(detail.find("kernel " + u.release), std::string::npos) << detail;
  const Json computer = describe_computer();
  // The same short name as describe_os() gives, so the two descriptions cannot drift apart
  // unnoticed.
  EXPECT_EQ(computer["os_name"], name);
  EXPECT_EQ(computer["app_version"], std::string(config::APP_VERSION));
}

}  // namespace
}  // namespace ovira::preflight
