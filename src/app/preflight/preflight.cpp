/*
 * Turns the checks made on this computer into a readiness report and into the JSON sent to the
 * server. The caller fills a PreflightChecks, build_preflight_report derives the item statuses,
 * the issue list and the overall verdict from it, and readiness_payload adapts the finished report
 * to one exam. A separate path reads the server's exam list to tell whether the practice test
 * still stands in the way. The functions share no mutable state, and exam JSON is read through
 * helpers that accept missing or mistyped fields.
 */
#include "app/preflight/preflight.h"

#include <QtGlobal>
#include <algorithm>

#include "app/config/constants.h"
#include "app/core/text.h"
#include "app/core/time_utils.h"
#include "app/preflight/os_description.h"
#include "app/security/identifiers.h"

namespace ovira::preflight {

namespace {

// Issue codes that decide the verdict before the practice test is looked at. They must match the
// strings pushed in build_preflight_report: a device code missing here would no longer prevent
// READY_FOR_EXAM.
const char* const DEVICE_ISSUES[] = {"camera", "camera_permission", "microphone",
                                     "microphone_permission", "network"};

// A missing key and a value of another type, such as null or a number, both come back as empty
// text. The type test has to precede get, which throws on a mismatch.
std::string text_field(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Json PreflightReport::to_dict() const {
  Json d;
  d["uuid"] = uuid;
  d["installation_status"] = installation_status;
  d["camera_status"] = camera_status;
  d["microphone_status"] = microphone_status;
  d["permission_status"] = permission_status;
  d["practice_test_status"] = practice_test_status;
  d["validation_status"] = validation_status;
  d["overall_status"] = overall_status;
  d["last_checked_at"] = last_checked_at;
  d["app_version"] = app_version;
  d["os_name"] = os_name;
  d["os_version"] = os_version;
  d[RUNTIME_VERSION_KEY] = runtime_version;
  d["issues"] = issues;
  d["notes"] = notes;
  return d;
}

// qVersion reports the Qt library loaded at run time, which can differ from the one the client was
// compiled against.
std::string runtime_version() {
  return qVersion();
}

PreflightReport build_preflight_report(const PreflightChecks& c,
                                       std::optional<std::string> now_iso) {
  PreflightReport r;
  r.uuid = security::new_uuid();
  r.camera_status = c.camera_ok ? STATUS_OK : STATUS_FAIL;
  r.microphone_status = c.microphone_ok ? STATUS_OK : STATUS_FAIL;
  // A refused permission overrides a working device: camera_ok true with camera_permission_ok
  // false gives camera_status FAIL and the single camera issue "camera_permission". If both are
  // false, both codes are listed.
  if (!c.camera_permission_ok) {
    r.camera_status = STATUS_FAIL;
    r.issues.push_back("camera_permission");
  }
  if (!c.camera_ok) r.issues.push_back("camera");
  if (!c.microphone_permission_ok) {
    r.microphone_status = STATUS_FAIL;
    r.issues.push_back("microphone_permission");
  }
  if (!c.microphone_ok) r.issues.push_back("microphone");
  if (!c.network_ok) r.issues.push_back("network");
  r.permission_status =
      c.camera_permission_ok && c.microphone_permission_ok ? STATUS_OK : STATUS_FAIL;

  // An empty practice_passed does not compare equal to false, so a completed test with an unknown
  // result falls to the next branch and counts as OK.
  if (c.practice_completed && c.practice_passed == false) {
    r.practice_test_status = STATUS_FAIL;
    r.issues.push_back("practice_test_failed");
  } else if (c.practice_completed) {
    r.practice_test_status = STATUS_OK;
  } else {
    r.practice_test_status = STATUS_PENDING;
    r.issues.push_back("practice_test_pending");
  }

  // Device trouble is tested first, so a pending practice test cannot hide it: with the network
  // down and the test not taken, the verdict is ISSUES_FOUND and both codes stay in the list.
  const bool device_issue = std::any_of(r.issues.begin(), r.issues.end(), [](const auto& i) {
    return std::find(std::begin(DEVICE_ISSUES), std::end(DEVICE_ISSUES), i) !=
           std::end(DEVICE_ISSUES);
  });
  if (device_issue) {
    r.overall_status = r.validation_status = ISSUES_FOUND;
  } else if (r.practice_test_status == STATUS_PENDING) {
    r.overall_status = PRACTICE_TEST_PENDING;
    r.validation_status = ISSUES_FOUND;
  } else if (r.practice_test_status == STATUS_FAIL) {
    r.overall_status = r.validation_status = ISSUES_FOUND;
  } else {
    r.overall_status = READY_FOR_EXAM;
    r.validation_status = STATUS_OK;
  }

  r.installation_status = STATUS_OK;
  r.last_checked_at = now_iso ? *now_iso : core::iso_utc_now();
  r.app_version = c.app_version;
  std::tie(r.os_name, r.os_version) = describe_os();
  r.runtime_version = runtime_version();
  r.notes = Json{
      {"camera_state", c.camera_state}, {"mic_detail", c.mic_detail}, {"network_ok", c.network_ok}};
  return r;
}

Json describe_computer() {
  const auto [name, version] = describe_os();
  return Json{{"os_name", name},
              {"os_version", version},
              {RUNTIME_VERSION_KEY, runtime_version()},
              {"app_version", std::string(config::APP_VERSION)}};
}

bool is_practice_exam(const Json& exam) {
  if (!exam.is_object()) return false;
  if (text_field(exam, "proctoring_preset") == "PRACTICE") return true;
  return core::to_lower(text_field(exam, "name")).find("practice") != std::string::npos;
}

PracticeState practice_state_from_exams(const Json& exams) {
  bool any_practice = false, submitted = false, ended_by_proctor = false;
  // Anything but an array is handled like an empty list and ends in the "nothing to take" result.
  if (exams.is_array()) {
    for (const auto& exam : exams) {
      if (!is_practice_exam(exam)) continue;
      any_practice = true;
      const std::string status = text_field(exam, "attempt_status");
      if (status == "submitted" || status == "auto_submitted") submitted = true;
      if (status == "terminated") ended_by_proctor = true;
    }
  }
  // Nothing to take: the practice item cannot hold this student back.
  if (!any_practice) return {true, std::nullopt};
  // A submitted attempt outranks a terminated one, whatever their order in the list: "terminated"
  // on one practice exam and "submitted" on another give completed with no failure.
  if (submitted) return {true, std::nullopt};
  if (ended_by_proctor) return {true, false};
  return {false, std::nullopt};
}

Json readiness_payload(const PreflightReport& report, const Json& exam) {
  Json body = report.to_dict();
  // The id keeps its JSON type, number or text, and the key is left out when the exam has none.
  if (exam.is_object() && exam.contains("id")) body["exam_id"] = exam["id"];
  // This replaces even an ISSUES_FOUND verdict, while validation_status and the issue list still
  // carry what the checks found.
  if (is_practice_exam(exam)) {
    body["practice_test_status"] = STATUS_PENDING;
    body["overall_status"] = PRACTICE_TEST_PENDING;
  }
  return body;
}

}  // namespace ovira::preflight
