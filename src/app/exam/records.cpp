/*
 * Turns the server's JSON for an exam and for a paper's question list into typed records. Both
 * entry points first demand an integer id through one shared helper and throw RecordError without
 * it, while nearly every other field falls back to a default or stays empty. The defaults written
 * here repeat the member initialisers in the header, so a change to one needs the same change in
 * the other. Nothing is cached or shared between calls.
 */
#include "app/exam/records.h"

#include "app/exam/json_values.h"

namespace ovira::exam {

namespace jv = json_values;
using Json = nlohmann::ordered_json;

namespace {

// The type is tested before the conversion, so "5" and 5.0 are both refused rather than converted.
// `what` names the kind of object in the error text.
std::int64_t required_id(const Json& data, const char* what) {
  const Json* id = jv::find(data, "id");
  if (!id || !id->is_number_integer()) {
    throw RecordError(std::string(what) + " has no integer \"id\"");
  }
  // A JSON integer may still not fit the record's id type, so the conversion is checked separately
  // and gets its own message.
  const auto value = jv::as_int(*id);
  if (!value) throw RecordError(std::string(what) + " has an \"id\" out of range");
  return *value;
}

// Text that is absent, null or empty counts as missing.
std::optional<std::string> non_empty_text(const Json& data, const char* key) {
  const Json* v = jv::find(data, key);
  if (!v) return std::nullopt;
  auto text = jv::as_text(*v);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

ExamInfo ExamInfo::from_dict(const Json& data) {
  ExamInfo e;
  e.id = required_id(data, "Exam");
  e.name = jv::read_text(data, "name");
  e.duration_seconds = jv::read_int(data, "duration_seconds", 0);
  // The server's scheme is taken whole or not at all: {} or a non-object gives the default scheme,
  // but a partial object is stored without the default's other keys.
  if (const Json* scheme = jv::find(data, "marking_scheme");
      scheme && scheme->is_object() && !scheme->empty()) {
    e.marking_scheme = *scheme;
  } else {
    e.marking_scheme = config::default_jee_marking();
  }
  e.shuffle_questions = jv::read_flag(data, "shuffle_questions", true);
  e.shuffle_options = jv::read_flag(data, "shuffle_options", true);
  e.allow_back_navigation = jv::read_flag(data, "allow_back_navigation", true);
  e.auto_submit_on_timeout = jv::read_flag(data, "auto_submit_on_timeout", true);
  e.fullscreen_required = jv::read_flag(data, "fullscreen_required", true);
  e.primary_camera_required = jv::read_flag(data, "primary_camera_required", true);
  e.secondary_camera_required = jv::read_flag(data, "secondary_camera_required", false);
  e.microphone_required = jv::read_flag(data, "microphone_required", false);
  e.secondary_camera_disconnect_policy =
      non_empty_text(data, "secondary_camera_disconnect_policy").value_or("PAUSE");
  e.secondary_camera_grace_seconds = jv::read_int(data, "secondary_camera_grace_seconds", 0);
  // An explicit 0 is treated like a missing value and becomes 30, so the server cannot ask for no
  // grace period this way. Other values pass through unchanged.
  if (e.secondary_camera_grace_seconds == 0) e.secondary_camera_grace_seconds = 30;
  e.pause_timer_on_policy_pause = jv::read_flag(data, "pause_timer_on_policy_pause", false);
  e.proctoring_preset = non_empty_text(data, "proctoring_preset")
                            .value_or(std::string(config::DEFAULT_PROCTORING_PRESET));
  if (const Json* policy = jv::find(data, "proctoring_policy_json")) {
    e.proctoring_policy_json = *policy;
  }
  e.logout_on_violation = jv::read_flag(data, "logout_on_violation", true);
  e.identity_verification_enabled = jv::read_flag(data, "identity_verification_enabled", false);
  e.show_result_after_submit = jv::read_flag(data, "show_result_after_submit", false);
  e.zephyrion_branding = jv::read_flag(data, "zephyrion_branding", false);
  e.fixed_end_time = jv::read_flag(data, "fixed_end_time", false);
  e.fixed_end_local = non_empty_text(data, "fixed_end_local");
  if (const Json* left = jv::find(data, "fixed_end_minutes_left")) {
    // An unreadable value leaves the field unset, just as a missing key does, so readers can tell
    // "not given" from 0 minutes.
    e.fixed_end_minutes_left = jv::as_int(*left);
  }
  return e;
}

std::vector<LoadedQuestion> questions_from_payload(const Json& items) {
  std::vector<LoadedQuestion> out;
  // Anything but an array yields an empty paper instead of an error.
  if (!items.is_array()) return out;
  out.reserve(items.size());
  for (const Json& item : items) {
    // One bad entry rejects the whole list, because the exception discards the questions already
    // read.
    if (!item.is_object()) throw RecordError("Question entry is not an object");
    LoadedQuestion q;
    q.id = required_id(item, "Question");
    q.subject = jv::read_text(item, "subject");
    // "text" wins when it has content; {"text": "", "question_text": "Q"} therefore gives "Q".
    q.text = non_empty_text(item, "text").value_or(jv::read_text(item, "question_text"));
    q.question_type =
        non_empty_text(item, "question_type").value_or(std::string(config::QUESTION_SINGLE));
    if (const Json* options = jv::find(item, "options"); options && options->is_array()) {
      for (const Json& opt : *options) {
        // Unlike a bad question, a bad option is dropped and the rest of the question is kept.
        if (!opt.is_object()) continue;
        LoadedOption o;
        o.label = jv::read_text(opt, "label");
        o.text = jv::read_text(opt, "text");
        o.is_correct = jv::read_flag(opt, "is_correct", false);
        q.options.push_back(std::move(o));
      }
    }
    q.marks = jv::read_double(item, "marks", 0.0);
    q.negative_marks = jv::read_double(item, "negative_marks", 0.0);
    if (const Json* v = jv::find(item, "image_path")) q.image_path = jv::as_text(*v);
    if (const Json* v = jv::find(item, "formula")) q.formula = jv::as_text(*v);
    if (const Json* v = jv::find(item, "numerical_answer")) q.numerical_answer = jv::as_double(*v);
    q.numerical_tolerance = jv::read_double(item, "numerical_tolerance", 0.0);
    out.push_back(std::move(q));
  }
  return out;
}

}  // namespace ovira::exam
