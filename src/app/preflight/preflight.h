#pragma once

// The readiness report: what this computer's checks found before an exam,
// in the form the server's operations desk counts.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ovira::preflight {

using Json = nlohmann::ordered_json;

// Item statuses.
inline constexpr const char* STATUS_OK = "OK";
inline constexpr const char* STATUS_FAIL = "FAIL";
inline constexpr const char* STATUS_PENDING = "PENDING";
inline constexpr const char* STATUS_UNKNOWN = "UNKNOWN";

// Overall statuses.
inline constexpr const char* NOT_STARTED = "NOT_STARTED";
inline constexpr const char* VALIDATION_PENDING = "VALIDATION_PENDING";
inline constexpr const char* ISSUES_FOUND = "ISSUES_FOUND";
inline constexpr const char* PRACTICE_TEST_PENDING = "PRACTICE_TEST_PENDING";
inline constexpr const char* READY_FOR_EXAM = "READY_FOR_EXAM";

// The key under which the report carries the runtime's version. The
// server's readiness schema stores the report as it comes and fixes no
// name, so the client names it after what it reports: the Qt runtime.
inline constexpr const char* RUNTIME_VERSION_KEY = "runtime_version";

struct PreflightReport {
  std::string uuid;  // new in build_preflight_report
  std::string installation_status = STATUS_PENDING;
  std::string camera_status = STATUS_UNKNOWN;
  std::string microphone_status = STATUS_UNKNOWN;
  std::string permission_status = STATUS_UNKNOWN;
  std::string practice_test_status = STATUS_PENDING;
  std::string validation_status = NOT_STARTED;
  std::string overall_status = NOT_STARTED;
  std::string last_checked_at;
  std::string app_version;
  std::string os_name;
  std::string os_version;
  std::string runtime_version;
  std::vector<std::string> issues;
  Json notes = Json::object();

  Json to_dict() const;
};

struct PreflightChecks {
  bool camera_ok = false;
  bool camera_permission_ok = false;
  bool microphone_ok = false;
  bool microphone_permission_ok = false;
  bool network_ok = false;
  bool practice_completed = false;
  std::optional<bool> practice_passed;  // none: unknown
  std::string app_version;
  std::string camera_state;
  std::string mic_detail;
};

// The report from the caller's checks; the time, this computer's OS pair and
// the runtime version are filled in. `now_iso` replaces the current time.
PreflightReport build_preflight_report(const PreflightChecks& checks,
                                       std::optional<std::string> now_iso = std::nullopt);

// The version of the Qt runtime the client runs on (major.minor.patch).
std::string runtime_version();

// This computer as the report describes it: "os_name", "os_version", the
// runtime version and "app_version" (this build's version).
Json describe_computer();

// A practice exam: preset "PRACTICE", or "practice" in its name (any case).
bool is_practice_exam(const Json& exam);

// Where the student stands with the practice test, from the server's exam
// list. `completed`: the latest attempt of a practice exam was submitted
// (or auto-submitted), or ended by the proctor (then `passed` is false); a
// list without any practice exam leaves nothing to complete.
struct PracticeState {
  bool completed = false;
  std::optional<bool> passed;
};
PracticeState practice_state_from_exams(const Json& exams);

// The body posted before `exam` loads: the report, the exam's "exam_id",
// and for a practice exam itself the test still to be taken
// ("practice_test_status" "PENDING", "overall_status" "PRACTICE_TEST_PENDING").
Json readiness_payload(const PreflightReport& report, const Json& exam);

}  // namespace ovira::preflight
