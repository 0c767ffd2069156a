#pragma once

// The client's records of the server's exam and question objects.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/exam/models.h"

namespace ovira::exam {

// A server object that cannot be read as an exam or a question (no usable id).
class RecordError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct ExamInfo {
  std::int64_t id = 0;
  std::string name;
  std::int64_t duration_seconds = 0;
  nlohmann::ordered_json marking_scheme = config::default_jee_marking();
  bool shuffle_questions = true;
  bool shuffle_options = true;
  bool allow_back_navigation = true;
  bool auto_submit_on_timeout = true;
  bool fullscreen_required = true;
  bool primary_camera_required = true;
  bool secondary_camera_required = false;
  bool microphone_required = false;
  std::string secondary_camera_disconnect_policy = "PAUSE";
  std::int64_t secondary_camera_grace_seconds = 30;
  bool pause_timer_on_policy_pause = false;
  std::string proctoring_preset{config::DEFAULT_PROCTORING_PRESET};
  std::optional<nlohmann::ordered_json> proctoring_policy_json;
  bool logout_on_violation = true;
  bool identity_verification_enabled = false;
  bool show_result_after_submit = false;
  bool zephyrion_branding = false;
  bool fixed_end_time = false;
  std::optional<std::string> fixed_end_local;
  std::optional<std::int64_t> fixed_end_minutes_left;

  // Throws RecordError when "id" is missing or not an integer.
  static ExamInfo from_dict(const nlohmann::ordered_json& data);
};

// The "questions" list of a paper reply, in the paper's order. Throws
// RecordError for an entry that is not an object or has no integer "id".
std::vector<LoadedQuestion> questions_from_payload(const nlohmann::ordered_json& items);

}  // namespace ovira::exam
